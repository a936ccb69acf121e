#include "session/scan_selection.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace lumivex {
namespace {

// Clamped to 0…1; a NaN counts as 0, like every other clamp of a frame rectangle.
double clampUnit(double v) {
    return std::isnan(v) ? 0.0 : std::clamp(v, 0.0, 1.0);
}

}  // namespace

std::optional<NormArea> scanAreaForSelection(const NormRect& selection) {
    double x1 = clampUnit(selection.x1);
    double y1 = clampUnit(selection.y1);
    double x2 = clampUnit(selection.x2);
    double y2 = clampUnit(selection.y2);
    if (x1 > x2) {
        std::swap(x1, x2);
    }
    if (y1 > y2) {
        std::swap(y1, y2);
    }
    const double lowEdge = kFullFrameTolerance;
    const double highEdge = 1.0 - kFullFrameTolerance;
    if (x1 <= lowEdge && y1 <= lowEdge && x2 >= highEdge && y2 >= highEdge) {
        return std::nullopt;
    }
    return NormArea{1.0 - x2, y1, 1.0 - x1, y2};
}

}  // namespace lumivex
