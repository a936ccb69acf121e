/*
 * Translates film kinds to their persisted names and back, the reverse by comparing with the
 * forward results.
 */
#include "imaging/film_types.h"

namespace lumivex {

std::string_view filmKindName(FilmKind kind) noexcept {
    switch (kind) {
        case FilmKind::bwNegative:
            return "bwNegative";
        case FilmKind::bwPositive:
            return "bwPositive";
    }
    return "bwNegative";
}

std::optional<FilmKind> filmKindFromName(std::string_view name) noexcept {
    // A new kind must join this list too, or its name reads back as nullopt.
    for (FilmKind kind : {FilmKind::bwNegative, FilmKind::bwPositive}) {
        if (filmKindName(kind) == name) {
            return kind;
        }
    }
    return std::nullopt;
}

}  // namespace lumivex
