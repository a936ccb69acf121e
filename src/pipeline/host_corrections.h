// Host corrections: the work done on the computer over an assembled pass before it is
// mirrored and handed on.
//
// - Host flat-field: when calibration measured per-column dark and white levels instead
//   of loading a shading table into the ASIC, every sample is stretched between its
//   column's levels.
// - Exposure make-up: the short single exposure leaves the film's clear base well below
//   full scale; a gain of at least 1 lifts the brightest channel's 99.7th percentile over
//   the picture's interior to a fixed target near the top of the range.
// - Border highlight clamp: the film holder's edges let unfiltered lamp light through; the
//   pixels outside the interior are limited per channel to the interior's 99.7th
//   percentile, so that glare does not dominate the levels later on.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/row_correction.h"
#include "base/sample_block.h"
#include "pipeline/channel_histograms.h"

namespace lumivex {

// Per-column (R, G, B) levels of the host flat-field, in 16-bit sample units.
using HostLevels = std::vector<std::array<int, 3>>;

// The per-column dark and white levels a pass is flat-fielded with on the host.
struct HostReferences {
    HostLevels dark;
    HostLevels white;
    bool operator==(const HostReferences&) const = default;
};

// Margin of the interior on each side, as a fraction of the width and the height.
constexpr double kInteriorFraction = 0.04;
constexpr double kMakeupPercentile = 99.7;
constexpr double kStrictMakeupPercentile = 99.9;
// The make-up lifts the peak to 61440, leaving headroom below the 16-bit rail.
constexpr int kMakeupTarget = 61440;
// A peak at or above this is already bright enough to leave alone.
constexpr double kMakeupPeakLimit = 52224;
// In strict mode the 99.9th percentile may not be lifted past this.
constexpr double kStrictMakeupCeiling = 60292;
constexpr double kMinimumMakeupGain = 1.000001;

// The interior of a width x height block with a margin of `fraction` (capped at 0.2) on
// each side; none when the fraction is not positive or the block is too small.
std::optional<InteriorWindow> insetWindow(int width, int height, double fraction);

// The window the exposure make-up measures in a width x height block: the interior, or
// the whole block when it has none.
InteriorWindow makeupWindow(int width, int height);

// The p-th percentile (0..100) of `total` values counted in a 65536-bin histogram,
// interpolated linearly between the two nearest order statistics; 0 for no values.
double histogramPercentile(std::span<const uint64_t> histogram, int64_t total, double percentile);

// The p-th percentile of each channel (R, G, B) over the pixels of `window`.
std::array<double, 3> channelPercentiles(const SampleBlock& block, const InteriorWindow& window,
                                         double percentile);

// Every sample times `gain` (in single precision), rounded half to even and clamped.
SampleVector scaleSamples(SampleVector samples, double gain);

// Lifts the block towards full scale (never darkens). `label` names the source in the log
// ("asic shading", "host calib", "me deliverable"); `strict` also keeps the 99.9th
// percentile below its ceiling.
SampleBlock exposureMakeup(SampleBlock block, std::string_view label, bool strict);

// Limits the pixels outside the interior to the interior's 99.7th percentile.
SampleBlock borderHighlightClamp(SampleBlock block);

// Where the pixels of each row of a corrected block go: left as the sensor delivered them,
// or reversed (as mirrorRows does) in the same pass over the samples.
enum class RowOrder { asScanned, mirrored };

// exposureMakeup followed by borderHighlightClamp (and mirrorRows when `order` says so),
// with the same result and log lines, in one pass over the samples instead of four.
// `counted`, when given, must be the histograms of makeupWindow of the block (counted
// while the block was made).
SampleBlock exposureMakeupAndClamp(SampleBlock block, std::string_view label, bool strict,
                                   RowOrder order = RowOrder::asScanned,
                                   const ChannelHistograms* counted = nullptr);
// What exposureMakeupAndClamp would do to the rows of `block`, decided and logged (the
// same lines) without changing a sample: applyRowCorrection, or any reader of the rows
// that applies it, then gives the same samples. `counted` as for exposureMakeupAndClamp.
RowCorrection planExposureMakeupAndClamp(const SampleBlock& block, std::string_view label,
                                         bool strict, RowOrder order,
                                         const ChannelHistograms* counted = nullptr);

// Every row of the block corrected.
SampleBlock applyRowCorrection(SampleBlock block, const RowCorrection& correction);

// The references of a block that downsample reduced by `factor`: each run of `factor`
// neighbouring columns becomes one column with the average levels (halves rounded up) of
// those sensor pixels, because the reduced column was made from exactly them; left-over
// columns are dropped. Levels a stretch cannot use (white at or below dark, as a dropout in
// the white strip leaves) stay out of the average while the run has usable ones.
HostReferences reduceReferences(const HostReferences& refs, int factor);

// Stretches every column's samples between its dark and white level; with `finish`
// the make-up ("host calib", not strict) and the border clamp follow (one more pass over
// the samples; the make-up's histograms are counted during the stretch). The rows are
// mirrored in the last of those passes when `order` says so. With `finish` and `pending`,
// that last pass is left out: its correction is decided, logged and stored in `pending`.
// Throws ScannerError::calibration when the levels do not cover the block's width.
SampleBlock applyHostCalibration(SampleBlock block, const HostLevels& dark, const HostLevels& white,
                                 bool finish, RowOrder order = RowOrder::asScanned,
                                 RowCorrection* pending = nullptr);

}  // namespace lumivex
