// Sample blocks: the currency of the image pipeline. 16-bit linear samples, row-major,
// three per pixel in the order R, G, B. Every pipeline step takes a block and returns a
// new one. RawScan is a finished block with the resolution the user asked for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/large_buffer.h"

namespace lumivex {

struct SampleBlock {
    int width = 0;
    int height = 0;
    std::vector<uint16_t> samples;  // width * height * 3

    SampleBlock() = default;
    SampleBlock(int w, int h)
        : width(w), height(h), samples(largeVector<uint16_t>(sampleCount(w, h))) {}
    SampleBlock(int w, int h, std::vector<uint16_t> s)
        : width(w), height(h), samples(std::move(s)) {}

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
    int width = 0;
    int height = 0;
    int dpi = 0;                // the resolution the user asked for, not the ASIC's
    std::vector<uint16_t> rgb;  // width * height * 3, R G B per pixel
    bool operator==(const RawScan&) const = default;
};

}  // namespace lumivex
