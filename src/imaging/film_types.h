// Value types of film conversion: the grey picture, its black and white points, the film
// kind with the user's tone adjustments, the orientation, and rectangles in frame fractions.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/large_buffer.h"
#include "base/norm_rect.h"

namespace lumivex {

// Grey pictures are large at high resolutions and are copied and resized freely.
// PixelBuffer(n) leaves its values uninitialised (for steps that write every one);
// PixelBuffer(n, 0) zeroes them.
using PixelBuffer = std::vector<uint16_t, UninitialisedBufferAllocator<uint16_t>>;

// One grey channel, row-major, width * height values. Before the tone curve the values are
// linear light through the film; after it 0 is black and 65535 white.
struct GrayImage {
    int width = 0;
    int height = 0;
    PixelBuffer pixels;

    bool operator==(const GrayImage&) const = default;
};

// Black and white points in 16-bit sample units: the input values that map to the two ends
// of the tone scale. (0, 65535) is what a measurement returns when it saw no pixels.
struct Levels {
    double low = 0;
    double high = 65535;

    bool operator==(const Levels&) const = default;
};

enum class FilmKind { bwNegative, bwPositive };

// The persisted names: "bwNegative", "bwPositive".
std::string_view filmKindName(FilmKind kind) noexcept;
std::optional<FilmKind> filmKindFromName(std::string_view name) noexcept;

// The user's tone choices. The defaults are those of fresh settings.
struct Adjustments {
    FilmKind kind = FilmKind::bwNegative;
    double brightness = 0;
    double contrast = 0;
    // Share of the measured pixels, in percent, that may lie beyond each automatic level.
    double clipPercent = 0.1;

    bool operator==(const Adjustments&) const = default;
};

// Degrees clockwise (0, 90, 180, 270; anything else acts as 0), then a left-right mirror of
// the rotated picture.
struct Orientation {
    int rotation = 0;
    bool flipHorizontal = false;

    bool operator==(const Orientation&) const = default;
};

}  // namespace lumivex
