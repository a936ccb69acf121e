#include "pipeline/host_corrections.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "app/log.h"
#include "pipeline/raw_sample_math.h"
#include "usb/scanner_error.h"

namespace lumivex {
namespace {

using detail::roundToSample;

constexpr std::size_t kParallelSamples = std::size_t{1} << 16;

// One histogram per channel, laid out R, G, B one after the other.
using ChannelHistograms = std::array<std::vector<uint64_t>, 3>;

// Counts the window's samples in one pass. Each thread counts into its own 32-bit
// tables (no thread sees 2^32 pixels) and the tables are summed at the end.
ChannelHistograms channelHistograms(const SampleBlock& block, const InteriorWindow& w) {
    ChannelHistograms totals;
    for (auto& h : totals) {
        h.assign(kHistogramBins, 0);
    }
    const int rowStart = std::max(w.rowStart, 0);
    const int rowEnd = std::min(w.rowEnd, block.height);
    const int colStart = std::max(w.colStart, 0);
    const int colEnd = std::min(w.colEnd, block.width);
    if (rowEnd <= rowStart || colEnd <= colStart) {
        return totals;
    }
    const bool parallel = SampleBlock::sampleCount(colEnd - colStart, rowEnd - rowStart) >=
                          kParallelSamples;
#pragma omp parallel if (parallel)
    {
        std::vector<uint32_t> local(static_cast<std::size_t>(kHistogramBins) * 3, 0);
        uint32_t* hr = local.data();
        uint32_t* hg = hr + kHistogramBins;
        uint32_t* hb = hg + kHistogramBins;
#pragma omp for schedule(static)
        for (int y = rowStart; y < rowEnd; ++y) {
            const uint16_t* p = block.row(y);
            for (int x = colStart; x < colEnd; ++x) {
                ++hr[p[x * 3]];
                ++hg[p[x * 3 + 1]];
                ++hb[p[x * 3 + 2]];
            }
        }
#pragma omp critical(lumivex_host_histograms)
        for (int c = 0; c < 3; ++c) {
            const uint32_t* src = local.data() + static_cast<std::size_t>(c) * kHistogramBins;
            uint64_t* dst = totals[c].data();
            for (int v = 0; v < kHistogramBins; ++v) {
                dst[v] += src[v];
            }
        }
    }
    return totals;
}

int64_t windowPixels(const SampleBlock& block, const InteriorWindow& w) {
    int rows = std::min(w.rowEnd, block.height) - std::max(w.rowStart, 0);
    int cols = std::min(w.colEnd, block.width) - std::max(w.colStart, 0);
    return rows > 0 && cols > 0 ? int64_t{rows} * cols : 0;
}

std::array<double, 3> percentilesOf(const ChannelHistograms& h, int64_t total, double p) {
    return {histogramPercentile(h[0], total, p), histogramPercentile(h[1], total, p),
            histogramPercentile(h[2], total, p)};
}

double largest(const std::array<double, 3>& v) { return std::max({v[0], v[1], v[2]}); }

}  // namespace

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

double histogramPercentile(std::span<const uint64_t> histogram, int64_t total,
                           double percentile) {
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
    return percentilesOf(channelHistograms(block, window), windowPixels(block, window),
                         percentile);
}

std::vector<uint16_t> scaleSamples(std::vector<uint16_t> samples, double gain) {
    const float g = static_cast<float>(gain);
    const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(samples.size());
    uint16_t* s = samples.data();
#pragma omp parallel for schedule(static) if (samples.size() >= kParallelSamples)
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        s[i] = roundToSample(g * static_cast<float>(s[i]));
    }
    return samples;
}

SampleBlock exposureMakeup(SampleBlock block, std::string_view label, bool strict) {
    const InteriorWindow window =
        insetWindow(block.width, block.height, kInteriorFraction).value_or(
            InteriorWindow::whole(block));
    const ChannelHistograms histograms = channelHistograms(block, window);
    const int64_t total = windowPixels(block, window);
    const double peak = largest(percentilesOf(histograms, total, kMakeupPercentile));
    if (peak <= 1 || peak >= kMakeupPeakLimit) {
        return block;
    }
    double gain = kMakeupTarget / peak;
    if (strict) {
        const double peak2 = largest(percentilesOf(histograms, total, kStrictMakeupPercentile));
        if (peak2 > 1 && kStrictMakeupCeiling / peak2 < gain) {
            gain = kStrictMakeupCeiling / peak2;
        }
    }
    if (gain <= kMinimumMakeupGain) {
        return block;
    }
    logInfoF("%s exposure makeup gain=%.3f peak_p99.7=%.0f → %d", std::string(label).c_str(),
             gain, peak, kMakeupTarget);
    block.samples = scaleSamples(std::move(block.samples), gain);
    return block;
}

SampleBlock borderHighlightClamp(SampleBlock block) {
    const auto window = insetWindow(block.width, block.height, kInteriorFraction);
    if (!window) {
        return block;
    }
    const auto percentiles = channelPercentiles(block, *window, kMakeupPercentile);
    if (largest(percentiles) <= 0) {
        return block;
    }
    uint16_t limit[3];
    for (int c = 0; c < 3; ++c) {
        limit[c] = roundToSample(static_cast<float>(std::max(percentiles[c], 1.0)));
    }

    const int width = block.width;
    const InteriorWindow w = *window;
    int64_t clamped = 0;
#pragma omp parallel for schedule(static) reduction(+ : clamped) \
    if (block.samples.size() >= kParallelSamples)
    for (int y = 0; y < block.height; ++y) {
        uint16_t* p = block.row(y);
        const bool interiorRow = y >= w.rowStart && y < w.rowEnd;
        // Whole rows above and below the interior; only the side strips within it.
        const int spans[2][2] = {{0, interiorRow ? w.colStart : width},
                                 {interiorRow ? w.colEnd : width, width}};
        for (const auto& span : spans) {
            for (int x = span[0]; x < span[1]; ++x) {
                uint16_t* px = p + x * 3;
                if (px[0] > limit[0] || px[1] > limit[1] || px[2] > limit[2]) {
                    px[0] = std::min(px[0], limit[0]);
                    px[1] = std::min(px[1], limit[1]);
                    px[2] = std::min(px[2], limit[2]);
                    ++clamped;
                }
            }
        }
    }
    if (clamped > 0) {
        logInfo("border highlight clamp pixels=", clamped);
    }
    return block;
}

SampleBlock applyHostCalibration(SampleBlock block, const HostLevels& dark,
                                 const HostLevels& white, bool finish) {
    const int width = block.width;
    if (dark.size() != white.size() || dark.size() < static_cast<std::size_t>(width)) {
        throw ScannerError::calibration(concatText("calib width ", dark.size(),
                                                   " incompatible with image width ", width));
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

    const float* offsets = offset.data();
    const float* gains = gain.data();
    const uint8_t* kept = keep.data();
#pragma omp parallel for schedule(static) if (block.samples.size() >= kParallelSamples)
    for (int y = 0; y < block.height; ++y) {
        uint16_t* p = block.row(y);
        for (std::size_t k = 0; k < perRow; ++k) {
            const float v =
                ((static_cast<float>(p[k]) / 65535.0f) - offsets[k]) * gains[k] * 65535.0f;
            // Computed for every sample and then selected, so that the loop has no branch.
            const uint16_t stretched = roundToSample(v);
            p[k] = kept[k] ? p[k] : stretched;
        }
    }

    if (finish) {
        block = exposureMakeup(std::move(block), "host calib", false);
        block = borderHighlightClamp(std::move(block));
    }
    return block;
}

}  // namespace lumivex
