// Resampling of the long exposure of a two-pass scan onto the short pass's pixel grid.
//
// The long pass is displaced against the short one by a measured Alignment: a horizontal
// shift, a vertical shift that may change from row to row, and optionally a smooth
// horizontal shift surface. The warp is a separable 8-tap Lanczos interpolation; besides
// the picture it reports how much each row's noise the interpolation removed (the merge
// weighs the long pass by it) and keeps clipped highlights from being interpolated into
// plausible-looking but wrong values.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "base/sample_block.h"

namespace lumivex {

// A smooth shift over the frame: f(u, v) = c0 + c1·v + c2·v² + c3·u + c4·u·v + c5·u², with
// u and v the column and row normalised to −1…1.
struct ShiftSurface {
    std::array<double, 6> c{};

    double at(double u, double v) const {
        return c[0] + c[1] * v + c[2] * v * v + c[3] * u + c[4] * u * v + c[5] * u * u;
    }
    // Column x (row y) of an image of `size` columns (rows) normalised to −1…1.
    static double normalised(double position, int size) {
        return 2.0 * position / static_cast<double>(size > 1 ? size - 1 : 1) - 1.0;
    }
    bool operator==(const ShiftSurface&) const = default;
};

// Where the long pass lies against the short one: the long pass sampled at
// (x − dx, y − dy) shows what the short pass shows at (x, y).
struct Alignment {
    enum class Kind { global, rowDrift, field };

    Kind kind = Kind::global;
    double dx = 0;               // columns
    double dy = 0;               // rows; global only
    std::vector<double> dyRows;  // one vertical shift per row; row drift and field
    ShiftSurface surface;        // added to dx; field only

    static Alignment global(double dx, double dy) { return {Kind::global, dx, dy, {}, {}}; }
    static Alignment rowDrift(double dx, std::vector<double> dyRows) {
        return {Kind::rowDrift, dx, 0, std::move(dyRows), {}};
    }
    static Alignment field(double dx, std::vector<double> dyRows, ShiftSurface surface) {
        return {Kind::field, dx, 0, std::move(dyRows), surface};
    }
    bool operator==(const Alignment&) const = default;
};

// Interleaved 16-bit samples with any channel count: 3 for an RGB pass, 1 for the single
// channel the registration resamples.
struct ChannelImage {
    int width = 0;
    int height = 0;
    int channels = 1;
    SampleVector samples;  // width * height * channels

    std::size_t rowLength() const { return static_cast<std::size_t>(width) * channels; }
    bool operator==(const ChannelImage&) const = default;
};

// A read-only view of the same layout, so that a pass of hundreds of megabytes is warped
// without first being copied.
struct ChannelView {
    std::span<const uint16_t> samples;
    int width = 0;
    int height = 0;
    int channels = 1;

    ChannelView(std::span<const uint16_t> s, int w, int h, int c)
        : samples(s), width(w), height(h), channels(c) {}
    ChannelView(const ChannelImage& image)  // NOLINT: implicit by design
        : samples(image.samples),
          width(image.width),
          height(image.height),
          channels(image.channels) {}
    ChannelView(const SampleBlock& block)  // NOLINT: implicit by design
        : samples(block.samples), width(block.width), height(block.height), channels(3) {}

    std::size_t rowLength() const { return static_cast<std::size_t>(width) * channels; }
    const uint16_t* row(int y) const { return samples.data() + rowLength() * y; }
};

// The long pass resampled onto the short pass's grid, and the factor by which the
// interpolation scaled each row's noise variance (1 where it left the noise alone).
struct WarpResult {
    SampleBlock block;
    std::vector<double> noiseFactors;
};

// The level at which the session counts a long-pass sample as clipped (0.95 × 65535).
inline constexpr double kLongExposureSaturation = 62258.25;

// The Lanczos kernel with a = 4: L(t) = sinc(t)·sinc(t / 4), L(0) = 1.
double lanczosKernel(double t);
// The eight tap weights for a source position with fractional part f (0 ≤ f < 1); tap k
// (k = −3…4) applies to source index ⌊p⌋ + k. Normalised to sum 1.
std::array<float, 8> lanczosWeights(double f);

// Separable warp with one vertical shift per row and a constant horizontal shift: output
// (i, j) samples the source at row i − dyRows[i], column j − dx. Ends with fillWarpEdges.
ChannelImage warpRows(const ChannelView& block, std::span<const double> dyRows, double dx);
// Horizontal warp whose shift dx + s(u, v) varies over the frame; rows are processed in
// bands short enough that the shift changes little across one band.
ChannelImage warpFieldColumns(const ChannelView& block, double dx, const ShiftSurface& surface);
// Rows per band of warpFieldColumns: 64 when the surface does not change down the frame,
// else as many (1…64) as keep the shift's change across a band below about 0.02 pixel.
int fieldBandRows(const ShiftSurface& surface, int height);
// Whole-pixel shift: output (i, j) = source (i − dy, j − dx), zero where that lies outside.
ChannelImage shiftInteger(const ChannelView& block, int dx, int dy);
// Replaces the columns and rows that the shift uncovered (where the interpolation read
// only replicated edge samples) by copies of the nearest fully covered column or row.
ChannelImage fillWarpEdges(ChannelImage block, std::span<const double> dyRows, double dx);

// Per-row noise variance factor of warpRows: Σ w² of the row's (and the column's) weights.
std::vector<double> rowNoiseFactors(std::span<const double> dyRows, double dx);
// Mean noise variance factor of warpFieldColumns over the frame.
double fieldNoiseFactor(const ShiftSurface& surface, int width, int height, double dx);

// Marks every output sample that the interpolation feeds from a clipped sample of the same
// channel: at a fractional row (column) position through any of the eight taps, at a whole
// one from the rows ⌊p⌋ and ⌊p⌋ + 1 (the one column it is copied from). `mask` holds one
// flag per input sample (non-zero = clipped).
std::vector<uint8_t> propagateClipMask(std::span<const uint8_t> mask, int width, int height,
                                       int channels, std::span<const double> dyRows, double dx);

// The entry the two-pass session uses: warps an RGB long pass by the alignment; samples at
// or above `saturation` count as clipped, and their neighbourhood in the output is set to
// 65535 rather than interpolated.
WarpResult warpLongExposure(const SampleBlock& longBlock, const Alignment& alignment,
                            double saturation);

}  // namespace lumivex
