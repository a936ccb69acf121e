// AFE calibration: finds the offset and gain codes of the analog front end so that the
// sensor's optical black lands on a small fixed level and the lamp through the open film
// gate lands high on the 16-bit scale without clipping. Everything here runs with the
// carriage parked at home, from short stationary strips of one line read again and again.
//
// Also here: the stationary strip read and the two strip statistics, which the shading
// calibration reuses.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "asic/afe_frontend.h"
#include "asic/gl128.h"

namespace lumivex {

namespace afe {
// A narrow AFE strip is 512 sensor pixels, a wide one 10378; three 16-bit channels each.
constexpr int kNarrowPixels = 512;
constexpr int kWidePixels = 10378;
constexpr std::size_t kNarrowBytes = kNarrowPixels * 6;  // 3072
constexpr std::size_t kWideBytes = kWidePixels * 6;      // 62268
// Strip timing (register 0x2B) that goes with the narrow and the wide line period.
constexpr int kNarrowTiming = 2;
constexpr int kWideTiming = 23;
// Every strip read waits this long for its data.
constexpr double kStripTimeLimit = 5.0;
// The optical black target of the pre-search at unity gain, and of the final search.
constexpr double kPreBlackTarget = 48.0;
constexpr double kBlackTarget = 1280.0;
// Offsets the first and the final search fall back on for a channel whose black level
// does not respond to the offset.
constexpr std::array<int, 3> kPreFallbackOffsets = {-95, -82, -81};
constexpr std::array<int, 3> kFinalFallbackOffsets = {15, 23, 19};
// Where the lamp through the open gate should land, per channel, in 16-bit units.
constexpr std::array<double, 3> kWhiteTargets = {50518.0, 55518.0, 56428.0};
// A channel whose black moves by fewer units per offset code than this did not respond.
constexpr double kMinOffsetSlope = 4.0;
}  // namespace afe

// The AFE's 9-bit sign-and-magnitude form of a signed offset code: v >= 0 is stored as v,
// v < 0 as |v| + 256. Codes outside -255..255 are clamped first.
int encodeOffset(int code);
// The signed code an encoded offset stands for (bit 8 is the sign).
int decodeOffset(int encoded);
std::array<int, 3> encodeOffsets(const std::array<int, 3>& codes);

// The line periods of the narrow and the wide strip at a resolution: the pixel count
// divided by 4 (below 3600 dpi) or 2, plus 10851, truncated. `resolution` is taken as it
// is; callers raise it to the model's minimum ASIC resolution first.
struct AfeStripPeriods {
    int narrow = 0;
    int wide = 0;
    bool operator==(const AfeStripPeriods&) const = default;
};
AfeStripPeriods afeStripPeriods(int resolution);

// One stationary AFE strip of exactly `byteCount` bytes. A strip that delivers no data
// within `timeLimit` is started once more (with a warning); the second time the data-ready
// error propagates.
std::vector<uint8_t> acquireStrip(Gl128& asic, std::size_t byteCount, int linePeriod, int timing,
                                  bool useDefaults, double timeLimit);

// Channel means of the sensor's optical black, pixels 2..55 of a strip.
std::array<double, 3> opticalBlackMeans(std::span<const uint8_t> strip);
// Channel means of the first `pixelCount` pixels of a strip, interleaved (pixel after
// pixel) or planar (all of channel 0, then 1, then 2).
std::array<double, 3> stripMeans(std::span<const uint8_t> strip, int pixelCount, bool planar);

// Two-point offset solve: reads the optical black at offsets 128 and 255 with the given
// gains and returns, per channel, the signed offset code that puts it on `blackTarget`;
// a channel that barely responds gets its fallback code.
std::array<int, 3> searchOffsets(Gl128& asic, const std::array<int, 3>& gains, int linePeriod,
                                 int timing, const std::array<int, 3>& fallback,
                                 double blackTarget);

// The gain codes that lift means measured at gain 0 to the targets, clamped to 0..63.
std::array<int, 3> gainCodes(const std::array<double, 3>& means,
                             const std::array<double, 3>& targets);

// The whole AFE calibration for a resolution; leaves the lamp on and the setting it returns
// written into the AFE.
AfeFrontend calibrateAfe(Gl128& asic, int resolution);

// Whether an AFE found at `storedResolution` may serve `wantedResolution` (already raised
// to the minimum ASIC resolution): the strip line periods must be the same.
bool afeReusable(std::optional<int> storedResolution, int wantedResolution);

// "[a, b, c]": how code triples appear in the calibration's log lines.
std::string listText(const std::array<int, 3>& values);

}  // namespace lumivex
