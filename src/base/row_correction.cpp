#include "base/row_correction.h"

#include <algorithm>
#include <cstring>

#include "base/sample_block.h"
#include "base/sample_rounding.h"

namespace lumivex {
namespace {

using detail::roundToSample;

// A pixel inside the limits is left as it is by the minimum, so no test is needed.
void clampSpan(uint16_t* row, int from, int to, const std::array<uint16_t, 3>& limit) {
    for (int x = from; x < to; ++x) {
        uint16_t* px = row + static_cast<std::ptrdiff_t>(x) * 3;
        px[0] = std::min(px[0], limit[0]);
        px[1] = std::min(px[1], limit[1]);
        px[2] = std::min(px[2], limit[2]);
    }
}

// The pixels with any channel over its limit. Stride-3 loads vectorise with byte shuffles,
// which the x86-64 baseline lacks: the loop is also built for AVX2.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
[[gnu::target_clones("avx2", "default")]]
#endif
int64_t
pixelsOver(const uint16_t* pixels, std::size_t count, uint16_t overR, uint16_t overG,
           uint16_t overB) {
    int64_t over = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const uint16_t* px = pixels + i * 3;
        over += (px[0] > overR) | (px[1] > overG) | (px[2] > overB);
    }
    return over;
}

}  // namespace

InteriorWindow InteriorWindow::whole(const SampleBlock& block) {
    return {0, block.height, 0, block.width};
}

void RowCorrection::apply(uint16_t* row, int y, int width) const {
    scaleAndClamp(row, row, y, width);
    if (mirror) {
        reversePixels(row, width);
    }
}

void RowCorrection::scaleAndClamp(const uint16_t* from, uint16_t* to, int y, int width) const {
    const std::size_t count = static_cast<std::size_t>(width) * 3;
    if (gain) {
        scaleSamples(from, to, count, *gain);
    } else if (from != to) {
        std::memcpy(to, from, count * sizeof(uint16_t));
    }
    if (!borderLimit) {
        return;
    }
    // Outside the interior rows all of the row is border; inside them, the two side strips.
    if (y < interior.rowStart || y >= interior.rowEnd) {
        clampSpan(to, 0, width, *borderLimit);
    } else {
        clampSpan(to, 0, interior.colStart, *borderLimit);
        clampSpan(to, interior.colEnd, width, *borderLimit);
    }
}

// Widening 16-bit samples to floats and packing them back needs SSE4.1 to vectorise well;
// the loop is therefore also built for AVX2 and the loader picks the best at start.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
[[gnu::target_clones("avx2", "default")]]
#endif
void scaleSamples(const uint16_t* from, uint16_t* to, std::size_t count, float gain) {
    for (std::size_t i = 0; i < count; ++i) {
        to[i] = roundToSample(gain * static_cast<float>(from[i]));
    }
}

int64_t RowCorrection::clampedPixels(const uint16_t* row, int y, int width) const {
    if (!borderLimit) {
        return 0;
    }
    // The scaling never lowers a larger sample below a smaller one, so a scaled sample is
    // over its limit exactly when the sample is over the largest value whose scaled value
    // is not: the count needs no arithmetic per sample.
    std::array<uint16_t, 3> over = *borderLimit;
    if (gain) {
        for (uint16_t& limit : over) {
            int lo = 0;  // scaled, 0 is within any limit
            int hi = 65536;
            while (hi - lo > 1) {
                const int mid = (lo + hi) / 2;
                if (roundToSample(*gain * static_cast<float>(mid)) <= limit) {
                    lo = mid;
                } else {
                    hi = mid;
                }
            }
            limit = static_cast<uint16_t>(lo);
        }
    }
    auto count = [row, &over](int from, int to) {
        return to > from
                   ? pixelsOver(row + static_cast<std::ptrdiff_t>(from) * 3,
                                static_cast<std::size_t>(to - from), over[0], over[1], over[2])
                   : 0;
    };
    if (y < interior.rowStart || y >= interior.rowEnd) {
        return count(0, width);
    }
    return count(0, interior.colStart) + count(interior.colEnd, width);
}

void reversePixels(uint16_t* row, int width) {
    for (int a = 0, b = width - 1; a < b; ++a, --b) {
        std::swap_ranges(row + a * 3, row + a * 3 + 3, row + b * 3);
    }
}

}  // namespace lumivex
