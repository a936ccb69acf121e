// Shading calibration: the dark and white strips, the shading table, its checks and the
// choice between the ASIC's correction and the host's.
#include "calibration/shading_calibration.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <tuple>
#include <utility>

#include "base/log.h"
#include "base/scanner_error.h"
#include "calibration/afe_calibration.h"

namespace lumivex {
namespace {

// The strip programming of both shading strips: the pass's own window and dpiset, so the
// references line up pixel for pixel with the image pass they correct.
StripRequest shadingStripRequest(int pixels, int lines, int resolution, int firstPixel,
                                 int endPixel, int dpiset, bool motorised) {
    StripRequest request;
    request.pixelCount = pixels;
    request.lincnt = lines;
    request.resolution = resolution;
    request.startPixel = firstPixel;
    request.endPixel = endPixel;
    request.dpiset = dpiset;
    request.lookUpDpiset = false;
    request.motorised = motorised;
    return request;
}

// Thresholds of the strip validation, in 16-bit units.
constexpr double kWhiteMeanMin = 20000;
constexpr int kClippedSample = 65000;
constexpr int kClippedSharePercent = 5;
constexpr double kFilmLookOtherChannelsMin = 12000;
constexpr double kFilmLookRatio = 0.55;
constexpr double kChannelWhiteMin = 8000;
constexpr int kDropoutLevel = 4999;
constexpr double kSoftDarkMean = 3000;
constexpr int kMinWindowPixels = 8;
// Thresholds of the gain check.
constexpr double kMedianGainMin = 1.02;
constexpr double kMedianGainMax = 3.0;
constexpr int kClampedSharePercent = 2;

void putLE16(std::vector<uint8_t>& out, int value) {
    out.push_back(static_cast<uint8_t>(value & 0xFF));
    out.push_back(static_cast<uint8_t>((value >> 8) & 0xFF));
}

// Two 16-bit words that the ASIC reads as one shading entry.
void putEntry(std::vector<uint8_t>& out, int dark, int gain) {
    putLE16(out, dark);
    putLE16(out, gain);
}

}  // namespace

std::size_t shadingTableSize(int pixels) {
    const std::size_t entries = 3 * static_cast<std::size_t>(std::max(pixels, 0));
    return 4 * (entries + 2 * (entries / shading::kEntriesPerBlock));
}

PixelTriples columnMeans(std::span<const uint8_t> bytes, int pixels, int lines) {
    if (pixels <= 0 || lines <= 0) {
        return {};
    }
    const std::size_t n = static_cast<std::size_t>(pixels);
    const std::size_t values = 3 * n;
    const std::size_t lineCount = static_cast<std::size_t>(lines);
    if (bytes.size() / (2 * values) < lineCount) {
        throw ScannerError::calibration("shading raw too short");
    }
    // One pass over the strip, line after line; the inner loop is a plain sum of
    // 16-bit words into a row of accumulators, which the compiler vectorises.
    std::vector<uint64_t> sums(values, 0);
    const uint8_t* data = bytes.data();
    for (std::size_t j = 0; j < lineCount; ++j) {
        const uint8_t* line = data + 2 * values * j;
        for (std::size_t i = 0; i < values; ++i) {
            sums[i] += static_cast<uint64_t>(line[2 * i]) | static_cast<uint64_t>(line[2 * i + 1])
                                                                << 8;
        }
    }
    const double scale = 1.0 / static_cast<double>(lines);
    PixelTriples means(n);
    for (std::size_t p = 0; p < n; ++p) {
        for (std::size_t c = 0; c < 3; ++c) {
            means[p][c] =
                static_cast<int>(std::nearbyint(static_cast<double>(sums[3 * p + c]) * scale));
        }
    }
    return means;
}

PixelTriples whiteGains(const PixelTriples& white) {
    PixelTriples gains(white.size());
    for (std::size_t p = 0; p < white.size(); ++p) {
        for (std::size_t c = 0; c < 3; ++c) {
            const double gain =
                std::nearbyint(65535.0 * shading::kUnityGain / std::max(white[p][c], 1));
            gains[p][c] = static_cast<int>(
                std::clamp(gain, double(shading::kMinGain), double(shading::kMaxGain)));
        }
    }
    return gains;
}

std::vector<uint8_t> buildShadingTable(const PixelTriples& dark, const PixelTriples& gains,
                                       std::size_t declaredSize) {
    const std::size_t n = std::min(dark.size(), gains.size());
    std::vector<uint8_t> table;
    table.reserve(std::max(declaredSize, shadingTableSize(static_cast<int>(n))));
    std::size_t w = 0;
    for (std::size_t p = 0; p < n; ++p) {
        for (std::size_t c = 0; c < 3; ++c, ++w) {
            if (w > 0 && w % shading::kEntriesPerBlock == 0) {
                // Each 512-byte block ends with two entries the ASIC skips; they repeat
                // the dark value of the block's last entry with no gain.
                const std::size_t last = w - 1;
                const int previousDark = dark[last / 3][last % 3];
                putEntry(table, previousDark, 0);
                putEntry(table, previousDark, 0);
            }
            putEntry(table, dark[p][c], gains[p][c]);
        }
    }
    if (table.size() < declaredSize) {
        table.resize(declaredSize, 0);
    }
    return table;
}

std::vector<uint8_t> acquireShadingWhiteStrip(Gl128& asic, double timeLimit, int resolution,
                                              int pixels, int lines, int firstPixel, int endPixel,
                                              int dpiset) {
    if (!asic.initialized()) {
        asic.initialise();
    }
    asic.configureStrip(
        shadingStripRequest(pixels, lines, resolution, firstPixel, endPixel, dpiset, true));
    asic.startMotorisedStrip();
    try {
        asic.waitDataReady("Shading strip", true, timeLimit);
    } catch (const ScannerError&) {
        asic.stopStrip();
        asic.motorPowerOff();
        throw;
    }

    const std::size_t byteCount =
        static_cast<std::size_t>(lines) * static_cast<std::size_t>(pixels) * 6;
    std::vector<uint8_t> data = asic.readStrip(byteCount);
    asic.stopStrip();

    try {
        asic.waitHome(shading::kHomeTimeLimit);
    } catch (const ScannerError& e) {
        if (e.kind() != ScannerError::Kind::motorTimeout) {
            throw;
        }
        asic.motorPowerOff();
        throw ScannerError::scan(
            "Shading white strip: the carriage did not return home. Power-cycle the scanner, "
            "then retry.");
    }
    logInfo("GL128 shading white strip parked at home after AGOHOME");
    asic.motorPowerOff();
    return data;
}

double measureStripMean(Gl128& asic, const std::optional<AfeFrontend>& afe) {
    if (afe) {
        asic.writeAfe(*afe);
    }
    // With defaults the strip programming uses its own narrow line period and timing.
    const AfeStripPeriods periods = afeStripPeriods(asic.model().minAsicDpi);
    auto strip = acquireStrip(asic, afe::kNarrowBytes, periods.narrow, afe::kNarrowTiming, true,
                              afe::kStripTimeLimit);
    const auto means = stripMeans(strip, afe::kNarrowPixels, asic.usbPlanarRGB);
    return (means[0] + means[1] + means[2]) / 3.0;
}

void lampOffDarkCheck(Gl128& asic, const std::optional<AfeFrontend>& afe) {
    double mean = measureStripMean(asic, afe);
    if (mean <= shading::kLampOffLimit) {
        return;
    }
    // The lamp sometimes ignores the first switch-off after a long exposure; ask again.
    asic.lampOff();
    asic.clock().sleep(0.5);
    asic.logLampState();
    mean = measureStripMean(asic, afe);
    if (mean <= shading::kLampOffLimit) {
        return;
    }
    throw ScannerError::scan(
        formatText("Calibration failed: with the lamp off the sensor still reads bright (mean "
                   "%.0f). Power-cycle the scanner and retry.",
                   mean));
}

bool periodicDropouts(std::span<const int> indices, int period) {
    if (indices.size() < 4) {
        return false;
    }
    // A dropout often spans two neighbouring pixels; they count as one event.
    std::vector<int> starts{indices[0]};
    for (std::size_t i = 1; i < indices.size(); ++i) {
        const int start = starts.back();
        if (indices[i] != start && indices[i] != start + 1) {
            starts.push_back(indices[i]);
        }
    }
    if (starts.size() < 4) {
        return false;
    }
    const int half = period / 2;
    std::size_t kept = 0;
    for (std::size_t i = 1; i < starts.size(); ++i) {
        const int d = starts[i] - starts[i - 1];
        if (std::abs(d - period) <= 2 || std::abs(d - half) <= 2) {
            ++kept;
        }
    }
    const std::size_t m = starts.size() - 1;
    return m < 7 ? kept >= 3 : kept >= m / 2;
}

ShadingCheck validateShadingStrips(const PixelTriples& dark, const PixelTriples& white,
                                   int windowPixels) {
    if (dark.empty() || white.empty()) {
        return {false, "empty dark/white"};
    }
    if (dark.size() != white.size()) {
        return {false, concatText("dark/white length mismatch ", dark.size(), "!=", white.size())};
    }
    const int n = static_cast<int>(
        std::min<std::size_t>(dark.size(), static_cast<std::size_t>(std::max(windowPixels, 0))));
    if (n < kMinWindowPixels) {
        return {false, concatText("acquire_width too small (", n, ")")};
    }
    const std::size_t count = static_cast<std::size_t>(n);
    const std::size_t values = 3 * count;

    int64_t darkSum = 0;
    std::array<int64_t, 3> whiteSums{};
    std::size_t clipped = 0;
    for (std::size_t p = 0; p < count; ++p) {
        for (std::size_t c = 0; c < 3; ++c) {
            darkSum += dark[p][c];
            whiteSums[c] += white[p][c];
            clipped += white[p][c] >= kClippedSample ? 1 : 0;
        }
    }
    const double darkMean = static_cast<double>(darkSum) / static_cast<double>(values);
    const double whiteMean = static_cast<double>(whiteSums[0] + whiteSums[1] + whiteSums[2]) /
                             static_cast<double>(values);
    if (whiteMean < kWhiteMeanMin) {
        return {false,
                formatText("too little light from the lamp: white level %.0f, at least %d needed",
                           whiteMean, static_cast<int>(kWhiteMeanMin))};
    }
    // In whole numbers: more than 5 % of the samples.
    if (clipped * 100 > kClippedSharePercent * values) {
        return {false, concatText("white clipped at the rail (", clipped, "/", values, ")")};
    }
    std::array<double, 3> channelMeans{};
    for (std::size_t c = 0; c < 3; ++c) {
        channelMeans[c] = static_cast<double>(whiteSums[c]) / static_cast<double>(count);
    }
    // Black-and-white film base passes far less red than green and blue; a white strip
    // with that colour was read through film, not through the clear field at home.
    const double otherChannels = std::min(channelMeans[1], channelMeans[2]);
    if (otherChannels >= kFilmLookOtherChannelsMin &&
        channelMeans[0] < kFilmLookRatio * otherChannels) {
        return {false, "white strip looks like film (not clear home field)"};
    }
    for (std::size_t c = 0; c < 3; ++c) {
        if (channelMeans[c] < kChannelWhiteMin) {
            return {false, formatText("ch%d white %.0f < %d", static_cast<int>(c), channelMeans[c],
                                      static_cast<int>(kChannelWhiteMin))};
        }
    }
    // Pixels that read nearly black in the white strip. A few are dust; many of them at the
    // spacing of the sensor's readout blocks mean lost data in the transfer.
    std::vector<int> dropouts;
    for (std::size_t p = 0; p < count; ++p) {
        const auto& t = white[p];
        if (std::min({t[0], t[1], t[2]}) <= kDropoutLevel) {
            dropouts.push_back(static_cast<int>(p));
        }
    }
    if (dropouts.size() > 3 && periodicDropouts(dropouts, shading::kEntriesPerBlock)) {
        return {false, concatText("periodic white dropouts (n=", dropouts.size(), ")")};
    }
    if (darkMean > kSoftDarkMean) {
        return {true, formatText("ok (soft dark mean %.0f, white %.0f)", darkMean, whiteMean)};
    }
    return {true, "ok"};
}

ShadingCheck checkShadingGains(const PixelTriples& gains) {
    if (gains.empty()) {
        return {false, "empty gains"};
    }
    std::vector<int> flat;
    flat.reserve(3 * gains.size());
    std::size_t clamped = 0;
    for (const auto& triple : gains) {
        for (int g : triple) {
            flat.push_back(g);
            clamped += (g < shading::kMinGain + 1 || g > shading::kMaxGain - 1) ? 1 : 0;
        }
    }
    // The element at index 3n / 2 of the sorted gains; selecting it is enough.
    const std::size_t middle = flat.size() / 2;
    std::nth_element(flat.begin(), flat.begin() + static_cast<std::ptrdiff_t>(middle), flat.end());
    const double median = static_cast<double>(flat[middle]) / shading::kUnityGain;
    if (median < kMedianGainMin) {
        return {false, formatText("median gain %.3fx < %.2fx (white already at target)", median,
                                  kMedianGainMin)};
    }
    if (median > kMedianGainMax) {
        return {false, formatText("median gain %.3fx > %.1fx (white too dim to flatten)", median,
                                  kMedianGainMax)};
    }
    if (clamped * 100 > kClampedSharePercent * flat.size()) {
        return {false, concatText(clamped, "/", flat.size(), " gains hit a clamp")};
    }
    return {true, formatText("ok (median gain %.3fx)", median)};
}

namespace {

// The window of both shading strips: sensor pixels firstPixel..endPixel read at
// `resolution` with `dpiset`, `pixels` values wide after the ASIC's averaging.
struct ShadingWindow {
    int resolution = 0;
    int firstPixel = 0;
    int endPixel = 0;
    int dpiset = 0;
    int pixels = 0;

