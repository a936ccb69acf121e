// The merge of the short and the long exposure of a two-pass scan.
//
// The long pass sees deeper into dense film with less noise; the short pass keeps the
// highlights the long pass clips. From a sample of both passes the merge learns, per
// channel, how long-pass values map onto the short pass's scale (a curve, since the
// sensor is not perfectly linear near its ends) and how noisy each is (var = beta +
// alpha·signal). Every sample is then the inverse-variance weighted mean of the short value
// and the mapped long value, falling back towards the short pass wherever the two disagree
// by more than their noise explains (misregistration, movement, flare). The warped long pass
// counts for less at sharp detail, which a fractional shift cannot reproduce exactly.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "base/sample_block.h"

namespace lumivex {

inline constexpr std::size_t kSampleLevels = 65536;

// Every sample of the short pass and the (warped) long pass at a regular grid of pixels:
// at most about 500 000 pixels, three samples each.
struct StatisticsSample {
    std::vector<uint16_t> shortRaw;
    std::vector<uint16_t> longRaw;
    std::size_t pixels() const { return shortRaw.size() / 3; }
};

// The long pass's raw value mapped onto the short pass's scale, and the ratio of the two
// at the dense end.
struct ChannelCurve {
    std::vector<float> curve;  // 65536 entries
    float ratio = 1;
};

// var(s) = beta + alpha·s of a short-scale signal s; the defaults when the fit failed.
struct NoiseModel {
    float alpha = 1;
    float beta = 4096;
    bool fitted = false;
};

// Everything the per-pixel merge looks up: per channel curve, ratio and noise model, and
// the weight every raw value gets.
struct MergeModel {
    std::array<std::vector<float>, 3> curves;
    std::array<float, 3> ratios{};
    std::array<float, 3> alphas{};
    std::array<float, 3> betas{};
    std::vector<float> weights;  // exposureWeights()
};

struct MergeResult {
    SampleBlock block;
    std::array<float, 3> ratios{};
    std::array<float, 3> alphas{};
    std::array<float, 3> betas{};
    std::array<bool, 3> fitted{};
    float bias = 0;
};

// Samples at every s-th row and column, s = ⌈√(W·H ÷ 500000)⌉ (every pixel when s is 1).
StatisticsSample statisticsSample(const SampleBlock& shortBlock, const SampleBlock& longBlock);

// Long ÷ short per channel over well-exposed samples; r0 (the exposure ratio) stands in
// when too few samples qualify.
std::array<float, 3> initialRatios(const StatisticsSample& sample, double r0);

// The mapping of raw long values of channel c onto the short scale: a piecewise-linear
// curve through the binned means of both passes, or v ÷ ratio when the sample is too thin.
ChannelCurve channelCurve(const StatisticsSample& sample, int channel, float ratio);

// The noise model of channel c from the spread of short − mapped long in bins of level.
NoiseModel fitNoiseModel(const StatisticsSample& sample, int channel, std::span<const float> curve,
                         float ratio, double meanNoiseFactor);

// w(v) for every raw value: rising from 0 at 131.07 to 1 at 262.14 (out of the noise
// floor) and falling smoothly to 0 between 52428 and 62258.25 (towards clipping).
std::vector<float> exposureWeights();

// The median normalised difference between the short pass and the mapped long pass: a
// residual offset of the calibration that the per-pixel consistency test removes.
float mergeBias(const StatisticsSample& sample, const MergeModel& model, double meanNoiseFactor);

// The per-pixel merge over all rows, in parallel chunks of rows.
SampleBlock mergeRows(const SampleBlock& shortBlock, const SampleBlock& longBlock,
                      std::span<const double> noiseFactors, const MergeModel& model, float bias);

// The sum over the 7 × 7 neighbourhood of every value, edge rows and columns replicated.
std::vector<float> boxSum7(std::span<const float> values, int width, int height);

// `count` quantiles of the values at 0, 1/(count − 1), …, 1, interpolated linearly between
// neighbouring sorted values.
std::vector<double> quantiles(std::vector<double> values, int count);

// `count` values from `first` to `last` (both positive), evenly spaced in logarithm.
std::vector<double> logspace(double first, double last, int count);

// The whole merge. The two blocks must be the same size and `noiseFactors` hold one value
// per row; r0 is the long exposure ÷ the short exposure. Throws ScannerError::scan otherwise.
MergeResult mergeExposures(const SampleBlock& shortBlock, const SampleBlock& longBlock,
                           std::span<const double> noiseFactors, double r0);

}  // namespace lumivex
