// ScriptedAsic: a register-level stand-in for the GL128 behind the USB transport, for
// driver tests. It answers register reads from a map (writes update the map), answers
// the status register 0x101 and the motion probe from functions the test scripts over a
// virtual clock, decodes every register write, 0x8C clock write, AHB block and bulk-read
// announcement, and can feed bulk reads lazily from a generator so that a full 7200-dpi
// pass does not have to exist twice in memory.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/driver_clock.h"
#include "support/recording_transport.h"

namespace lumivex::testing {

struct RegWrite {
    int reg;
    int value;
    double time;
    bool operator==(const RegWrite& o) const { return reg == o.reg && value == o.value; }
};

struct AhbBlock {
    uint32_t address;
    std::vector<uint8_t> bytes;
};

struct Announcement {
    uint32_t bytes;
    uint16_t index;
};

class ScriptedAsic : public RecordingTransport {
  public:
    explicit ScriptedAsic(VirtualClock& clock) : clock_(clock) {
        onControlIn = [this](const ControlSetup& setup, std::size_t length) {
            return answerIn(setup, length);
        };
    }

    // OUT requests are decoded once they succeed; a test can still make them fail
    // through onControlOut.
    std::vector<uint8_t> controlTransfer(const ControlSetup& setup,
                                         std::span<const uint8_t> outData,
                                         std::size_t inLength) override {
        auto reply = RecordingTransport::controlTransfer(setup, outData, inLength);
        if (!setup.isIn()) {
            decodeOut(setup, outData);
        }
        return reply;
    }

    // --- What the device answers --------------------------------------------------------
    std::map<int, int> registers;
    // Registers that read back a fixed value whatever was written (a bit the ASIC holds).
    std::map<int, int> forcedReads;
    // Status register 0x101; default: carriage idle at home with data ready.
    std::function<int()> status = [] { return 0x08; };
    // Motion probe (REQUEST_REGISTER 0x21); nullopt answers no byte at all.
    std::function<std::optional<int>()> probe = [] { return std::optional<int>(0); };
    // When set, status reads fail with a bad link status.
    bool failStatusReads = false;
    // Lazily generated bulk-in data: fills the span (or part of it), returns the count.
    std::function<std::size_t(std::span<uint8_t>)> bulkSource;

    // Status by time: each entry (t, value) holds from clock time t on.
    void scriptStatus(std::vector<std::pair<double, int>> steps) {
        status = [this, steps = std::move(steps)] {
            int value = steps.empty() ? 0 : steps.front().second;
            for (const auto& [t, v] : steps) {
                if (clock_.now() >= t) {
                    value = v;
                }
            }
            return value;
        };
    }

    // A carriage that runs for `runSeconds` after every START and then reports its feed
    // finished away from home; before the first START it sits idle at home.
    void simulateFeeds(double runSeconds) {
        status = [this, runSeconds] {
            if (!lastStartTime) {
                return 0x08;
            }
            return clock_.now() < *lastStartTime + runSeconds ? 0x01 : 0x20;
        };
    }

    // --- What the driver sent -------------------------------------------------------------
    std::vector<RegWrite> writes;                  // every register write, in order
    std::vector<std::pair<int, int>> clockWrites;  // write0x8c (index, value)
    std::vector<AhbBlock> ahbBlocks;
    std::vector<Announcement> announcements;
    std::vector<std::pair<std::size_t, std::size_t>> bulkReads;  // (asked, returned)
    // The same in one readable sequence: "W 01=22", "8C 10=0E", "AHB 10000000 512",
    // "ANN 08 12000".
    std::vector<std::string> events;
    std::optional<double> lastStartTime;
    int statusReads = 0;
    int probeReads = 0;

    std::vector<int> valuesWrittenTo(int reg) const {
        std::vector<int> out;
        for (const auto& w : writes) {
            if (w.reg == reg) {
                out.push_back(w.value);
            }
        }
        return out;
    }
    // The value of a multi-byte register group as last written (most significant first).
    int64_t lastMultiByte(int firstReg, int bytes) const {
        int64_t value = 0;
        for (int i = 0; i < bytes; ++i) {
            auto v = valuesWrittenTo(firstReg + i);
            value = (value << 8) | (v.empty() ? 0 : v.back());
        }
        return value;
    }
    std::size_t controlOutCount() const { return ofKind(Transfer::Kind::controlOut).size(); }
    void clearRecords() {
        writes.clear();
        clockWrites.clear();
        ahbBlocks.clear();
        announcements.clear();
        events.clear();
        bulkReads.clear();
        transfers.clear();
        statusReads = 0;
        probeReads = 0;
    }

