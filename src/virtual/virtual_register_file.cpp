// The virtual scanner's register file and AHB memory: register reads and the side
// effects of register writes, and the 4 KiB pages the bulk-out pipe fills.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "base/log.h"
#include "base/scanner_error.h"
#include "virtual/virtual_scanner.h"
#include "virtual/virtual_scanner_internals.h"

namespace lumivex {

using namespace virtual_device;

// --- Registers --------------------------------------------------------------------------------

uint32_t VirtualScanner::registerWord(int first, int bytes) const {
    // The lowest register number holds the most significant byte: 0x3D to 0x3F holding 00, 33 and
    // 48 (hex) give 0x3348, a feed of 13128 steps. There is no range check, so first + bytes must
    // stay within the 0x200 registers.
    uint32_t value = 0;
    for (int k = 0; k < bytes; ++k) {
        value = value << 8 | registers_[static_cast<std::size_t>(first + k)];
    }
    return value;
}

int VirtualScanner::readRegisterLocked(int reg) {
    // Status is worked out from motion, lamp and data at this moment, not read from the array.
    // Ended motions must already be settled by advanceTo, as registerValue does, or the motor
    // would still show as running.
    if (reg == kRegStatus) {
        return statusAt(clock_->now());
    }
    return registers_[static_cast<std::size_t>(reg & 0x1FF)];
}

void VirtualScanner::writeRegisterLocked(int reg, uint8_t value) {
    const double now = clock_->now();
    const auto index = static_cast<std::size_t>(reg & 0x1FF);
    switch (reg) {
        case kRegControl: {
            uint8_t old = registers_[index];
            registers_[index] = value;
            // Only the change from set to clear stops the acquisition; writing other bits while
            // scan enable keeps its value leaves it running.
            if ((old & kScanEnable) != 0 && (value & kScanEnable) == 0) {
                stopAcquisition(now, true);
            }
            return;
        }
        case kRegMotor: {
            uint8_t old = registers_[index];
            registers_[index] = value;
            // Losing motor power ends a feed where it stands. A motorised acquisition stops
            // without the return home, while one that runs with the carriage at rest goes on.
            if ((old & kMotorPower) != 0 && (value & kMotorPower) == 0) {
                stopFeed(now);
                if (acquisition_ && acquisition_->motorised) {
                    stopAcquisition(now, false);
                }
            }
            return;
        }
        case kRegLamp: {
            bool on = (value & kLampBit) != 0;
            // Under the fault an "off" is dropped once the lamp is lit, but the register below
            // still stores the value and reads back as commanded.
            if (on || !(options_.faults.lampStaysBright && lamp_)) {
                lamp_ = on;
            }
            registers_[index] = value;
            return;
        }
        case kRegStart:
            registers_[index] = value;
            if ((value & 0x01) != 0) {
                start(now);
            } else {
                stopFeed(now);
                stopAcquisition(now, true);
            }
            return;
        case kRegAfeLow:
            // Writing the low byte is what commits the AFE word, so the address and the high byte
            // must be written before it. High 0x01 and low 0x0A store 0x010A.
            registers_[index] = value;
            afe_[registers_[kRegAfeAddress] & 0x3F] =
                static_cast<uint16_t>(registers_[kRegAfeHigh] << 8 | value);
            return;
        case kRegStatus:
            return;  // read only
        default:
            registers_[index] = value;
    }
}

// --- AHB memory -------------------------------------------------------------------------------

uint16_t VirtualScanner::memoryWord(uint32_t address) const {
    // Looking up each byte on its own lets a word straddle two pages, and a page nobody wrote
    // reads as zero. Words are little-endian, unlike the register values.
    auto byteAt = [&](uint32_t a) -> uint8_t {
        auto it = pages_.find(a / kPageBytes);
        return it == pages_.end() ? 0 : it->second[a % kPageBytes];
    };
    return static_cast<uint16_t>(byteAt(address) | byteAt(address + 1) << 8);
}

void VirtualScanner::writeMemory(uint32_t address, std::span<const uint8_t> data) {
    std::size_t done = 0;
    while (done < data.size()) {
        uint32_t a = address + static_cast<uint32_t>(done);
        auto& page = pages_[a / kPageBytes];
        // An empty vector marks a page that operator[] has just created. Giving it full size at
        // once keeps the rule the readers index by: a page in the map holds kPageBytes bytes.
        if (page.empty()) {
            page.assign(kPageBytes, 0);
        }
        std::size_t offset = a % kPageBytes;
        // Each turn copies up to the next page border. With 4 KiB pages, 6000 bytes written at
        // 0x10000F00 go in pieces of 256, 4096 and 1648.
        std::size_t take = std::min(kPageBytes - offset, data.size() - done);
        std::memcpy(page.data() + offset, data.data() + done, take);
        done += take;
    }
}

std::vector<uint8_t> VirtualScanner::memory(uint32_t address, std::size_t length) const {
    std::vector<uint8_t> out(length, 0);
    std::size_t done = 0;
    while (done < length) {
        uint32_t a = address + static_cast<uint32_t>(done);
        std::size_t offset = a % kPageBytes;
        std::size_t take = std::min(kPageBytes - offset, length - done);
        auto it = pages_.find(a / kPageBytes);
        // A page never written is skipped and keeps the zeros of `out`; using find means that
        // reading creates no pages.
        if (it != pages_.end()) {
            std::memcpy(out.data() + done, it->second.data() + offset, take);
        }
        done += take;
    }
    return out;
}

}  // namespace lumivex
