#include "pipeline/host_corrections.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "base/log.h"
#include "base/scanner_error.h"
#include "pipeline/raw_sample_math.h"

namespace lumivex {
namespace {

using detail::roundToSample;

constexpr std::size_t kParallelSamples = std::size_t{1} << 16;

std::array<double, 3> percentilesOf(const ChannelHistograms& h, int64_t total, double p) {
    return {histogramPercentile(h[0], total, p), histogramPercentile(h[1], total, p),
            histogramPercentile(h[2], total, p)};
}

double largest(const std::array<double, 3>& v) {
    return std::max({v[0], v[1], v[2]});
}

// Decides the make-up from the histograms of its window; logs and returns the gain, or
// nothing when the block is to stay as it is.
std::optional<double> makeupGain(const ChannelHistograms& h, int64_t total, std::string_view label,
                                 bool strict) {
    const double peak = largest(percentilesOf(h, total, kMakeupPercentile));
    if (peak <= 1 || peak >= kMakeupPeakLimit) {
        return std::nullopt;
    }
    double gain = kMakeupTarget / peak;
    if (strict) {
        const double peak2 = largest(percentilesOf(h, total, kStrictMakeupPercentile));
        if (peak2 > 1 && kStrictMakeupCeiling / peak2 < gain) {
            gain = kStrictMakeupCeiling / peak2;
        }
    }
    if (gain <= kMinimumMakeupGain) {
        return std::nullopt;
    }
    logInfoF("%s exposure makeup gain=%.3f peak_p99.7=%.0f → %d", std::string(label).c_str(), gain,
             peak, kMakeupTarget);
    return gain;
}

// The histograms of the samples after scaling by `gain`: every sample value maps to one
// scaled value, so each bin moves as a whole and nothing needs counting again.
ChannelHistograms scaledHistograms(const ChannelHistograms& h, double gain) {
    const float g = static_cast<float>(gain);
    ChannelHistograms out = emptyHistograms();
    for (int c = 0; c < 3; ++c) {
        for (int v = 0; v < kHistogramBins; ++v) {
            out[c][roundToSample(g * static_cast<float>(v))] += h[c][v];
        }
    }
    return out;
}

// The per-channel limits of the border clamp from the interior's histograms, or nothing
// when the interior holds no light at all.
std::optional<std::array<uint16_t, 3>> clampLimits(const ChannelHistograms& h, int64_t total) {
    const auto percentiles = percentilesOf(h, total, kMakeupPercentile);
    if (largest(percentiles) <= 0) {
        return std::nullopt;
    }
    std::array<uint16_t, 3> limit{};
    for (int c = 0; c < 3; ++c) {
        limit[c] = roundToSample(static_cast<float>(std::max(percentiles[c], 1.0)));
    }
    return limit;
}

void logClampCount(int64_t clamped) {
    if (clamped > 0) {
        logInfo("border highlight clamp pixels=", clamped);
    }
}

// Logs how many pixels the border clamp of `correction` changes in `block`, if any: for a
// correction left pending, which no pass of ours applies.
void logClampedPixels(const SampleBlock& block, const RowCorrection& correction) {
    if (!correction.borderLimit) {
        return;
    }
    int64_t clamped = 0;
#pragma omp parallel for schedule(static) reduction(+ : clamped) \
    if (block.samples.size() >= kParallelSamples)
    for (int y = 0; y < block.height; ++y) {
        clamped += correction.clampedPixels(block.row(y), y, block.width);
    }
    logClampCount(clamped);
}

// Every row corrected, and the pixels the border clamp changes logged, counted from each
// row just before it is corrected, while it is in cache, instead of in a pass of its own.
// The block is this function's until it returns, so the line still comes before anyone
// can see a corrected sample.
SampleBlock applyLoggingClamp(SampleBlock block, const RowCorrection& correction) {
    if (correction.none()) {
        return block;
    }
    int64_t clamped = 0;
#pragma omp parallel for schedule(static) reduction(+ : clamped) \
    if (block.samples.size() >= kParallelSamples)
    for (int y = 0; y < block.height; ++y) {
        uint16_t* row = block.row(y);
        clamped += correction.clampedPixels(row, y, block.width);
        correction.apply(row, y, block.width);
    }
    logClampCount(clamped);
    return block;
}

// The correction of the make-up followed by the border clamp, decided (the make-up's line
// logged; the clamp's follows once its pixels are counted). `counted` holds the make-up
// window's histograms when the caller already has them. The clamp's percentiles are those
// of the scaled interior, taken from the moved histograms.
RowCorrection planMakeupAndClamp(const SampleBlock& block, std::string_view label, bool strict,
                                 const ChannelHistograms* counted, RowOrder order) {
    const auto interior = insetWindow(block.width, block.height, kInteriorFraction);
    const InteriorWindow window = interior.value_or(InteriorWindow::whole(block));
    const int64_t total = window.pixelCount();
    ChannelHistograms own;
    if (counted == nullptr) {
        own = channelHistograms(block, window);
        counted = &own;
    }
    const std::optional<double> gain = makeupGain(*counted, total, label, strict);
    RowCorrection correction;
    correction.mirror = order == RowOrder::mirrored;
    if (gain) {
        correction.gain = static_cast<float>(*gain);
    }
    if (!interior) {
        return correction;
    }
    correction.interior = *interior;
    correction.borderLimit =
        gain ? clampLimits(scaledHistograms(*counted, *gain), total) : clampLimits(*counted, total);
    return correction;
}

}  // namespace

InteriorWindow makeupWindow(int width, int height) {
    return insetWindow(width, height, kInteriorFraction)
        .value_or(InteriorWindow{0, height, 0, width});
}

std::optional<InteriorWindow> insetWindow(int width, int height, double fraction) {
    if (!(fraction > 0) || width < 8 || height < 8) {
        return std::nullopt;
    }
    fraction = std::min(fraction, 0.2);
    // nearbyint rounds half to even under the default rounding mode.
    int marginX = std::max(1, static_cast<int>(std::nearbyint(fraction * width)));
    int marginY = std::max(1, static_cast<int>(std::nearbyint(fraction * height)));
    if (2 * marginX >= width || 2 * marginY >= height) {
        return std::nullopt;
    }
    return InteriorWindow{marginY, height - marginY, marginX, width - marginX};
}

double histogramPercentile(std::span<const uint64_t> histogram, int64_t total, double percentile) {
    if (total <= 0) {
        return 0;
    }
    const double x = percentile / 100.0 * static_cast<double>(total - 1);
    const double c = std::floor(x);
    const double t = x - c;
    // The order statistics c and c + 1 (0-based): the first values whose running count
    // passes them.
    const double loRank = c;
    const double hiRank = std::min(static_cast<double>(total - 1), c + 1);
    double lo = 65535;
    double hi = 65535;
    bool loFound = false;
    uint64_t running = 0;
    const std::size_t bins = std::min<std::size_t>(histogram.size(), kHistogramBins);
    for (std::size_t v = 0; v < bins; ++v) {
        running += histogram[v];
        const double count = static_cast<double>(running);
        if (!loFound && count > loRank) {
            lo = static_cast<double>(v);
            loFound = true;
        }
        if (count > hiRank) {
            hi = static_cast<double>(v);
            break;
        }
    }
    // The same straight line between the two, evaluated from its nearer end.
    return t < 0.5 ? lo + t * (hi - lo) : hi - (1 - t) * (hi - lo);
}

std::array<double, 3> channelPercentiles(const SampleBlock& block, const InteriorWindow& window,
                                         double percentile) {
    return percentilesOf(channelHistograms(block, window),
                         clippedWindow(block, window).pixelCount(), percentile);
}

SampleVector scaleSamples(SampleVector samples, double gain) {
    const float g = static_cast<float>(gain);
    const std::size_t n = samples.size();
    const std::size_t chunk = std::size_t{1} << 16;
    const std::ptrdiff_t chunks = static_cast<std::ptrdiff_t>((n + chunk - 1) / chunk);
    uint16_t* s = samples.data();
#pragma omp parallel for schedule(static) if (n >= kParallelSamples)
    for (std::ptrdiff_t k = 0; k < chunks; ++k) {
        const std::size_t from = static_cast<std::size_t>(k) * chunk;
        scaleSamples(s + from, s + from, std::min(chunk, n - from), g);
    }
    return samples;
}

SampleBlock exposureMakeup(SampleBlock block, std::string_view label, bool strict) {
    const InteriorWindow window = makeupWindow(block.width, block.height);
    const std::optional<double> gain =
        makeupGain(channelHistograms(block, window), window.pixelCount(), label, strict);
    if (gain) {
        block.samples = scaleSamples(std::move(block.samples), *gain);
    }
    return block;
}

SampleBlock borderHighlightClamp(SampleBlock block) {
    const auto window = insetWindow(block.width, block.height, kInteriorFraction);
    if (!window) {
        return block;
    }
    RowCorrection clamp;
    clamp.interior = *window;
    clamp.borderLimit = clampLimits(channelHistograms(block, *window), window->pixelCount());
    return applyLoggingClamp(std::move(block), clamp);
}

RowCorrection planExposureMakeupAndClamp(const SampleBlock& block, std::string_view label,
                                         bool strict, RowOrder order,
                                         const ChannelHistograms* counted) {
    const RowCorrection correction = planMakeupAndClamp(block, label, strict, counted, order);
    logClampedPixels(block, correction);
    return correction;
}

SampleBlock exposureMakeupAndClamp(SampleBlock block, std::string_view label, bool strict,
                                   RowOrder order, const ChannelHistograms* counted) {
    const RowCorrection correction = planMakeupAndClamp(block, label, strict, counted, order);
    return applyLoggingClamp(std::move(block), correction);
}

SampleBlock applyRowCorrection(SampleBlock block, const RowCorrection& correction) {
    if (correction.none()) {
        return block;
    }
#pragma omp parallel for schedule(static) if (block.samples.size() >= kParallelSamples)
    for (int y = 0; y < block.height; ++y) {
        correction.apply(block.row(y), y, block.width);
    }
    return block;
}

HostReferences reduceReferences(const HostReferences& refs, int factor) {
    if (factor < 2) {
        return refs;
    }
    const std::size_t n = static_cast<std::size_t>(factor);
    const std::size_t columns = std::min(refs.dark.size(), refs.white.size()) / n;
    HostReferences out{HostLevels(columns), HostLevels(columns)};
    // The average of `count` levels, halves rounded up as downsample rounds its samples.
    auto average = [](int64_t sum, int64_t count) {
        return static_cast<int>(
            std::floor((static_cast<double>(sum) + static_cast<double>(count / 2)) /
                       static_cast<double>(count)));
    };
    for (std::size_t i = 0; i < columns; ++i) {
        for (int c = 0; c < 3; ++c) {
            int64_t dark[2] = {0, 0};  // [0]: every column of the run, [1]: usable ones only
            int64_t white[2] = {0, 0};
            int64_t usable = 0;
            for (std::size_t k = i * n; k < (i + 1) * n; ++k) {
                const int d = refs.dark[k][c];
                const int w = refs.white[k][c];
                dark[0] += d;
                white[0] += w;
                if (w > d) {
                    dark[1] += d;
                    white[1] += w;
                    ++usable;
                }
            }
            const int pick = usable > 0 ? 1 : 0;
            const int64_t count = usable > 0 ? usable : factor;
            out.dark[i][c] = average(dark[pick], count);
            out.white[i][c] = average(white[pick], count);
        }
    }
    return out;
}

SampleBlock applyHostCalibration(SampleBlock block, const HostLevels& dark, const HostLevels& white,
                                 bool finish, RowOrder order, RowCorrection* pending) {
    const int width = block.width;
    if (dark.size() != white.size() || dark.size() < static_cast<std::size_t>(width)) {
        throw ScannerError::calibration(
            concatText("calib width ", dark.size(), " incompatible with image width ", width));
    }
    // Per column and channel, once: the offset and gain of the stretch, and whether the
    // levels are usable at all (a white level at or below the dark level is not).
    const std::size_t perRow = static_cast<std::size_t>(width) * 3;
    std::vector<float> offset(perRow);
    std::vector<float> gain(perRow);
    std::vector<uint8_t> keep(perRow);
    for (int i = 0; i < width; ++i) {
        for (int c = 0; c < 3; ++c) {
            const std::size_t k = static_cast<std::size_t>(i) * 3 + c;
            float d = static_cast<float>(dark[i][c]);
            float range = static_cast<float>(white[i][c]) - d;
            keep[k] = range <= 0 ? 1 : 0;
            if (range <= 0) {
                range = 1;
            }
            offset[k] = d / 65535.0f;
            gain[k] = 65535.0f / range;
        }
    }

    // When the make-up follows, its window is counted while each row is still in cache.
    const InteriorWindow window =
        finish ? makeupWindow(block.width, block.height) : InteriorWindow{};
    ChannelHistograms counted = finish ? emptyHistograms() : ChannelHistograms{};
    const float* offsets = offset.data();
    const float* gains = gain.data();
    const uint8_t* kept = keep.data();
    // Without the make-up pass, the stretch is the last pass and mirrors.
    const bool mirrorHere = !finish && order == RowOrder::mirrored;
#pragma omp parallel if (block.samples.size() >= kParallelSamples)
    {
        std::optional<HistogramCounter> counter;
        if (finish) {
            counter.emplace();
        }
#pragma omp for schedule(static)
        for (int y = 0; y < block.height; ++y) {
            uint16_t* p = block.row(y);
            for (std::size_t k = 0; k < perRow; ++k) {
                const float v =
                    ((static_cast<float>(p[k]) / 65535.0f) - offsets[k]) * gains[k] * 65535.0f;
                // Computed for every sample and then selected, so the loop has no branch.
                const uint16_t stretched = roundToSample(v);
                p[k] = kept[k] ? p[k] : stretched;
            }
            if (counter && y >= window.rowStart && y < window.rowEnd) {
                counter->countRow(p, window.colStart, window.colEnd);
            }
            if (mirrorHere) {
                reversePixels(p, width);
            }
        }
        if (counter) {
            counter->addTo(counted);
        }
    }

    if (finish) {
        const RowCorrection last = planMakeupAndClamp(block, "host calib", false, &counted, order);
        if (pending != nullptr) {
            logClampedPixels(block, last);
            *pending = last;
        } else {
            block = applyLoggingClamp(std::move(block), last);
        }
    }
    return block;
}

}  // namespace lumivex
