// NormRect: a rectangle in fractions 0…1 of the film frame, and its one clamp-and-order rule.
// The desktop selection and the command line's --crop hold it in frame coordinates (as the
// user sees the film); an image pass takes the same fractions in the scanner's own orientation.
#pragma once

namespace lumivex {

struct NormRect {
    double x1 = 0;
    double y1 = 0;
    double x2 = 1;
    double y2 = 1;

    bool operator==(const NormRect&) const = default;
};

// A coordinate clamped to 0…1; NaN counts as 0, so a broken value can never reach a pass.
double clampUnit(double value);

// Each coordinate clamped to 0…1 (NaN counts as 0), then x1/x2 and y1/y2 put in order.
NormRect normalizedRect(const NormRect& rect);

}  // namespace lumivex
