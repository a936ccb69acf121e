// AFE calibration: stationary strips, their statistics and the offset and gain solve.
#include "calibration/afe_calibration.h"

#include <algorithm>
#include <cmath>

#include "base/log.h"
#include "base/scanner_error.h"

namespace lumivex {
namespace {

// The line period of an AFE strip follows the same rule as an image pass: the pixels
// clocked out per line at the sensor's divisor plus the fixed overhead of a line.
int stripLinePeriod(int pixelCount, int divisor) {
    return static_cast<int>(static_cast<double>(pixelCount) / divisor + 10851.0);
}

uint16_t sampleAt(std::span<const uint8_t> bytes, std::size_t offset) {
    return static_cast<uint16_t>(bytes[offset] | (bytes[offset + 1] << 8));
}

}  // namespace

int encodeOffset(int code) {
    code = std::clamp(code, -255, 255);
    return code >= 0 ? code : -code + 256;
}

int decodeOffset(int encoded) {
    return (encoded & 0x100) != 0 ? -(encoded & 0xFF) : (encoded & 0xFF);
}

std::array<int, 3> encodeOffsets(const std::array<int, 3>& codes) {
    return {encodeOffset(codes[0]), encodeOffset(codes[1]), encodeOffset(codes[2])};
}

AfeStripPeriods afeStripPeriods(int resolution) {
    const int divisor = resolution >= 3600 ? 2 : 4;
    return {stripLinePeriod(afe::kNarrowPixels, divisor),
            stripLinePeriod(afe::kWidePixels, divisor)};
}

std::string listText(const std::array<int, 3>& values) {
    return concatText("[", values[0], ", ", values[1], ", ", values[2], "]");
}

std::vector<uint8_t> acquireStrip(Gl128& asic, std::size_t byteCount, int linePeriod, int timing,
                                  bool useDefaults, double timeLimit) {
    if (!asic.initialized()) {
        asic.initialise();
    }
    asic.ensureEngineIdle("AFE strip");
    asic.configureAfeStrip(byteCount > afe::kWideBytes - 1, linePeriod, timing, useDefaults);

    // A stationary strip now and then never signals data ready; a second START usually
    // brings it. Only that timeout is retried: anything else means the device is gone
    // or answering nonsense.
    for (int start = 1;; ++start) {
        asic.startStationaryStrip();
        try {
            asic.waitDataReady("AFE strip", false, timeLimit);
            break;
        } catch (const ScannerError& e) {
            if (e.kind() != ScannerError::Kind::scan) {
                throw;
            }
            asic.ensureEngineIdle("AFE strip fail");
            if (start == 2) {
                throw;
            }
            logWarning("GL128 AFE strip START retry after: ", e.describe());
            asic.ensureEngineIdle("AFE strip retry");
        }
    }

    std::vector<uint8_t> data = asic.readStrip(byteCount);
    asic.stopStrip();
    return data;
}

std::array<double, 3> opticalBlackMeans(std::span<const uint8_t> strip) {
    // Pixels 0 and 1 carry the sensor's start-of-line transient; 2..55 are masked pixels
    // that see no light, well inside the masked region.
    constexpr std::size_t kFirst = 2;
    constexpr std::size_t kCount = 54;
    if (strip.size() < (kFirst + kCount) * 6) {
        throw ScannerError::calibration("strip too short for optical black");
    }
    std::array<uint64_t, 3> sums{};
    for (std::size_t p = kFirst; p < kFirst + kCount; ++p) {
        for (std::size_t c = 0; c < 3; ++c) {
            sums[c] += sampleAt(strip, 6 * p + 2 * c);
        }
    }
    return {static_cast<double>(sums[0]) / kCount, static_cast<double>(sums[1]) / kCount,
            static_cast<double>(sums[2]) / kCount};
}

std::array<double, 3> stripMeans(std::span<const uint8_t> strip, int pixelCount, bool planar) {
    const std::size_t n = static_cast<std::size_t>(std::max(pixelCount, 0));
    if (n == 0 || strip.size() < n * 6) {
        throw ScannerError::calibration("strip too short");
    }
    std::array<uint64_t, 3> sums{};
    for (std::size_t c = 0; c < 3; ++c) {
        for (std::size_t k = 0; k < n; ++k) {
            sums[c] += sampleAt(strip, planar ? 2 * (c * n + k) : 6 * k + 2 * c);
        }
    }
    const double count = static_cast<double>(n);
    return {sums[0] / count, sums[1] / count, sums[2] / count};
}

std::array<int, 3> searchOffsets(Gl128& asic, const std::array<int, 3>& gains, int linePeriod,
                                 int timing, const std::array<int, 3>& fallback,
                                 double blackTarget) {
    // 128 and 255 are both valid positive codes in the register form, so they are
    // written as they are.
    auto blackAt = [&](int offset) {
        asic.writeAfe({{offset, offset, offset}, gains});
        auto strip =
            acquireStrip(asic, afe::kNarrowBytes, linePeriod, timing, false, afe::kStripTimeLimit);
        return opticalBlackMeans(strip);
    };
    const std::array<double, 3> b128 = blackAt(128);
    const std::array<double, 3> b255 = blackAt(255);

    std::array<int, 3> codes{};
    bool usedFallback = false;
    for (std::size_t c = 0; c < 3; ++c) {
        const double slope = (b255[c] - b128[c]) / 127.0;
        if (!(slope >= afe::kMinOffsetSlope)) {  // also catches NaN
            codes[c] = fallback[c];
            usedFallback = true;
            continue;
        }
        const double code = std::nearbyint((blackTarget - b128[c]) / slope + 128.0);
        codes[c] = static_cast<int>(std::clamp(code, -255.0, 255.0));
    }
    if (usedFallback) {
        logWarning("GL128 AFE: optical black barely moved; using SilverFast's codes ",
                   listText(fallback), " on those channels");
    }
    return codes;
}

std::array<int, 3> gainCodes(const std::array<double, 3>& means,
                             const std::array<double, 3>& targets) {
    // A code g multiplies by 75.6 / (75.6 - g); solving mean * that = target for g.
    std::array<int, 3> codes{};
    for (std::size_t c = 0; c < 3; ++c) {
        const double g = std::floor(75.6 - means[c] * 75.6 / targets[c]);
        codes[c] = std::isnan(g) ? 0 : static_cast<int>(std::clamp(g, 0.0, 63.0));
    }
    return codes;
}

AfeFrontend calibrateAfe(Gl128& asic, int resolution) {
    if (!asic.initialized()) {
        asic.initialise();
    }
    asic.reinitialiseAfterImagePass();

    const int r = std::max(asic.model().minAsicDpi, resolution);
    const AfeStripPeriods periods = afeStripPeriods(r);
    asic.usbPlanarRGB = false;

    // Lamp on; it needs a moment before the wide strip reads it.
    asic.lampOn();
    asic.clock().sleep(0.3);

    // The first strip after the lamp and AFE change settles the sensor; it is not used.
    asic.writeAfe({{128, 128, 128}, {0, 0, 0}});
    acquireStrip(asic, afe::kNarrowBytes, periods.narrow, afe::kNarrowTiming, false,
                 afe::kStripTimeLimit);

    // Black near zero at unity gain, so that the wide strip measures the lamp alone.
    const std::array<int, 3> pre =
        searchOffsets(asic, {0, 0, 0}, periods.narrow, afe::kNarrowTiming, afe::kPreFallbackOffsets,
                      afe::kPreBlackTarget);
    asic.writeAfe({encodeOffsets(pre), {0, 0, 0}});

    auto wideStrip = acquireStrip(asic, afe::kWideBytes, periods.wide, afe::kWideTiming, false,
                                  afe::kStripTimeLimit);
    const std::array<double, 3> wide = stripMeans(wideStrip, afe::kWidePixels, false);
    const std::array<int, 3> gains = gainCodes(wide, afe::kWhiteTargets);

    // The gain also amplifies the offset, so the black is searched again at these gains,
    // clocked like the wide strip the image will be.
    const std::array<int, 3> off = searchOffsets(asic, gains, periods.wide, afe::kWideTiming,
                                                 afe::kFinalFallbackOffsets, afe::kBlackTarget);
    const AfeFrontend result{encodeOffsets(off), gains};
    asic.writeAfe(result);
    logInfo(
        "GL128 AFE colour dpi=", r, " pre_offsets=", listText(pre), " wide_means=",
        listText({static_cast<int>(wide[0]), static_cast<int>(wide[1]), static_cast<int>(wide[2])}),
        " gains=", listText(gains), " offsets=", listText(off));
    return result;
}

bool afeReusable(std::optional<int> storedResolution, int wantedResolution) {
    if (!storedResolution) {
        return false;
    }
    return afeStripPeriods(*storedResolution) == afeStripPeriods(wantedResolution);
}

}  // namespace lumivex
