/*
 * Clamps rectangle coordinates to the unit range and puts reversed edges in order, each axis on
 * its own.
 */
#include "base/norm_rect.h"

#include <algorithm>
#include <cmath>

namespace lumivex {

double clampUnit(double value) {
    // std::clamp alone would pass NaN through, since its comparisons are false.
    return std::isnan(value) ? 0.0 : std::clamp(value, 0.0, 1.0);
}

NormRect normalizedRect(const NormRect& rect) {
    const double x1 = clampUnit(rect.x1);
    const double y1 = clampUnit(rect.y1);
    const double x2 = clampUnit(rect.x2);
    const double y2 = clampUnit(rect.y2);
    return {std::min(x1, x2), std::min(y1, y2), std::max(x1, x2), std::max(y1, y2)};
}

}  // namespace lumivex
