// The last correction of a scan's rows: the exposure make-up gain, the border highlight
// clamp and the mirroring of the sensor's reversed rows. Each row is corrected on its own,
// so the correction can also be left pending with the samples and applied by whoever reads
// the rows last (the file encoder, strip by strip) instead of in a pass of its own over a
// block of hundreds of megabytes.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/sample_rounding.h"

namespace lumivex {

struct SampleBlock;

// Half-open ranges of rows and columns of a block.
struct InteriorWindow {
    int rowStart = 0;
    int rowEnd = 0;
    int colStart = 0;
    int colEnd = 0;

    // Every pixel of the block.
    static InteriorWindow whole(const SampleBlock& block);
    int64_t pixelCount() const { return int64_t{rowEnd - rowStart} * int64_t{colEnd - colStart}; }
    bool operator==(const InteriorWindow&) const = default;
};

struct RowCorrection {
    // Every sample times the gain (in single precision), rounded half to even and clamped.
    std::optional<float> gain;
    // After the gain: the pixels outside `interior` limited per channel (R, G, B) to these.
    std::optional<std::array<uint16_t, 3>> borderLimit;
    InteriorWindow interior;
    // Last: the pixels of each row reversed (R, G and B stay in order inside a pixel). The
    // interior is symmetric, so the clamp may as well come after it.
    bool mirror = false;

    bool leavesSamples() const { return !gain && !borderLimit; }
    bool none() const { return leavesSamples() && !mirror; }

    // Row `y` of `width` pixels, corrected in place.
    void apply(uint16_t* row, int y, int width) const;
    // Row `y` read from `from` and written corrected to `to`, apart from the mirroring,
    // which callers that reduce the row to one value per pixel do more cheaply afterwards.
    void scaleAndClamp(const uint16_t* from, uint16_t* to, int y, int width) const;
    // The pixels of row `y` the border clamp changes.
    int64_t clampedPixels(const uint16_t* row, int y, int width) const;
    // The corrected pixel at (x, y) of a corrected block of `width` pixels per row, read from
    // the uncorrected `samples`. Inline: it is called for millions of scattered pixels.
    std::array<uint16_t, 3> pixel(const uint16_t* samples, int width, int x, int y) const {
        const int from = mirror ? width - 1 - x : x;
        const uint16_t* px = samples + (static_cast<std::ptrdiff_t>(y) * width + from) * 3;
        std::array<uint16_t, 3> out{px[0], px[1], px[2]};
        if (gain) {
            for (uint16_t& v : out) {
                v = detail::roundToSample(*gain * static_cast<float>(v));
            }
        }
        if (borderLimit && (y < interior.rowStart || y >= interior.rowEnd ||
                            from < interior.colStart || from >= interior.colEnd)) {
            for (int c = 0; c < 3; ++c) {
                out[c] = std::min(out[c], (*borderLimit)[c]);
            }
        }
        return out;
    }

    bool operator==(const RowCorrection&) const = default;
};

// Reverses the pixel order of `width` RGB pixels.
void reversePixels(uint16_t* row, int width);

// `count` samples times `gain` (in single precision), rounded half to even and clamped, from
// `from` to `to` (which may be the same place).
void scaleSamples(const uint16_t* from, uint16_t* to, std::size_t count, float gain);

}  // namespace lumivex
