// Sample blocks: the currency of the image pipeline. 16-bit linear samples, row-major,
// three per pixel in the order R, G, B. Every pipeline step takes a block and returns a
// new one. RawScan is a finished block with the resolution the user asked for, and
// perhaps the last row correction still to apply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

#include "base/large_buffer.h"
#include "base/row_correction.h"

namespace lumivex {

// The storage of sample blocks and scans. SampleVector(n) leaves its samples uninitialised
// (for steps that write every one); SampleVector(n, 0) zeroes them.
using SampleVector = std::vector<uint16_t, UninitialisedBufferAllocator<uint16_t>>;

struct SampleBlock {
    int width = 0;
    int height = 0;
    SampleVector samples;  // width * height * 3

    // Marks the constructor for steps that write every sample of their result.
    struct Unfilled {};
    static constexpr Unfilled kUnfilled{};

    SampleBlock() = default;
    // A block of zeros.
    SampleBlock(int w, int h) : width(w), height(h), samples(sampleCount(w, h), 0) {}
    // A block whose samples the caller writes, every one, before reading any.
    SampleBlock(int w, int h, Unfilled) : width(w), height(h), samples(sampleCount(w, h)) {}
    SampleBlock(int w, int h, SampleVector s) : width(w), height(h), samples(std::move(s)) {}
    SampleBlock(int w, int h, const std::vector<uint16_t>& s)
        : width(w), height(h), samples(s.begin(), s.end()) {}
    SampleBlock(int w, int h, std::initializer_list<uint16_t> s)
        : width(w), height(h), samples(s) {}

    static std::size_t sampleCount(int w, int h) {
        return static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 3;
    }
    uint16_t* row(int y) { return samples.data() + static_cast<std::size_t>(y) * width * 3; }
    const uint16_t* row(int y) const {
        return samples.data() + static_cast<std::size_t>(y) * width * 3;
    }
    bool operator==(const SampleBlock&) const = default;
};

struct RawScan {
    RawScan() = default;
    RawScan(int w, int h, int resolution, SampleVector samples, RowCorrection correction = {})
        : width(w), height(h), dpi(resolution), rgb(std::move(samples)), pending(correction) {}

    int width = 0;
    int height = 0;
    int dpi = 0;       // the resolution the user asked for, not the ASIC's
    SampleVector rgb;  // width * height * 3, R G B per pixel
    // Still to be applied to every row of `rgb` as it is read (none: the samples are final).
    // The functions that read a scan's pixels apply it; code that reads `rgb` directly
    // must only see scans without one.
    RowCorrection pending;
    bool operator==(const RawScan&) const = default;
};

}  // namespace lumivex
