// Per-sample arithmetic shared by the pipeline steps: turning a single-precision result
// back into a 16-bit sample, and reading the ASIC's little-endian sample bytes.
#pragma once

#include <algorithm>
#include <cstdint>

namespace lumivex::detail {

// Rounds to nearest with ties to even and clamps to 0..65535. Clamping first gives the
// same result as rounding first (both bounds are whole numbers) and keeps the value
// below 2^23, where adding and removing 2^23 leaves exactly the rounded integer under
// the default rounding mode. Unlike nearbyint this stays a plain add on SSE2, so the
// loops that call it vectorise.
inline uint16_t roundToSample(float value) {
    constexpr float kMagic = 8388608.0f;  // 2^23: one unit in the last place is 1.0 above it
    float clamped = std::min(std::max(value, 0.0f), 65535.0f);
    float rounded = (clamped + kMagic) - kMagic;
    return static_cast<uint16_t>(static_cast<int>(rounded));
}

// One 16-bit sample as the ASIC sends it: low byte first.
inline uint16_t loadSample(const uint8_t* bytes) {
    return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
}

}  // namespace lumivex::detail
