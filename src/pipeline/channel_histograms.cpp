/*
 * Counts sample values per channel over a window cut to the block. In the parallel region each
 * thread counts its rows into its own HistogramCounter, then adds that to the shared 64-bit
 * totals, so the counting loop needs no locking.
 */
#include "pipeline/channel_histograms.h"

#include <algorithm>

namespace lumivex {
namespace {

// Below this many samples one thread counts: waking the team costs more than the work.
constexpr std::size_t kParallelSamples = std::size_t{1} << 16;

}  // namespace

InteriorWindow clippedWindow(const SampleBlock& block, const InteriorWindow& w) {
    InteriorWindow c{std::max(w.rowStart, 0), std::min(w.rowEnd, block.height),
                     std::max(w.colStart, 0), std::min(w.colEnd, block.width)};
    // Rows 120 to 150 of a block 100 high clip to 120 to 100, which leaves no rows.
    if (c.rowEnd <= c.rowStart || c.colEnd <= c.colStart) {
        return {};
    }
    return c;
}

ChannelHistograms emptyHistograms() {
    ChannelHistograms h;
    for (auto& channel : h) {
        channel.assign(kHistogramBins, 0);
    }
    return h;
}

// The channels lie back to back in one table: value 10 of the second channel is at 65536 + 10.
HistogramCounter::HistogramCounter() : local_(static_cast<std::size_t>(kHistogramBins) * 3, 0) {}

// The named critical section admits one thread at a time, since all add to the same totals.
void HistogramCounter::addTo(ChannelHistograms& totals) const {
#pragma omp critical(lumivex_channel_histograms)
    for (int c = 0; c < 3; ++c) {
        const uint32_t* src = local_.data() + static_cast<std::size_t>(c) * kHistogramBins;
        uint64_t* dst = totals[c].data();
        for (int v = 0; v < kHistogramBins; ++v) {
            dst[v] += src[v];
        }
    }
}

ChannelHistograms channelHistograms(const SampleBlock& block, const InteriorWindow& window) {
    ChannelHistograms totals = emptyHistograms();
    const InteriorWindow w = clippedWindow(block, window);
    if (w.pixelCount() == 0) {
        return totals;
    }
#pragma omp parallel if (static_cast <std::size_t>(w.pixelCount()) * 3 >= kParallelSamples)
    {
        HistogramCounter counter;
#pragma omp for schedule(static)
        for (int y = w.rowStart; y < w.rowEnd; ++y) {
            counter.countRow(block.row(y), w.colStart, w.colEnd);
        }
        counter.addTo(totals);
    }
    return totals;
}

}  // namespace lumivex
