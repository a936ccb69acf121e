// Film grain for the benchmarks that encode or correct full frames: a smooth picture compresses
// and scales far better than a real scan, so the benchmarks lay this noise over their scenes.
#pragma once

#include <cstdint>

#include "virtual/virtual_sensor.h"

namespace lumivex::bench {

// Grain of roughly normal distribution (the sum of four uniform draws), about 600 levels of
// standard deviation on a 16-bit scale: what a 400-ISO negative shows at 7200 dpi. `index`
// numbers the sample (or pixel) the grain lies on; the same index gives the same grain.
inline int filmGrain(uint32_t index) {
    const uint32_t a = mixBits32(index);
    const uint32_t b = mixBits32(index ^ 0x9e3779b9u);
    const int sum = static_cast<int>(a & 0xffff) + static_cast<int>(a >> 16) +
                    static_cast<int>(b & 0xffff) + static_cast<int>(b >> 16);
    return (sum - 2 * 65536) / 90;
}

}  // namespace lumivex::bench
