// Histograms of the samples in a window of a block, one per channel, as the exposure make-up
// and the border clamp read their percentiles from. Counting can be spread over the threads
// that make or read the rows: each counts its rows into a table of its own, added to the
// totals at the end.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "base/row_correction.h"
#include "base/sample_block.h"

namespace lumivex {

constexpr int kHistogramBins = 65536;

// One histogram per channel (R, G, B), kHistogramBins counts each.
using ChannelHistograms = std::array<std::vector<uint64_t>, 3>;

ChannelHistograms emptyHistograms();

// One thread's counts. The tables are 32-bit: no thread sees 2^32 pixels of one block.
class HistogramCounter {
  public:
    HistogramCounter();

    // Counts the pixels colStart .. colEnd - 1 of an RGB row.
    void countRow(const uint16_t* row, int colStart, int colEnd) {
        uint32_t* hr = local_.data();
        uint32_t* hg = hr + kHistogramBins;
        uint32_t* hb = hg + kHistogramBins;
        for (int x = colStart; x < colEnd; ++x) {
            ++hr[row[x * 3]];
            ++hg[row[x * 3 + 1]];
            ++hb[row[x * 3 + 2]];
        }
    }
    // Adds the counts to `totals`; safe to call from several threads at once.
    void addTo(ChannelHistograms& totals) const;

  private:
    std::vector<uint32_t> local_;
};

// The part of `window` inside the block (empty when none is).
InteriorWindow clippedWindow(const SampleBlock& block, const InteriorWindow& window);

// The histograms of the pixels of `window` (cut to the block).
ChannelHistograms channelHistograms(const SampleBlock& block, const InteriorWindow& window);

}  // namespace lumivex
