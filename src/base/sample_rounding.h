// Turning a single-precision result back into a 16-bit sample, the same way in every step
// that scales, averages or interpolates samples.
#pragma once

#include <algorithm>
#include <cstdint>

namespace lumivex::detail {

// Rounds to nearest with ties to even and clamps to 0..65535. Adding and removing 2^23
// leaves a value in [0, 2^23) rounded to a whole number under the default rounding mode
// (one unit in the last place is 1.0 there); a negative value comes out at or below 0
// and anything larger at or above 65535, so the clamp that follows gives the same result
// as rounding exactly. Unlike nearbyint this stays plain SSE2 arithmetic, and with the
// clamp last the compiler turns it into vector min/max, so the loops that call it
// vectorise.
inline uint16_t roundToSample(float value) {
    constexpr float kMagic = 8388608.0f;  // 2^23
    float rounded = (value + kMagic) - kMagic;
    float clamped = std::min(std::max(rounded, 0.0f), 65535.0f);
    return static_cast<uint16_t>(static_cast<int>(clamped));
}

}  // namespace lumivex::detail
