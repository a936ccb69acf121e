// AfeFrontend: one complete setting of the analog front end, the offset and gain of each
// of the three colour channels, as the calibration finds it and the driver programs it.
#pragma once

#include <array>

#include "asic/gl128_model.h"

namespace lumivex {

struct AfeFrontend {
    // Offsets already in the AFE's 9-bit sign-and-magnitude register form (0..511).
    std::array<int, 3> offsets{};
    // Gain codes 0..63; a code g multiplies the signal by 75.6 / (75.6 - g).
    std::array<int, 3> gains{};

    bool operator==(const AfeFrontend&) const = default;
};

// The AFE register file entries of a setting: addresses 2, 3, 4 hold the gains of
// channels 0, 1, 2 and addresses 5, 6, 7 their offsets; values are taken as 16 bits.
inline RegisterMap frontendRegisters(const AfeFrontend& afe) {
    RegisterMap regs;
    for (int c = 0; c < 3; ++c) {
        regs[2 + c] = afe.gains[static_cast<std::size_t>(c)] & 0xFFFF;
        regs[5 + c] = afe.offsets[static_cast<std::size_t>(c)] & 0xFFFF;
    }
    return regs;
}

}  // namespace lumivex
