/*
 * Turns one selection into one scanner area, or none, without keeping state.
 */
#include "session/scan_selection.h"

namespace lumivex {

std::optional<NormArea> scanAreaForSelection(const NormRect& selection) {
    const auto [x1, y1, x2, y2] = normalizedRect(selection);
    const double lowEdge = kFullFrameTolerance;
    const double highEdge = 1.0 - kFullFrameTolerance;
    if (x1 <= lowEdge && y1 <= lowEdge && x2 >= highEdge && y2 >= highEdge) {
        return std::nullopt;
    }
    // Swapping the ends keeps the area ordered: 0.1 to 0.4 becomes 0.6 to 0.9.
    return NormArea{1.0 - x2, y1, 1.0 - x1, y2};
}

}  // namespace lumivex
