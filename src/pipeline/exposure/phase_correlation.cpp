#include "pipeline/exposure/phase_correlation.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <utility>

#include "pipeline/exposure/fft_plan.h"
#include "pipeline/exposure/loop_hints.h"

namespace lumivex {
namespace {

// The signed frequency of bin u of an n-point transform: 0 … ⌈n/2⌉ − 1, then −⌊n/2⌋ … −1.
int signedFrequency(int u, int n) {
    return u < (n + 1) / 2 ? u : u - n;
}

// The part of a tile that one side of the correlation looks at: a rectangle of the image.
struct Crop {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// The root of a Hann window of n points, sin(π·i/(n − 1)): one factor of the separable
// window, whose product over rows and columns is hannWindow2D.
void rootHann(int n, std::vector<double>& out) {
    out.assign(static_cast<std::size_t>(std::max(n, 0)), 1.0);
    if (n < 2) {
        return;
    }
    for (int i = 0; i < n; ++i) {
        out[static_cast<std::size_t>(i)] =
            std::sqrt(0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * i / (n - 1))));
    }
}

// The crop of an image `stride` values wide, less the crop's own mean and windowed, at the
// top-left of a zero-filled padded array. Windowing a picture that keeps its mean adds the
// window's own spectrum, the same in both images: a peak at zero shift that pulls the
// estimate towards no movement, the more the flatter the film. Without the mean only the
// film's detail is correlated.
void placeWindowed(std::span<const float> image, int stride, Crop crop,
                   const std::vector<double>& windowRows, const std::vector<double>& windowColumns,
                   int paddedWidth, int paddedHeight, std::vector<double>& out) {
    out.resize(static_cast<std::size_t>(paddedWidth) * paddedHeight);
    const float* first = image.data() + static_cast<std::size_t>(crop.y) * stride + crop.x;
    double sum = 0;
    for (int y = 0; y < crop.height; ++y) {
        const float* in = first + static_cast<std::size_t>(y) * stride;
        for (int x = 0; x < crop.width; ++x) {
            sum += in[x];
        }
    }
    const double mean = sum / (static_cast<double>(crop.width) * crop.height);
    const double* wx = windowColumns.data();
    for (int y = 0; y < crop.height; ++y) {
        const float* in = first + static_cast<std::size_t>(y) * stride;
        double* row = out.data() + static_cast<std::size_t>(y) * paddedWidth;
        const double wy = windowRows[static_cast<std::size_t>(y)];
        for (int x = 0; x < crop.width; ++x) {
            row[x] = (static_cast<double>(in[x]) - mean) * (wy * wx[x]);
        }
        std::fill(row + crop.width, row + paddedWidth, 0.0);
    }
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(crop.height) * paddedWidth, out.end(), 0.0);
}

// e^(2πi·f·x_t/n) at the positions x_t = x_0 + t·step, t < count, by repeated rotation:
// two trigonometric evaluations per frequency instead of one per grid position.
void fillKernel(int frequency, int n, double x0, double step, std::size_t count, double* re,
                double* im) {
    const double w = 2.0 * std::numbers::pi * frequency / n;
    double cr = std::cos(w * x0);
    double ci = std::sin(w * x0);
    const double sr = std::cos(w * step);
    const double si = std::sin(w * step);
    for (std::size_t t = 0; t < count; ++t) {
        re[t] = cr;
        im[t] = ci;
        const double next = cr * sr - ci * si;
        ci = cr * si + ci * sr;
        cr = next;
    }
}

double wrapInto(double value, int n) {
    const double half = n / 2.0;
    if (value > half) {
        value -= n;
    } else if (value < -half) {
        value += n;
    }
    return value;
}

// The transform size: each side padded to the next length of prime factors 2, 3 and 5.
struct PaddedSize {
    int rows = 0;
    int columns = 0;
    std::size_t count() const { return static_cast<std::size_t>(rows) * columns; }
};

