// The small statistics and fitting tools of the exposure registration: medians, robust
// straight lines through tile shifts, least squares by the normal equations, and the smooth
// shift surface fitted to a grid of tile measurements.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "pipeline/exposure/warp.h"

namespace lumivex {

// The median; the mean of the two middle values for an even count; 0 for no values.
double median(std::span<const double> values);
double median(std::span<const float> values);

// `count` evenly spaced values from `first` to `last`, both included.
std::vector<double> linspace(double first, double last, int count);

struct LineFit {
    double slope = 0;
    double intercept = 0;
};

// Ordinary least squares over the points whose flag is set (all when `use` is empty).
// A zero spread of x gives slope 0 and the mean of y.
LineFit leastSquaresLine(std::span<const double> x, std::span<const double> y,
                         const std::vector<bool>& use = {});

struct RobustLineFit {
    LineFit line;
    std::vector<bool> inliers;
    int inlierCount() const;
};

// A line refitted up to four times, each time keeping the points within
// max(residualFloor, 3 × 1.4826 × median residual of the current inliers). None when fewer than
// three inliers remain before a fit.
std::optional<RobustLineFit> robustLineFit(std::span<const double> x, std::span<const double> y,
                                           double residualFloor);

// Least squares through the normal equations, solved by Gauss–Jordan elimination with
// partial pivoting. `design` holds one row of `terms` basis values per sample. A
// coefficient whose pivot vanishes (|pivot| ≤ 1e−300) is left 0.
std::vector<double> solveLeastSquares(std::span<const double> design, int terms,
                                      std::span<const double> targets);

// One measured tile of the shift field: its centre and the residual shift found there.
struct ShiftTile {
    double x = 0;
    double y = 0;
    double dx = 0;
    double dy = 0;
};

struct ShiftSurfaces {
    ShiftSurface dx;
    ShiftSurface dy;
};

// Fits the dx and dy surfaces to the tiles with outlier rejection: a plane for fewer than
// 24 tiles, a quadratic otherwise. None when too few tiles or inliers remain, or when the
// inliers do not cover half the frame in both directions.
std::optional<ShiftSurfaces> fitShiftSurface(std::span<const ShiftTile> tiles, int width,
                                             int height);

}  // namespace lumivex
