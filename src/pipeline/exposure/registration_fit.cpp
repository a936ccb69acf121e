/*
 * Fits straight lines and smooth two-dimensional surfaces to measured shifts while keeping
 * outlying measurements from steering the result. Both robust fits follow the same cycle: fit to
 * the current inliers, measure how far every point lies from the fit, derive a threshold from the
 * median inlier residual, and flag all points anew. The line fit uses closed-form sums, and the
 * surface fit collects rows of basis values and hands them to the normal-equation solver once for
 * dx and once for dy. The functions share no state, so calls do not depend on one another.
 */
#include "pipeline/exposure/registration_fit.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace lumivex {
namespace {

template <class T>
double medianOf(std::span<const T> values) {
    if (values.empty()) {
        return 0;
    }
    // Works on a copy because nth_element reorders its range and the caller's view is read-only.
    std::vector<T> sorted(values.begin(), values.end());
    const std::size_t middle = sorted.size() / 2;
    std::nth_element(sorted.begin(), sorted.begin() + middle, sorted.end());
    const double upper = sorted[middle];
    if (sorted.size() % 2 == 1) {
        return upper;
    }
    // After nth_element the values before `middle` are no larger than `upper` but unsorted, so the
    // other middle value is their maximum. For {4, 1, 3, 2}, `upper` is 3, `lower` is 2 and the
    // median is 2.5.
    const double lower = *std::max_element(sorted.begin(), sorted.begin() + middle);
    return (lower + upper) * 0.5;
}

int countSet(const std::vector<bool>& flags) {
    return static_cast<int>(std::count(flags.begin(), flags.end(), true));
}

}  // namespace

double median(std::span<const double> values) {
    return medianOf(values);
}
double median(std::span<const float> values) {
    return medianOf(values);
}

std::vector<double> linspace(double first, double last, int count) {
    std::vector<double> out;
    if (count <= 0) {
        return out;
    }
    out.reserve(static_cast<std::size_t>(count));
    if (count == 1) {
        out.push_back(first);
        return out;
    }
    const double step = (last - first) / (count - 1);
    for (int i = 0; i < count - 1; ++i) {
        out.push_back(first + step * i);
    }
    // Appended as given rather than as first + step × (count − 1), so rounding cannot move the end
    // point.
    out.push_back(last);
    return out;
}

// The loops run over x.size(), so `y`, and `use` unless it is empty, must be at least as long as
// `x`. With no usable point the result is the zero line.
LineFit leastSquaresLine(std::span<const double> x, std::span<const double> y,
                         const std::vector<bool>& use) {
    double sumX = 0;
    double sumY = 0;
    int n = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        if (use.empty() || use[i]) {
            sumX += x[i];
            sumY += y[i];
            ++n;
        }
    }
    if (n == 0) {
        return {};
    }
    const double meanX = sumX / n;
    const double meanY = sumY / n;
    double sxx = 0;
    double sxy = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        if (use.empty() || use[i]) {
            sxx += (x[i] - meanX) * (x[i] - meanX);
            sxy += (x[i] - meanX) * (y[i] - meanY);
        }
    }
    LineFit fit;
    fit.slope = sxx != 0 ? sxy / sxx : 0;
    fit.intercept = meanY - fit.slope * meanX;
    return fit;
}

int RobustLineFit::inlierCount() const {
    return countSet(inliers);
}