// Spectrum: the two crops (the same size) are windowed and transformed, and their
// cross-power spectrum M·conj(F) is kept unnormalised in ws.cross for the refinement. The
// images are real, so only the half spectrum (columns 0 … Wp/2) is computed and kept; the
// other half is its mirrored conjugate and adds nothing. Returns the largest squared
// magnitude of the cross-power spectrum.
double crossSpectrum(std::span<const float> moving, std::span<const float> reference, int stride,
                     Crop movingCrop, Crop referenceCrop, PaddedSize size, FFTThreads threads,
                     PhaseWorkspace& ws) {
    const int hp = size.rows;
    const int wp = size.columns;
    const std::size_t half = static_cast<std::size_t>(hp) * halfSpectrumColumns(wp);
    if (ws.windowRows != referenceCrop.height || ws.windowColumns != referenceCrop.width) {
        rootHann(referenceCrop.height, ws.rowWindow);
        rootHann(referenceCrop.width, ws.columnWindow);
        ws.windowRows = referenceCrop.height;
        ws.windowColumns = referenceCrop.width;
    }
    placeWindowed(moving, stride, movingCrop, ws.rowWindow, ws.columnWindow, wp, hp,
                  ws.movingImage);
    placeWindowed(reference, stride, referenceCrop, ws.rowWindow, ws.columnWindow, wp, hp,
                  ws.referenceImage);
    for (auto* v :
         {&ws.movingRe, &ws.movingIm, &ws.referenceRe, &ws.referenceIm, &ws.crossRe, &ws.crossIm}) {
        v->resize(half);
    }
    fft2DReal(ws.movingImage, hp, wp, ws.movingRe, ws.movingIm, ws.fft, threads);
    fft2DReal(ws.referenceImage, hp, wp, ws.referenceRe, ws.referenceIm, ws.fft, threads);

    const double* mr = ws.movingRe.data();
    const double* mi = ws.movingIm.data();
    const double* fr = ws.referenceRe.data();
    const double* fi = ws.referenceIm.data();
    double* xr = ws.crossRe.data();
    double* xi = ws.crossIm.data();
    double largestSquared = 0;
    for (std::size_t i = 0; i < half; ++i) {
        xr[i] = mr[i] * fr[i] + mi[i] * fi[i];
        xi[i] = mi[i] * fr[i] - mr[i] * fi[i];
        largestSquared = std::max(largestSquared, xr[i] * xr[i] + xi[i] * xi[i]);
    }
    return largestSquared;
}

// Surface: the phase of the cross-power spectrum alone, transformed back, in ws.surface
// (stored order, zero shift at index 0).
void correlationSurface(double largestSquared, PaddedSize size, FFTThreads threads,
                        PhaseWorkspace& ws) {
    const int hp = size.rows;
    const int wp = size.columns;
    const std::size_t half = static_cast<std::size_t>(hp) * halfSpectrumColumns(wp);
    const double* xr = ws.crossRe.data();
    const double* xi = ws.crossIm.data();
    // Phase only: every bin of unit magnitude, except those too weak to carry a phase.
    const double tau = std::max(std::sqrt(largestSquared), 1.0) * std::ldexp(1.0, -23);
    double* nRe = ws.movingRe.data();
    double* nIm = ws.movingIm.data();
    for (std::size_t i = 0; i < half; ++i) {
        const double magnitude = std::sqrt(xr[i] * xr[i] + xi[i] * xi[i]);
        const bool strong = magnitude > tau;
        nRe[i] = strong ? xr[i] / magnitude : 0.0;
        nIm[i] = strong ? xi[i] / magnitude : 0.0;
    }
    fft2DRealInverse(ws.movingRe, ws.movingIm, hp, wp, ws.movingImage, ws.fft, threads);
    ws.surface.resize(size.count());
    std::copy(ws.movingImage.begin(), ws.movingImage.end(), ws.surface.begin());
}

// Peak: the highest point of the surface and the centroid of the 5 × 5 around it, as a
// shift with the response the centroid holds; the integer peak as a signed shift in
// stored order, where the refinement starts.
struct CoarsePeak {
    PhaseShift shift;
    int row = 0;
    int column = 0;
};