    StripRequest request(bool motorised) const {
        return shadingStripRequest(pixels, shading::kStripLines, resolution, firstPixel, endPixel,
                                   dpiset, motorised);
    }
    std::size_t stripBytes() const {
        return static_cast<std::size_t>(pixels) * 6 * shading::kStripLines;
    }
};

// The dark strip: lamp off (and checked off), stationary, with the shading correction off.
PixelTriples readDarkStrip(Gl128& asic, const std::optional<AfeFrontend>& afe,
                           const ShadingWindow& w) {
    // The lamp sometimes ignores a single switch-off after a long exposure; ask twice.
    asic.lampOff();
    asic.lampOff();
    asic.clock().sleep(0.5);
    asic.logLampState();
    lampOffDarkCheck(asic, afe);
    if (!asic.initialized()) {
        asic.initialise();
    }

    asic.ensureEngineIdle("Shading strip");
    asic.configureStrip(w.request(false));
    asic.motorPowerOff();
    asic.waitIdleAtHome("Shading strip", 2.0);
    asic.startStationaryStripAtRest();
    try {
        asic.waitDataReady("Shading strip", false, shading::kStripTimeLimit);
    } catch (const ScannerError&) {
        asic.stopStrip();
        throw;
    }
    std::vector<uint8_t> bytes = asic.readStrip(w.stripBytes());
    asic.stopStrip();
    asic.motorPowerOff();

    PixelTriples dark = columnMeans(bytes, w.pixels, shading::kStripLines);
    int64_t sum = 0;
    for (const auto& t : dark) {
        sum += int64_t{t[0]} + t[1] + t[2];
    }
    logInfoF("GL128 colour dark strip mean=%.0f",
             static_cast<double>(sum) / (3.0 * static_cast<double>(dark.size())));
    return dark;
}

// The white strip, lamp on, read through `darkOnlyTable` (each pixel's dark level at unity
// gain) so that the ASIC itself subtracts the dark level. The carriage moves at the line
// rate of the resolution's line selection; its motor table carries the matching exposure.
PixelTriples readWhiteStrip(Gl128& asic, const ShadingWindow& w,
                            std::span<const uint8_t> darkOnlyTable) {
    asic.uploadShadingTable(darkOnlyTable);
    asic.lampOn();
    asic.logLampState();

    const Gl128Model& model = asic.model();
    const int lineSelect = lookupByDpi(model, model.shadingLineselByDpi, w.resolution).value_or(0);
    asic.uploadScanMotorTable(scanMotorTable(model.exposureLperiod * (lineSelect + 1) / 4));
    asic.enableShadingCorrection();
    asic.clock().sleep(0.5);

    const std::vector<uint8_t> bytes =
        acquireShadingWhiteStrip(asic, shading::kStripTimeLimit, w.resolution, w.pixels,
                                 shading::kStripLines, w.firstPixel, w.endPixel, w.dpiset);
    return columnMeans(bytes, w.pixels, shading::kStripLines);
}

// The verdict on the strips and their gains: the ASIC's correction when both pass, the
// host's when only the gains fail (the strips are sound, the ASIC just cannot apply those
// gains), rejected when the strips themselves are implausible.
std::pair<ShadingVerdict, std::string> shadingVerdict(const PixelTriples& dark,
                                                      const PixelTriples& white,
                                                      const PixelTriples& gains, int pixels) {
    const ShadingCheck strips = validateShadingStrips(dark, white, pixels);
    if (!strips.ok) {
        return {ShadingVerdict::rejected, strips.reason};
    }
    const ShadingCheck gainCheck = checkShadingGains(gains);
    if (!gainCheck.ok) {
        return {ShadingVerdict::hostFlatField, gainCheck.reason};
    }
    return {ShadingVerdict::asicShading, gainCheck.reason};
}

}  // namespace

ShadingResult calibrateShading(Gl128& asic, const std::optional<AfeFrontend>& afe, int resolution,
                               int firstPixel, int endPixel, int dpiset) {
    if (!asic.initialized()) {
        asic.initialise();
    }
    if (asic.motorMovesEnabled) {
        throw ScannerError::scan("ASIC shading requires the motor disarmed");
    }
    asic.reinitialiseAfterImagePass();
    asic.requireAtHome("ASIC shading start");
    if (endPixel - firstPixel < 1) {
        throw ScannerError::calibration(
            concatText("shading window empty: ", firstPixel, "..", endPixel));
    }

    const int factor = std::max(asic.model().opticalResolution / std::max(6 * dpiset, 1), 1);
    const ShadingWindow w{resolution, firstPixel, endPixel, dpiset,
                          std::max((endPixel - firstPixel) / factor, 1)};
    const std::size_t declaredSize = shadingTableSize(w.pixels);

    asic.asicShadingReady = false;
    if (afe) {
        asic.writeAfe(*afe);
    }

    ShadingResult result;
    result.dark = readDarkStrip(asic, afe, w);
    // Every photosite has a dark offset of its own (several units after the averaging of a
    // low resolution, far above the 128-line average's own noise). The table subtracts
    // each pixel's dark level: a flat level would leave that pattern in every pass, the
    // same in all of them, as vertical streaks in dense film. The white strip goes through
    // the same dark levels so that the gains see the pure response.
    const std::vector<uint8_t> darkOnly = buildShadingTable(
        result.dark,
        PixelTriples(static_cast<std::size_t>(w.pixels),
                     {shading::kUnityGain, shading::kUnityGain, shading::kUnityGain}),
        declaredSize);
    result.white = readWhiteStrip(asic, w, darkOnly);

    const PixelTriples gains = whiteGains(result.white);
    result.table = buildShadingTable(result.dark, gains, declaredSize);
    asic.uploadShadingTable(result.table);
    asic.motorPowerOff();
    asic.requireAtHome("ASIC shading end");

    std::tie(result.verdict, result.reason) =
        shadingVerdict(result.dark, result.white, gains, w.pixels);
    if (result.verdict == ShadingVerdict::asicShading) {
        asic.asicShadingReady = true;
        logInfo("GL128 ASIC shading ready dpi=", resolution, " acquire=", w.pixels,
                " window=", firstPixel, "..", endPixel, " dpiset=", dpiset);
        return result;
    }
    // The ASIC keeps the dark-only table, harmless with DVDSET off.
    asic.uploadShadingTable(darkOnly);
    logWarning(
        "GL128 colour ASIC shading rejected (", result.reason,
        "); DVDSET left off, host_stretch=", result.verdict == ShadingVerdict::hostFlatField);
    return result;
}

}  // namespace lumivex