// The inliers start as all points, and the surplus of the longer input is ignored. The returned
// flags come from judging the points against the returned line, which was itself fitted to the
// flags of the round before; the two sets agree when the loop stops early.
std::optional<RobustLineFit> robustLineFit(std::span<const double> x, std::span<const double> y,
                                           double residualFloor) {
    const std::size_t n = std::min(x.size(), y.size());
    RobustLineFit result;
    result.inliers.assign(n, true);
    std::vector<double> residuals(n);
    std::vector<double> inlierResiduals;
    for (int round = 0; round < 4; ++round) {
        if (countSet(result.inliers) < 3) {
            return std::nullopt;
        }
        result.line = leastSquaresLine(x.first(n), y.first(n), result.inliers);
        inlierResiduals.clear();
        for (std::size_t i = 0; i < n; ++i) {
            residuals[i] = std::abs(y[i] - (result.line.intercept + result.line.slope * x[i]));
            if (result.inliers[i]) {
                inlierResiduals.push_back(residuals[i]);
            }
        }
        // For normally distributed errors 1.4826 × the median absolute residual estimates the
        // standard deviation, so this is a three-sigma limit. The floor keeps a nearly perfect fit
        // from rejecting points over tiny differences.
        const double threshold = std::max(residualFloor, 3.0 * 1.4826 * median(inlierResiduals));
        std::vector<bool> next(n);
        for (std::size_t i = 0; i < n; ++i) {
            // Every point is judged again, not just the current inliers, so one dropped because of
            // a poor early line can return.
            next[i] = residuals[i] <= threshold;
        }
        const bool unchanged = next == result.inliers;
        result.inliers = std::move(next);
        if (unchanged) {
            break;
        }
    }
    return result;
}

std::vector<double> solveLeastSquares(std::span<const double> design, int terms,
                                      std::span<const double> targets) {
    const auto m = static_cast<std::size_t>(std::max(terms, 0));
    std::vector<double> coefficients(m, 0.0);
    if (m == 0) {
        return coefficients;
    }
    // Augmented normal matrix [ΣφφT | Σφy], m rows of m + 1 values.
    const std::size_t stride = m + 1;
    std::vector<double> a(m * stride, 0.0);
    // Only complete design rows that also have a target are used.
    const std::size_t samples = std::min(design.size() / m, targets.size());
    for (std::size_t s = 0; s < samples; ++s) {
        const double* phi = design.data() + s * m;
        for (std::size_t r = 0; r < m; ++r) {
            for (std::size_t c = 0; c < m; ++c) {
                a[r * stride + c] += phi[r] * phi[c];
            }
            a[r * stride + m] += phi[r] * targets[s];
        }
    }
    std::vector<bool> solved(m, false);
    for (std::size_t col = 0; col < m; ++col) {
        // Taking the largest remaining entry of the column as pivot limits the growth of rounding
        // errors. Rows above `col` belong to columns already handled and are not candidates.
        std::size_t pivot = col;
        for (std::size_t r = col + 1; r < m; ++r) {
            if (std::abs(a[r * stride + col]) > std::abs(a[pivot * stride + col])) {
                pivot = r;
            }
        }
        const double pivotValue = a[pivot * stride + col];
        if (std::abs(pivotValue) <= 1e-300) {
            continue;
        }
        if (pivot != col) {
            for (std::size_t c = 0; c < stride; ++c) {
                std::swap(a[pivot * stride + c], a[col * stride + c]);
            }
        }
        for (std::size_t c = 0; c < stride; ++c) {
            a[col * stride + c] /= pivotValue;
        }
        for (std::size_t r = 0; r < m; ++r) {
            // Copied before the loop below, which turns this very entry into zero. Clearing the
            // column above as well as below the pivot leaves the solution in the last column, with
            // no back substitution.
            const double factor = a[r * stride + col];
            if (r == col || factor == 0) {
                continue;
            }
            for (std::size_t c = 0; c < stride; ++c) {
                a[r * stride + c] -= factor * a[col * stride + c];
            }
        }
        solved[col] = true;
    }
    for (std::size_t col = 0; col < m; ++col) {
        coefficients[col] = solved[col] ? a[col * stride + m] : 0.0;
    }
    return coefficients;
}

