// Internals the parts of the virtual scanner share: the device's request, register and
// status encodings, the time and placement of an acquisition, and small helpers. Only the
// virtual scanner's own sources include this file.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/log.h"
#include "virtual/virtual_physics.h"
#include "virtual/virtual_scanner.h"

namespace lumivex {
namespace virtual_device {

using P = VirtualPhysics;

// Descriptions of libusb errors, as the hardware transport reports them.
inline constexpr const char* kNoDevice = "No such device (it may have been disconnected)";
inline constexpr const char* kPipeError = "Pipe error";
inline constexpr const char* kTimedOut = "Operation timed out";
// What opening a scanner that is not on the bus says.
inline constexpr const char* kNotFoundMessage =
    "No Plustek scanner found. Connect the scanner with USB and switch it on.";

inline constexpr uint8_t kTypeOut = 0x40;
inline constexpr uint8_t kTypeIn = 0xC0;
inline constexpr uint8_t kRequestBuffer = 0x04;
inline constexpr uint8_t kRequestRegister = 0x0C;
inline constexpr uint8_t kLinkStatusOK = 0x55;

// Registers with side effects.
inline constexpr int kRegControl = 0x01;  // bit 0x01 scan enable, bit 0x20 DVDSET
inline constexpr int kRegMotor = 0x02;    // bit 0x10 motor power, bit 0x20 AGOHOME
inline constexpr int kRegLamp = 0x03;     // bit 0x10 lamp
inline constexpr int kRegStart = 0x0F;
inline constexpr int kRegAfeAddress = 0x51;
inline constexpr int kRegAfeHigh = 0x5D;
inline constexpr int kRegAfeLow = 0x5E;
inline constexpr int kRegStripSetup = 0xA7;  // bit 0x01: strip line counting (whole lines)
inline constexpr int kRegStatus = 0x101;

inline constexpr uint8_t kScanEnable = 0x01;
inline constexpr uint8_t kShadingOn = 0x20;
inline constexpr uint8_t kMotorPower = 0x10;
inline constexpr uint8_t kAutoGoHome = 0x20;
inline constexpr uint8_t kLampBit = 0x10;

inline constexpr uint8_t kStatusMotorRunning = 0x01;
inline constexpr uint8_t kStatusLamp = 0x04;
inline constexpr uint8_t kStatusHome = 0x08;
inline constexpr uint8_t kStatusFeedFinished = 0x20;
inline constexpr uint8_t kStatusNoData = 0x40;
inline constexpr uint8_t kProbeFeedEnded = 4;
inline constexpr int kProbeMotion = 0x21;

inline constexpr std::size_t kPageBytes = 4096;
// Lines are rendered ahead in batches of about this size (at most kMaxBatchLines lines).
inline constexpr std::size_t kBatchBytes = std::size_t{4} << 20;
inline constexpr int kMaxBatchLines = 64;

inline bool scopeMatches(FaultScope scope, bool imagePass) {
    switch (scope) {
        case FaultScope::all:
            return true;
        case FaultScope::imagePasses:
            return imagePass;
        case FaultScope::strips:
            return !imagePass;
    }
    return false;
}

inline std::string controlFailure(const ControlSetup& s, const char* reason) {
    return formatText(
        "USB control transfer failed (type=0x%02x req=0x%02x val=0x%04x idx=0x%04x): %s",
        s.requestType, s.request, s.value, s.index, reason);
}

inline uint32_t littleEndian32(std::span<const uint8_t> bytes, std::size_t at) {
    return static_cast<uint32_t>(bytes[at]) | static_cast<uint32_t>(bytes[at + 1]) << 8 |
           static_cast<uint32_t>(bytes[at + 2]) << 16 | static_cast<uint32_t>(bytes[at + 3]) << 24;
}

}  // namespace virtual_device

struct VirtualScanner::Acquisition {
    std::unique_ptr<VirtualLineRenderer> renderer;
    bool imagePass = false;
    bool motorised = false;
    bool producesData = false;
    bool running = true;
    double start = 0;
    double lineTime = 1;
    int lines = 0;
    double startSteps = 0;
    double stepsPerLine = 0;
    std::size_t lineBytes = 0;
    std::size_t consumed = 0;
    std::vector<uint16_t> batch;  // rendered lines, in the byte order of the stream
    int batchFirst = 0;
    int batchLines = 0;

    double endTime() const { return start + lines * lineTime; }
    // Lines completely read out by time t.
    int completedAt(double t) const {
        if (t <= start) {
            return 0;
        }
        double done = std::floor((t - start) / lineTime + 1e-9);
        return static_cast<int>(std::min(done, static_cast<double>(lines)));
    }
    std::size_t availableAt(double t) const {
        if (!producesData) {
            return 0;
        }
        std::size_t produced = static_cast<std::size_t>(completedAt(t)) * lineBytes;
        return produced > consumed ? produced - consumed : 0;
    }
    std::size_t remaining() const {
        std::size_t total = producesData ? static_cast<std::size_t>(lines) * lineBytes : 0;
        return total > consumed ? total - consumed : 0;
    }
    double positionAt(double t) const {
        double travelled =
            std::clamp((t - start) / lineTime, 0.0, static_cast<double>(lines)) * stepsPerLine;
        return std::clamp(startSteps + travelled, 0.0, virtual_device::P::kTravelLimitSteps);
    }
};

}  // namespace lumivex
