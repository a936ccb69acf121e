// StripBench: a register-level GL128 stand-in (the driver tests' ScriptedAsic) that also
// delivers calibration strips. AFE strips come from a small linear front-end model: per
// channel a dark level, the units one offset code adds, the light of the lamp, and the
// gain 75.6 / (75.6 − g), clipped to 16 bits; pixels below kMaskedPixels are masked and see
// no light. Shading strips (any other size) come from functions the test supplies: the
// dark one when the motor is not armed, the white one when it is (register 0x02 = 0x30).
// With it the calibration's decisions can be driven into every branch exactly.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <span>

#include "asic/scripted_asic.h"

namespace lumivex::testing {

class StripBench : public ScriptedAsic {
  public:
    static constexpr int kMaskedPixels = 130;

    // Front-end model of the AFE strips.
    std::array<double, 3> darkLevel{808.0, 704.0, 696.0};
    std::array<double, 3> unitsPerOffsetCode{8.0, 8.0, 8.0};
    std::array<double, 3> lampLevel{36500.0, 38500.0, 39500.0};
    // The lamp ignores register 0x03 and stays lit.
    bool lampStaysBright = false;

    // Shading strips: value of (strip number from 0, pixel, channel); every line the same.
    std::function<int(int strip, int pixel, int channel)> darkStrip = [](int, int, int) {
        return 600;
    };
    std::function<int(int strip, int pixel, int channel)> whiteStrip = [](int, int, int) {
        return 40000;
    };
    int darkStrips = 0;
    int whiteStrips = 0;
    int afeStrips = 0;

    explicit StripBench(VirtualClock& clock) : ScriptedAsic(clock) {
        bulkSource = [this](std::span<uint8_t> out) { return deliver(out); };
    }

    bool lampLit() const {
        auto it = registers.find(0x03);
        return lampStaysBright || (it != registers.end() && (it->second & 0x10) != 0);
    }
    // The AFE register file as written through the window 0x51 / 0x5D / 0x5E.
    std::array<int, 8> afe() const {
        std::array<int, 8> regs{};
        int address = 0;
        int high = 0;
        for (const auto& w : writes) {
            if (w.reg == 0x51) {
                address = w.value;
            } else if (w.reg == 0x5D) {
                high = w.value;
            } else if (w.reg == 0x5E && address >= 0 && address < 8) {
                regs[static_cast<std::size_t>(address)] = high << 8 | w.value;
            }
        }
        return regs;
    }
    // What the model delivers for a pixel of an AFE strip with the current AFE setting.
    int afeSample(int pixel, int channel) const {
        const auto regs = afe();
        const std::size_t c = static_cast<std::size_t>(channel);
        const int encoded = regs[5 + c];
        const int code = (encoded & 0x100) != 0 ? -(encoded & 0xFF) : (encoded & 0xFF);
        const double gain = 75.6 / (75.6 - regs[2 + c]);
        double signal = darkLevel[c] + unitsPerOffsetCode[c] * code;
        if (pixel >= kMaskedPixels && lampLit()) {
            signal += lampLevel[c];
        }
        return static_cast<int>(std::clamp(std::round(signal * gain), 0.0, 65535.0));
    }

  private:
    std::size_t deliver(std::span<uint8_t> out) {
        if (announcements.size() != seenAnnouncements_) {
            seenAnnouncements_ = announcements.size();
            beginStrip(announcements.back().bytes);
        }
        std::size_t n = 0;
        for (; n + 1 < out.size() && position_ + 1 < strip_.size(); n += 2, position_ += 2) {
            out[n] = strip_[position_];
            out[n + 1] = strip_[position_ + 1];
        }
        return n;
    }

    void beginStrip(uint32_t bytes) {
        strip_.assign(bytes, 0);
        position_ = 0;
        const std::size_t pixelsPerLine = bytes == 3072 ? 512 : bytes == 62268 ? 10378 : 0;
        std::function<int(int, int)> sample;
        std::size_t lineLength = pixelsPerLine;
        if (pixelsPerLine != 0) {
            ++afeStrips;
            sample = [this](int p, int c) { return afeSample(p, c); };
        } else {
            // Shading strips are 128 lines.
            lineLength = bytes / 6 / 128;
            auto motor = registers.find(0x02);
            const bool motorised = motor != registers.end() && motor->second == 0x30;
            if (motorised) {
                const int strip = whiteStrips++;
                sample = [this, strip](int p, int c) { return whiteStrip(strip, p, c); };
            } else {
                const int strip = darkStrips++;
                sample = [this, strip](int p, int c) { return darkStrip(strip, p, c); };
            }
        }
        // One line, repeated.
        std::vector<uint8_t> line(lineLength * 6);
        for (std::size_t p = 0; p < lineLength; ++p) {
            for (int c = 0; c < 3; ++c) {
                const int v = std::clamp(sample(static_cast<int>(p), c), 0, 65535);
                line[6 * p + 2 * static_cast<std::size_t>(c)] = static_cast<uint8_t>(v & 0xFF);
                line[6 * p + 2 * static_cast<std::size_t>(c) + 1] = static_cast<uint8_t>(v >> 8);
            }
        }
        for (std::size_t at = 0; at + line.size() <= strip_.size(); at += line.size()) {
            std::copy(line.begin(), line.end(), strip_.begin() + static_cast<std::ptrdiff_t>(at));
        }
    }

    std::size_t seenAnnouncements_ = 0;
    std::vector<uint8_t> strip_;
    std::size_t position_ = 0;
};

}  // namespace lumivex::testing