CoarsePeak coarsePeak(const std::vector<float>& surface, PaddedSize size) {
    const int hp = size.rows;
    const int wp = size.columns;
    auto valueAt = [&](int storedRow, int storedColumn) {
        return surface[static_cast<std::size_t>(storedRow) * wp + storedColumn];
    };
    // Centred index i stands for stored index (i + n − n/2) mod n, so that the centred
    // index n/2 is the zero shift.
    auto storedRow = [&](int i) { return (i + hp - hp / 2) % hp; };
    auto storedColumn = [&](int j) { return (j + wp - wp / 2) % wp; };

    float best = -std::numeric_limits<float>::infinity();
    int pi = 0;
    int pj = 0;
    // In centred order a stored row is two runs: stored columns wp − wp/2 … wp − 1 (centred
    // 0 … wp/2 − 1), then 0 … wp − wp/2 − 1; scanned as such, with no index arithmetic per
    // value.
    const int firstRun = wp / 2;
    const int secondStart = wp - wp / 2;
    for (int i = 0; i < hp; ++i) {
        const float* row = surface.data() + static_cast<std::size_t>(storedRow(i)) * wp;
        for (int j = 0; j < firstRun; ++j) {
            if (row[secondStart + j] > best) {
                best = row[secondStart + j];
                pi = i;
                pj = j;
            }
        }
        for (int j = firstRun; j < wp; ++j) {
            if (row[j - firstRun] > best) {
                best = row[j - firstRun];
                pi = i;
                pj = j;
            }
        }
    }
    double sum = std::ldexp(1.0, -52);
    double sumI = 0;
    double sumJ = 0;
    for (int i = std::max(pi - 2, 0); i <= std::min(pi + 2, hp - 1); ++i) {
        for (int j = std::max(pj - 2, 0); j <= std::min(pj + 2, wp - 1); ++j) {
            const double w = valueAt(storedRow(i), storedColumn(j));
            sum += w;
            sumI += w * i;
            sumJ += w * j;
        }
    }
    CoarsePeak peak;
    peak.shift.dx = wp / 2 - sumJ / sum;
    peak.shift.dy = hp / 2 - sumI / sum;
    peak.shift.response = sum / static_cast<double>(size.count());

    // The first highest point in stored order, wrapped to a signed shift.
    std::size_t stored = 0;
    for (std::size_t i = 1; i < surface.size(); ++i) {
        if (surface[i] > surface[stored]) {
            stored = i;
        }
    }
    peak.row = static_cast<int>(stored / static_cast<std::size_t>(wp));
    peak.column = static_cast<int>(stored % static_cast<std::size_t>(wp));
    if (peak.row >= hp - hp / 2) {
        peak.row -= hp;
    }
    if (peak.column >= wp - wp / 2) {
        peak.column -= wp;
    }
    return peak;
}

// row[t] += Σ_v X(v)·K(v, t) over `count` bins: one row of a complex matrix product. Four
// bins are taken per pass over the row, so that its running sums are loaded and stored a
// quarter as often; the loop over t is then bound by arithmetic, not by memory.
[[gnu::target_clones("arch=x86-64-v3", "default")]] void accumulateProducts(
    const double* xr, const double* xi, const double* kr, const double* ki, int count,
    std::size_t g, double* __restrict rowRe, double* __restrict rowIm) {
    int v = 0;
    for (; v + 4 <= count; v += 4) {
        const double a0r = xr[v], a0i = xi[v], a1r = xr[v + 1], a1i = xi[v + 1];
        const double a2r = xr[v + 2], a2i = xi[v + 2], a3r = xr[v + 3], a3i = xi[v + 3];
        const double* __restrict e0r = kr + static_cast<std::size_t>(v) * g;
        const double* __restrict e0i = ki + static_cast<std::size_t>(v) * g;
        const double* __restrict e1r = e0r + g;
        const double* __restrict e1i = e0i + g;
        const double* __restrict e2r = e1r + g;
        const double* __restrict e2i = e1i + g;
        const double* __restrict e3r = e2r + g;
        const double* __restrict e3i = e2i + g;
        LUMIVEX_INDEPENDENT_ITERATIONS
        for (std::size_t t = 0; t < g; ++t) {
            double re = rowRe[t];
            double im = rowIm[t];
            re += a0r * e0r[t] - a0i * e0i[t];
            im += a0r * e0i[t] + a0i * e0r[t];
            re += a1r * e1r[t] - a1i * e1i[t];
            im += a1r * e1i[t] + a1i * e1r[t];
            re += a2r * e2r[t] - a2i * e2i[t];
            im += a2r * e2i[t] + a2i * e2r[t];
            re += a3r * e3r[t] - a3i * e3i[t];
            im += a3r * e3i[t] + a3i * e3r[t];
            rowRe[t] = re;
            rowIm[t] = im;
        }
    }
    for (; v < count; ++v) {
        const double ar = xr[v];
        const double ai = xi[v];
        const double* __restrict er = kr + static_cast<std::size_t>(v) * g;
        const double* __restrict ei = ki + static_cast<std::size_t>(v) * g;
        LUMIVEX_INDEPENDENT_ITERATIONS
        for (std::size_t t = 0; t < g; ++t) {
            rowRe[t] += ar * er[t] - ai * ei[t];
            rowIm[t] += ar * ei[t] + ai * er[t];
        }
    }
}

