// Shading calibration: per sensor pixel the dark level and the gain that flattens the
// lamp's uneven light. A dark strip with the lamp off and a white strip through the clear
// field at home, 128 lines each, become the ASIC's shading table; when the table passes its
// checks the image pass runs with the ASIC's shading correction (DVDSET) on. When the
// strips look sane but the gains do not, the strips are kept for a flat-field correction
// on the host instead; when the strips themselves are implausible the calibration is
// rejected with a reason and the calibration cache retries once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "asic/gl128.h"

namespace lumivex {

// One (channel 0, channel 1, channel 2) value per pixel of a window.
using PixelTriples = std::vector<std::array<int, 3>>;

namespace shading {
constexpr int kStripLines = 128;
// Gain code of unity in the shading table, and the range a white gain is clamped to.
constexpr int kUnityGain = 8192;
constexpr int kMinGain = 2048;
constexpr int kMaxGain = 32768;
// The ASIC reads the table in 512-byte blocks: 126 entries of 4 bytes and two padding
// entries.
constexpr int kEntriesPerBlock = 126;
// Time limits of the shading strips.
constexpr double kStripTimeLimit = 30.0;
constexpr double kHomeTimeLimit = 30.0;
// With the lamp off, a mean above this (of the three channels) means the lamp is still lit.
constexpr double kLampOffLimit = 3000.0;
}  // namespace shading

// The outcome of a check: whether it passed, and why (a reason the user may read).
struct ShadingCheck {
    bool ok = false;
    std::string reason;
};

// The byte size the ASIC expects for a table of `pixels` pixels: 4 bytes per entry, three
// entries per pixel, and two padding entries per full block of 126.
std::size_t shadingTableSize(int pixels);

// The per-pixel average over `lines` lines of a strip, each channel taken to the nearest
// integer. Line j, pixel p, channel c is the 16-bit little-endian sample at byte
// 6·pixels·j + 6·p + 2·c.
PixelTriples columnMeans(std::span<const uint8_t> bytes, int pixels, int lines);
// Per pixel and channel the gain that lifts the white value to full scale:
// 65535 × 8192 / max(white, 1), to the nearest integer, clamped to 2048..32768.
PixelTriples whiteGains(const PixelTriples& white);
// The shading table: per pixel and channel the dark value and the gain as 16-bit
// little-endian words, two padding entries after every 126, zero-filled to `declaredSize`.
std::vector<uint8_t> buildShadingTable(const PixelTriples& dark, const PixelTriples& gains,
                                       std::size_t declaredSize);

// The motorised white strip over the clear field: the carriage moves under the ASIC's own
// control and returns home by itself (AGOHOME). Returns exactly lines × pixels × 6 bytes.
std::vector<uint8_t> acquireShadingWhiteStrip(Gl128& asic, double timeLimit, int resolution,
                                              int pixels, int lines, int firstPixel, int endPixel,
                                              int dpiset);

// One quick brightness reading of the sensor: the mean of the three channel means of a
// narrow AFE strip, read with `afe` written first when there is one.
double measureStripMean(Gl128& asic, const std::optional<AfeFrontend>& afe);
// Fails when the sensor still reads bright after the lamp was switched off twice.
void lampOffDarkCheck(Gl128& asic, const std::optional<AfeFrontend>& afe);

// Plausibility of the dark and white strips over the first `windowPixels` pixels.
ShadingCheck validateShadingStrips(const PixelTriples& dark, const PixelTriples& white,
                                   int windowPixels);
// Whether the dropout pixels (ascending indices) recur with the period of the sensor's
// readout blocks (or half of it), give or take two pixels.
bool periodicDropouts(std::span<const int> indices, int period = shading::kEntriesPerBlock);
// Whether the gains can flatten the white: a median between ×1.02 and ×3 and few clamped.
ShadingCheck checkShadingGains(const PixelTriples& gains);

// Which correction the pass gets: the ASIC's shading table (DVDSET), the host's flat-field
// from the strips (they are sound, but the ASIC cannot apply their gains), or none (the
// strips themselves are implausible; the calibration is to be retried).
enum class ShadingVerdict { asicShading, hostFlatField, rejected };

struct ShadingResult {
    ShadingVerdict verdict = ShadingVerdict::rejected;
    // "ok …", or why the ASIC's correction was refused (a reason the user may read).
    std::string reason;
    // Per pixel of the window: the dark strip's levels and the white strip's, the latter
    // already dark-corrected by the ASIC.
    PixelTriples dark;
    PixelTriples white;
    // The full table built from them.
    std::vector<uint8_t> table;
};

// The whole shading calibration for the window `firstPixel`..`endPixel` (sensor pixels) at
// `resolution` with `dpiset`, with the AFE setting `afe` (none: as the AFE stands). With the
// verdict asicShading the table is in ASIC memory and `asicShadingReady` is set; otherwise
// the ASIC holds a dark-only table, harmless with DVDSET off.
ShadingResult calibrateShading(Gl128& asic, const std::optional<AfeFrontend>& afe, int resolution,
                               int firstPixel, int endPixel, int dpiset);

}  // namespace lumivex
