// Per-sample arithmetic shared by the pipeline steps: turning a single-precision result
// back into a 16-bit sample (roundToSample, shared with base), and reading the ASIC's
// little-endian sample bytes.
#pragma once

#include <cstdint>

#include "base/sample_rounding.h"

namespace lumivex::detail {

// One 16-bit sample as the ASIC sends it: low byte first.
inline uint16_t loadSample(const uint8_t* bytes) {
    return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
}

}  // namespace lumivex::detail