struct SubpixelShift {
    double dx = 0;
    double dy = 0;
    // The grid's highest point lies on its border: the peak may be outside the grid.
    bool atBorder = false;
    // The grid holds one value throughout (a side without detail): there is no peak.
    bool flat = false;
};

// Where the refinement looks: `points` × `points` positions 1/k pixel apart (points odd),
// centred on the lag (row, column) / k of the surface.
struct RefinementGrid {
    int row = 0;
    int column = 0;
    int points = 0;
};

// Refinement: the inverse DFT of the cross-power spectrum at the grid's positions; the
// grid's highest point is the shift.
SubpixelShift refinedPeak(PhaseWorkspace& ws, PaddedSize size, RefinementGrid grid, int k) {
    const int hp = size.rows;
    const int wp = size.columns;
    const double* xr = ws.crossRe.data();
    const double* xi = ws.crossIm.data();
    const auto g = static_cast<std::size_t>(grid.points);
    std::vector<double> rowPos(g), columnPos(g);
    for (int t = 0; t < grid.points; ++t) {
        const auto i = static_cast<std::size_t>(t);
        rowPos[i] = static_cast<double>(grid.row - grid.points / 2 + t) / k;
        columnPos[i] = static_cast<double>(grid.column - grid.points / 2 + t) / k;
    }
    // The inverse DFT of X at the grid positions as two matrix products: first over the
    // columns, T(u, gx) = Σ_v X(u, v)·e^(2πi·v·x/Wp), then over the rows.
    // X holds only the columns v ≤ Wp/2; a bin of the missing half is the conjugate of its
    // mirror X(−u, −v), and its term the conjugate of the mirror's term, so the real part of
    // the whole sum counts each kept column twice, except column 0 and (Wp even) Wp/2,
    // whose mirrors lie in the same column.
    const int hw = halfSpectrumColumns(wp);
    std::vector<double>& kcRe = ws.kernelRe;
    std::vector<double>& kcIm = ws.kernelIm;
    kcRe.resize(static_cast<std::size_t>(std::max(hw, hp)) * g);
    kcIm.resize(kcRe.size());
    for (int v = 0; v < hw; ++v) {
        double* re = kcRe.data() + static_cast<std::size_t>(v) * g;
        double* im = kcIm.data() + static_cast<std::size_t>(v) * g;
        fillKernel(signedFrequency(v, wp), wp, columnPos[0], 1.0 / k, g, re, im);
        const bool selfMirrored = v == 0 || 2 * v == wp;
        if (!selfMirrored) {
            for (std::size_t t = 0; t < g; ++t) {
                re[t] *= 2.0;
                im[t] *= 2.0;
            }
        }
    }
    std::vector<double>& tRe = ws.partialRe;
    std::vector<double>& tIm = ws.partialIm;
    tRe.assign(static_cast<std::size_t>(hp) * g, 0.0);
    tIm.assign(tRe.size(), 0.0);
    for (int u = 0; u < hp; ++u) {
        double* __restrict rowRe = tRe.data() + static_cast<std::size_t>(u) * g;
        double* __restrict rowIm = tIm.data() + static_cast<std::size_t>(u) * g;
        const std::size_t bin = static_cast<std::size_t>(u) * hw;
        accumulateProducts(xr + bin, xi + bin, kcRe.data(), kcIm.data(), hw, g, rowRe, rowIm);
    }
    // The row kernel reuses the column kernel's storage: T is complete.
    std::vector<double>& krRe = kcRe;
    std::vector<double>& krIm = kcIm;
    for (int u = 0; u < hp; ++u) {
        fillKernel(signedFrequency(u, hp), hp, rowPos[0], 1.0 / k, g,
                   krRe.data() + static_cast<std::size_t>(u) * g,
                   krIm.data() + static_cast<std::size_t>(u) * g);
    }
    double bestValue = -std::numeric_limits<double>::infinity();
    double lowestValue = std::numeric_limits<double>::infinity();
    std::size_t bestRow = 0;
    std::size_t bestColumn = 0;
    std::vector<double> values(g * g);
    for (std::size_t gy = 0; gy < g; ++gy) {
        double* line = values.data() + gy * g;
        for (int u = 0; u < hp; ++u) {
            const double er = krRe[static_cast<std::size_t>(u) * g + gy];
            const double ei = krIm[static_cast<std::size_t>(u) * g + gy];
            const double* rowRe = tRe.data() + static_cast<std::size_t>(u) * g;
            const double* rowIm = tIm.data() + static_cast<std::size_t>(u) * g;
            for (std::size_t t = 0; t < g; ++t) {
                line[t] += er * rowRe[t] - ei * rowIm[t];
            }
        }
        for (std::size_t gx = 0; gx < g; ++gx) {
            lowestValue = std::min(lowestValue, line[gx]);
            if (line[gx] > bestValue) {
                bestValue = line[gx];
                bestRow = gy;
                bestColumn = gx;
            }
        }
    }
    // The grid's highest point is off the true peak by up to half a step; a parabola
    // through it and its two neighbours on each axis places the peak between them.
    auto vertex = [&](std::size_t at, std::size_t stride, std::size_t index) {
        if (index == 0 || index + 1 == g) {
            return 0.0;
        }
        const double before = values[at - stride];
        const double centre = values[at];
        const double after = values[at + stride];
        const double curvature = before - 2.0 * centre + after;
        return curvature < 0 ? std::clamp(0.5 * (before - after) / curvature, -0.5, 0.5) : 0.0;
    };
    const std::size_t best = bestRow * g + bestColumn;
    const double column = columnPos[bestColumn] + vertex(best, 1, bestColumn) / k;
    const double row = rowPos[bestRow] + vertex(best, g, bestRow) / k;
    const bool atBorder =
        bestRow == 0 || bestColumn == 0 || bestRow + 1 == g || bestColumn + 1 == g;
    return {-wrapInto(column, wp), -wrapInto(row, hp), atBorder, !(bestValue > lowestValue)};
}

}  // namespace