    std::size_t bulkRead(std::span<uint8_t> buffer, double timeoutSeconds) override {
        if (!bulkSource) {
            std::size_t n = RecordingTransport::bulkRead(buffer, timeoutSeconds);
            bulkReads.emplace_back(buffer.size(), n);
            return n;
        }
        std::size_t n = bulkSource(buffer);
        bulkReads.emplace_back(buffer.size(), n);
        return n;
    }

    std::size_t bulkWrite(std::span<const uint8_t> data) override {
        if (!ahbBlocks.empty() && ahbPending_ > 0) {
            auto& block = ahbBlocks.back().bytes;
            block.insert(block.end(), data.begin(), data.end());
            ahbPending_ -= std::min(ahbPending_, data.size());
        }
        return RecordingTransport::bulkWrite(data);
    }

    static std::string hex(const char* prefix, int value, int digits) {
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, "%s%0*X", prefix, digits,
                      static_cast<unsigned>(value));
        return buffer;
    }

  private:
    std::vector<uint8_t> answerIn(const ControlSetup& setup, std::size_t length) {
        if (setup.request == 0x0C && setup.value == 0x8E) {
            ++probeReads;
            auto answer = probe();
            if (!answer) {
                return {};
            }
            return {static_cast<uint8_t>(*answer)};
        }
        if (setup.request == 0x04 && (setup.value == 0x8E || setup.value == 0x18E) && length == 2) {
            int reg = (setup.index >> 8) | (setup.value == 0x18E ? 0x100 : 0);
            if (reg == 0x101) {
                ++statusReads;
                if (failStatusReads) {
                    return {0x00, 0x00};
                }
                return {static_cast<uint8_t>(status()), 0x55};
            }
            if (auto forced = forcedReads.find(reg); forced != forcedReads.end()) {
                return {static_cast<uint8_t>(forced->second), 0x55};
            }
            auto it = registers.find(reg);
            return {static_cast<uint8_t>(it == registers.end() ? 0 : it->second), 0x55};
        }
        return std::vector<uint8_t>(length, 0);
    }

    void decodeOut(const ControlSetup& setup, std::span<const uint8_t> data) {
        if (setup.request == 0x0C && setup.value == 0x8C) {
            clockWrites.emplace_back(setup.index, data.empty() ? -1 : data[0]);
            events.push_back(hex("8C ", setup.index, 2) + hex("=", data.empty() ? 0 : data[0], 2));
            return;
        }
        if (setup.request != 0x04) {
            return;
        }
        if (setup.value == 0x83 || setup.value == 0x183) {
            int bank = setup.value == 0x183 ? 0x100 : 0;
            for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
                int reg = bank | data[i];
                registers[reg] = data[i + 1];
                writes.push_back({reg, data[i + 1], clock_.now()});
                events.push_back(hex("W ", reg, reg >= 0x100 ? 3 : 2) + hex("=", data[i + 1], 2));
                if (reg == 0x0F && data[i + 1] == 0x01) {
                    lastStartTime = clock_.now();
                }
            }
            return;
        }
        if (setup.value == 0x82 && data.size() == 8) {
            auto word = [&](std::size_t at) {
                return static_cast<uint32_t>(data[at]) | static_cast<uint32_t>(data[at + 1]) << 8 |
                       static_cast<uint32_t>(data[at + 2]) << 16 |
                       static_cast<uint32_t>(data[at + 3]) << 24;
            };
            if (setup.index == 0x01) {
                ahbBlocks.push_back({word(0), {}});
                ahbPending_ = word(4);
                events.push_back(hex("AHB ", static_cast<int>(word(0)), 8) + " " +
                                 std::to_string(word(4)));
            } else {
                announcements.push_back({word(4), static_cast<uint16_t>(setup.index)});
                events.push_back(hex("ANN ", setup.index, 2) + " " + std::to_string(word(4)));
            }
        }
    }

    VirtualClock& clock_;
    std::size_t ahbPending_ = 0;
};

}  // namespace lumivex::testing