std::optional<ShiftSurfaces> fitShiftSurface(std::span<const ShiftTile> tiles, int width,
                                             int height) {
    const std::size_t n = tiles.size();
    if (n < 8) {
        return std::nullopt;
    }
    // A handful of tiles cannot pin down curvature: below 24 the field is a plane.
    const bool quadratic = n >= 24;
    const int terms = quadratic ? 6 : 3;
    // Two more inliers than unknowns, so the fit cannot simply pass through all its points and
    // hide the outliers.
    const int needed = quadratic ? 8 : 5;
    // Which ShiftSurface coefficient each basis term fills.
    const std::vector<int> slot =
        quadratic ? std::vector<int>{0, 1, 2, 3, 4, 5} : std::vector<int>{0, 1, 3};

    std::vector<double> u(n);
    std::vector<double> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        u[i] = ShiftSurface::normalised(tiles[i].x, width);
        v[i] = ShiftSurface::normalised(tiles[i].y, height);
    }
    // The order of the terms must match `slot`. In the plane case the third term is u and goes to
    // coefficient 3, while the curvature and cross coefficients stay zero.
    auto basis = [&](std::size_t i, double* out) {
        out[0] = 1;
        out[1] = v[i];
        if (quadratic) {
            out[2] = v[i] * v[i];
            out[3] = u[i];
            out[4] = u[i] * v[i];
            out[5] = u[i] * u[i];
        } else {
            out[2] = u[i];
        }
    };

    ShiftSurfaces surfaces;
    std::vector<bool> inliers(n, true);
    std::vector<double> design;
    std::vector<double> targetsX;
    std::vector<double> targetsY;
    std::vector<double> residuals(n);
    std::vector<double> inlierResiduals;
    for (int round = 0; round < 4; ++round) {
        if (countSet(inliers) < needed) {
            return std::nullopt;
        }
        design.clear();
        targetsX.clear();
        targetsY.clear();
        for (std::size_t i = 0; i < n; ++i) {
            if (!inliers[i]) {
                continue;
            }
            design.resize(design.size() + static_cast<std::size_t>(terms));
            // The pointer is taken after the resize, which may have moved the storage.
            basis(i, design.data() + design.size() - static_cast<std::size_t>(terms));
            targetsX.push_back(tiles[i].dx);
            targetsY.push_back(tiles[i].dy);
        }
        const auto cx = solveLeastSquares(design, terms, targetsX);
        const auto cy = solveLeastSquares(design, terms, targetsY);
        surfaces = {};
        for (int t = 0; t < terms; ++t) {
            surfaces.dx.c[static_cast<std::size_t>(slot[static_cast<std::size_t>(t)])] =
                cx[static_cast<std::size_t>(t)];
            surfaces.dy.c[static_cast<std::size_t>(slot[static_cast<std::size_t>(t)])] =
                cy[static_cast<std::size_t>(t)];
        }
        inlierResiduals.clear();
        for (std::size_t i = 0; i < n; ++i) {
            // One residual covers both axes, so a tile that is wrong in dx alone is dropped from
            // the dy fit too.
            residuals[i] = std::hypot(tiles[i].dx - surfaces.dx.at(u[i], v[i]),
                                      tiles[i].dy - surfaces.dy.at(u[i], v[i]));
            if (inliers[i]) {
                inlierResiduals.push_back(residuals[i]);
            }
        }
        // With a median of 0.05 pixel the limit is 0.15; with 0.02 it would be 0.06, and the floor
        // of 0.1 applies.
        const double threshold = std::max(3.0 * median(inlierResiduals), 0.1);
        std::vector<bool> next(n);
        for (std::size_t i = 0; i < n; ++i) {
            next[i] = residuals[i] <= threshold;
        }
        const bool unchanged = next == inliers;
        inliers = std::move(next);
        if (unchanged) {
            break;
        }
    }
    // The loop checks the count before a fit, so the flags set by the last round still need this
    // check.
    if (countSet(inliers) < needed) {
        return std::nullopt;
    }
    // These start beyond the normalised range of −1 to 1, so the first inlier replaces them. The
    // frame is 2 units wide, which makes a span of 1 half of it.
    double minU = 2;
    double maxU = -2;
    double minV = 2;
    double maxV = -2;
    for (std::size_t i = 0; i < n; ++i) {
        if (inliers[i]) {
            minU = std::min(minU, u[i]);
            maxU = std::max(maxU, u[i]);
            minV = std::min(minV, v[i]);
            maxV = std::max(maxV, v[i]);
        }
    }
    // A surface extrapolated from one half of the frame is a guess, not a measurement.
    if (maxU - minU < 1.0 || maxV - minV < 1.0) {
        return std::nullopt;
    }
    return surfaces;
}

}  // namespace lumivex