std::vector<float> hannWindow2D(int rows, int columns) {
    const std::size_t count = static_cast<std::size_t>(std::max(rows, 0)) *
                              static_cast<std::size_t>(std::max(columns, 0));
    std::vector<float> window(count, 1.0f);
    if (rows < 2 || columns < 2) {
        return window;
    }
    std::vector<double> hr, hc;
    rootHann(rows, hr);
    rootHann(columns, hc);
    for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < columns; ++x) {
            window[static_cast<std::size_t>(y) * columns + x] = static_cast<float>(
                hr[static_cast<std::size_t>(y)] * hc[static_cast<std::size_t>(x)]);
        }
    }
    return window;
}

namespace {

// The crops of the two sides that hold the same part of the film when the moving image is
// displaced by (shiftColumns, shiftRows) whole pixels against the reference: the moving
// crop starts that far after the reference crop, and both cover what the two share.
std::pair<Crop, Crop> overlapCrops(int width, int height, int shiftColumns, int shiftRows) {
    const int w = width - std::abs(shiftColumns);
    const int h = height - std::abs(shiftRows);
    const Crop movingCrop{std::max(shiftColumns, 0), std::max(shiftRows, 0), w, h};
    const Crop referenceCrop{std::max(-shiftColumns, 0), std::max(-shiftRows, 0), w, h};
    return {movingCrop, referenceCrop};
}

PhaseShift correlate(std::span<const float> moving, std::span<const float> reference, int width,
                     int height, int upsample, FFTThreads threads, PhaseWorkspace& ws) {
    if (width < 2 || height < 2) {
        return {};
    }
    const std::size_t pixels = static_cast<std::size_t>(width) * height;
    if (moving.size() != pixels || reference.size() != pixels) {
        return {};
    }
    const PaddedSize size{nextSmooth235(height), nextSmooth235(width)};
    const Crop whole{0, 0, width, height};
    correlationSurface(crossSpectrum(moving, reference, width, whole, whole, size, threads, ws),
                       size, threads, ws);
    const CoarsePeak coarse = coarsePeak(ws.surface, size);
    if (upsample < 2) {
        return coarse.shift;
    }
    PhaseShift result = coarse.shift;
    const int k = upsample;
    // 3 pixels wide: on small grainy tiles the phase-only surface's highest point can lie a
    // pixel off the peak of the picture's correlation.
    const int wide = static_cast<int>(std::ceil(3.0 * k)) | 1;
    SubpixelShift fine = refinedPeak(ws, size, {coarse.row * k, coarse.column * k, wide}, k);
    // The window stays where it is while the picture moves under it: the two sides see the
    // film through different weights, and the peak is pulled towards no shift, by about 1 %
    // of the shift on 384-pixel tiles and 7 % on 128-pixel ones. Correlated again, the crops
    // that hold the same film once the moving image is displaced by the whole-pixel part of
    // the shift leave under a pixel for the window to act on; repeated while that moves the
    // whole-pixel part (a first estimate far off on very smooth film converges in a few
    // steps). Under a pixel the pull stays: where the film has no detail along one axis it
    // holds that axis at the whole-pixel estimate instead of letting it wander.
    int shiftColumns = 0;
    int shiftRows = 0;
    constexpr int kMaxRecorrelations = 4;
    for (int pass = 0; pass < kMaxRecorrelations; ++pass) {
        const int columns = shiftColumns + static_cast<int>(std::lround(-fine.dx));
        const int rows = shiftRows + static_cast<int>(std::lround(-fine.dy));
        if (fine.flat || (columns == shiftColumns && rows == shiftRows) ||
            width - std::abs(columns) < 2 || height - std::abs(rows) < 2) {
            break;
        }
        // The lag left in the new crops, as the last measurement puts it.
        const double lagColumns = -fine.dx - (columns - shiftColumns);
        const double lagRows = -fine.dy - (rows - shiftRows);
        shiftColumns = columns;
        shiftRows = rows;
        const auto [movingCrop, referenceCrop] =
            overlapCrops(width, height, shiftColumns, shiftRows);
        crossSpectrum(moving, reference, width, movingCrop, referenceCrop, size, threads, ws);
        // That measurement is good to a few hundredths, so a grid a pixel wide around it
        // suffices (a third of the work); the wide one if the peak lies beyond it.
        const RefinementGrid narrow{static_cast<int>(std::lround(lagRows * k)),
                                    static_cast<int>(std::lround(lagColumns * k)), (k + 1) | 1};
        fine = refinedPeak(ws, size, narrow, k);
        if (fine.atBorder) {
            fine = refinedPeak(ws, size, {0, 0, wide}, k);
        }
    }
    result.dx = fine.dx - shiftColumns;
    result.dy = fine.dy - shiftRows;
    return result;
}

}  // namespace

PhaseShift phaseCorrelate(std::span<const float> moving, std::span<const float> reference,
                          int width, int height, int upsample) {
    PhaseWorkspace workspace;
    // Below this many padded pixels waking the other threads costs more than it saves.
    constexpr std::size_t kParallelPixels = 65536;
    const bool large = static_cast<std::size_t>(std::max(width, 0)) *
                           static_cast<std::size_t>(std::max(height, 0)) >=
                       kParallelPixels;
    return correlate(moving, reference, width, height, upsample,
                     large ? FFTThreads::all : FFTThreads::one, workspace);
}

PhaseShift phaseCorrelate(std::span<const float> moving, std::span<const float> reference,
                          int width, int height, int upsample, PhaseWorkspace& ws) {
    return correlate(moving, reference, width, height, upsample, FFTThreads::one, ws);
}

}  // namespace lumivex
