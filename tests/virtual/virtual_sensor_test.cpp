// The virtual sensor and front end through the register protocol: offsets and gains as
// the AFE's gain model says, the lamp, the exposure, the ASIC's shading correction, the
// calibration converging on a healthy twin, determinism, and the data faults.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "base/scanner_error.h"
#include "virtual/twin_rig.h"
#include "virtual/virtual_scanner_source.h"

namespace lumivex {
namespace {

using testing::Acquire;
using testing::channelMean;
using testing::gainFactor;
using testing::sampleAt;
using testing::TwinRig;

// The narrow AFE strip: sensor pixels 64…575 of one line at home. Its pixels 2…55 are
// optical black; from pixel 200 on they see the lamp through the clear field.
Acquire narrowStrip() {
    return Acquire{};
}

// Nearly the whole sensor width with a longer line period. calibrateAfe takes its gains from this
// strip and reuses the line period for the second offset search.
Acquire wideStrip() {
    Acquire a;
    a.endPixel = 10442;
    a.linePeriod = 13445;
    return a;
}

// Mean values in DN, one for each colour channel.
struct Levels {
    std::array<double, 3> black;
    std::array<double, 3> white;
};

// The pixel ranges are half-open and count from the start of the strip. They match only strips
// that begin where narrowStrip begins; in another window the pixels 2 to 55 would not be optical
// black.
Levels measure(TwinRig& rig, const Acquire& strip) {
    auto bytes = rig.stationaryStrip(strip);
    Levels levels{};
    for (int c = 0; c < 3; ++c) {
        levels.black[c] = channelMean(bytes, strip.lineBytes(), c, 2, 56);
        levels.white[c] = channelMean(bytes, strip.lineBytes(), c, 200, 500);
    }
    return levels;
}

TEST(VirtualFrontEnd, OffsetMovesTheBlackBeforeTheGain) {
    for (int gain : {0, 20, 40}) {
        TwinRig rig;
        rig.setLamp(true);
        std::array<std::array<double, 3>, 4> black{};
        const std::array<int, 4> offsets = {-50, 0, 100, 255};
        for (std::size_t k = 0; k < offsets.size(); ++k) {
            rig.setAfe({offsets[k], offsets[k], offsets[k]}, {gain, gain, gain});
            black[k] = measure(rig, narrowStrip()).black;
        }
        for (int c = 0; c < 3; ++c) {
            SCOPED_TRACE(::testing::Message() << "gain " << gain << " channel " << c);
            // The black moves linearly with the signed code, by the same DN per code for
            // every code, amplified by the gain.
            const double perCode = VirtualPhysics::kOffsetDNPerCode * gainFactor(gain);
            // Every point is compared with the one at code −50, so an error cannot hide in small
            // steps. The widest span is 305 codes, and it must still agree within 1 DN.
            for (std::size_t k = 1; k < offsets.size(); ++k) {
                EXPECT_NEAR(black[k][c] - black[0][c], (offsets[k] - offsets[0]) * perCode, 1.0);
            }
            // Clearly more than 4 DN per code, so the two-point offset search sees it move.
            EXPECT_GT((black[3][c] - black[2][c]) / 155.0, 4.0 * gainFactor(gain));
            // A black clipped at zero would make the first point wrong, and with it every
            // difference measured against it.
            EXPECT_GT(black[0][c], 0.0) << "still above the floor at code −50";
        }
    }
}

TEST(VirtualFrontEnd, GainMultipliesSignalAndOffsetAlike) {
    TwinRig rig;
    rig.setLamp(true);
    rig.setAfe({-60, -60, -60}, {0, 0, 0});
    // The reference at gain code 0. The offset code stays at −60 throughout, so only the gain
    // changes between the measurements.
    Levels unity = measure(rig, narrowStrip());
    for (int gain : {10, 25, 33}) {
        rig.setAfe({-60, -60, -60}, {gain, gain, gain});
        Levels amplified = measure(rig, narrowStrip());
        for (int c = 0; c < 3; ++c) {
            SCOPED_TRACE(::testing::Message() << "gain " << gain << " channel " << c);
            // The black scales by the full gain factor because the offset is added before the
            // amplifier. An offset added after it would leave part of the black unscaled.
            EXPECT_NEAR(amplified.black[c], unity.black[c] * gainFactor(gain), 1.0);
            // The tolerance grows with the level: at a white of 50000 it allows 10 DN.
            EXPECT_NEAR(amplified.white[c] - amplified.black[c],
                        (unity.white[c] - unity.black[c]) * gainFactor(gain),
                        2e-4 * amplified.white[c]);
        }
    }
    // Enough gain and offset drive the signal into the 16-bit rail.
    rig.setAfe({255, 255, 255}, {63, 63, 63});
    auto bytes = rig.stationaryStrip(narrowStrip());
    EXPECT_EQ(sampleAt(bytes, narrowStrip().lineBytes(), 0, 300, 1), 65535);
}

TEST(VirtualFrontEnd, SignalIsProportionalToTheExposure) {
    TwinRig rig;
    rig.setLamp(true);
    rig.setAfe({-90, -80, -80}, {0, 0, 0});
    Acquire strip = narrowStrip();
    Levels reference = measure(rig, strip);
    for (double scale : {0.25, 0.5, 1.5}) {
        // Gives 3500, 7000 and 21000. The comparison with the reference holds because the strip's
        // own exposure is 14000.
        strip.exposure = static_cast<int>(14000 * scale);
        Levels levels = measure(rig, strip);
        for (int c = 0; c < 3; ++c) {
            // The black is subtracted first, since only the light signal follows the exposure. The
            // tolerance scales along, because rounding in the reference is multiplied by the same
            // factor: 0.5 DN at a quarter, 3 DN at one and a half.
            EXPECT_NEAR(levels.white[c] - levels.black[c],
                        scale * (reference.white[c] - reference.black[c]), 2.0 * scale)
                << "exposure ×" << scale << " channel " << c;
        }
    }
}

TEST(VirtualLamp, LampStatusAndLightFollowRegister0x03) {
    struct Case {
        int value;
        bool on;
    };
    TwinRig rig(VirtualScannerOptions{});  // with noise: the lamp-off strip reads dark
    rig.setAfe({-90, -80, -80}, {25, 27, 26});
    // The four values separate the bits: 0x10 alone lights the lamp and 0x20 alone does not.
    for (Case c : {Case{0x30, true}, Case{0x20, false}, Case{0x10, true}, Case{0x00, false}}) {
        rig.write(0x03, c.value);
        EXPECT_EQ((rig.status() & 0x04) != 0, c.on) << std::hex << c.value;
        EXPECT_EQ(rig.scanner->lampOn(), c.on);
        Levels levels = measure(rig, narrowStrip());
        for (int ch = 0; ch < 3; ++ch) {
            if (c.on) {
                EXPECT_GT(levels.white[ch], levels.black[ch] + 20000);
            } else {
                // With the lamp off, the pixels that normally see light must agree with the
                // optical black to within 30 DN. The margin leaves room for the noise that this
                // rig has switched on.
                EXPECT_NEAR(levels.white[ch], levels.black[ch], 30.0);
            }
        }
    }
}

TEST(VirtualLamp, LampThatStaysBrightIgnoresSwitchingOff) {
    auto options = testing::quietOptions();
    options.faults.lampStaysBright = true;
    TwinRig rig(options);
    rig.setAfe({-90, -80, -80}, {0, 0, 0});
    // The fault does not light the lamp by itself. It only takes effect once the lamp has been
    // switched on.
    EXPECT_EQ(rig.status() & 0x04, 0) << "off until switched on";
    rig.setLamp(true);
    Levels on = measure(rig, narrowStrip());
    rig.setLamp(false);
    EXPECT_EQ(rig.status() & 0x04, 0x04);
    Levels stillOn = measure(rig, narrowStrip());
    // Exact equality of the means is possible because the quiet twin repeats its bytes; with
    // noise, two strips would differ.
    EXPECT_EQ(stillOn.white, on.white);
}

// --- Shading table ----------------------------------------------------------------------

// The ASIC's shading table: per pixel and channel a dark value and a gain (8192 = ×1),
// with two padding entries after every 126 entries. Padding holds `padding`.
std::vector<uint8_t> shadingTable(const std::vector<uint16_t>& dark,
                                  const std::vector<uint16_t>& gain, uint16_t padding) {
    std::vector<uint8_t> table;
    auto put = [&](uint16_t a, uint16_t b) {
        // Four bytes an entry, dark value first, low byte before high byte. A dark value of 1000
        // with unity gain becomes E8 03 00 20.
        table.insert(table.end(), {static_cast<uint8_t>(a), static_cast<uint8_t>(a >> 8),
                                   static_cast<uint8_t>(b), static_cast<uint8_t>(b >> 8)});
    };
    for (std::size_t w = 0; w < dark.size(); ++w) {
        // The padding goes in front of entries 126, 252 and so on, not after a full block, so a
        // table of exactly 126 entries ends without any. The 150 entries used below take 152 × 4 =
        // 608 bytes.
        if (w > 0 && w % 126 == 0) {
            put(padding, padding);
            put(padding, padding);
        }
        put(dark[w], gain[w]);
    }
    return table;
}

TEST(VirtualShading, TableSubtractsDarkAndAppliesGainPerEntry) {
    TwinRig rig;
    rig.setLamp(true);
    rig.setAfe({-90, -80, -80}, {20, 20, 20});
    Acquire strip;
    strip.startPixel = 300;
    strip.endPixel = 350;  // 50 pixels: 150 entries, so the padding after entry 125 counts
    Acquire shaded = strip;
    shaded.shading = true;
    const std::size_t entries = 150;

    // The uncorrected strip is the input for the expected values. This works only on the quiet
    // twin, where the shaded strip starts from the same raw samples.
    auto raw = rig.stationaryStrip(strip);
    std::vector<uint16_t> dark(entries);
    std::vector<uint16_t> gain(entries);
    for (std::size_t w = 0; w < entries; ++w) {
        // One dark value for each channel: 1000, 1100, 1200. The gains rise with every entry, from
        // 8192 to 14301, so reading the table one entry off changes the result.
        dark[w] = static_cast<uint16_t>(1000 + w % 3 * 100);
        gain[w] = static_cast<uint16_t>(8192 + 41 * w);
    }
    struct Case {
        const char* name;
        std::vector<uint16_t> gain;
        uint16_t padding;
    };
    // The padding value changes along with the gains. If the padding were taken for real entries,
    // pixel 42, whose first channel is entry 126, would lose its whole signal to a dark value of
    // 0xFFFF.
    const Case cases[] = {
        {"per-entry gains, padding garbage", gain, 0xFFFF},
        {"unity gains", std::vector<uint16_t>(entries, 8192), 0x1234},
        {"zero gains", std::vector<uint16_t>(entries, 0), 0xFFFF},
        {"×4 gains clip at the rail", std::vector<uint16_t>(entries, 32768), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rig.protocol.ahbWrite(VirtualScanner::kShadingTableAddress,
                              shadingTable(dark, c.gain, c.padding));
        auto out = rig.stationaryStrip(shaded);
        ASSERT_EQ(out.size(), raw.size());
        for (int p = 0; p < 50; ++p) {
            for (int ch = 0; ch < 3; ++ch) {
                std::size_t w = 3 * static_cast<std::size_t>(p) + static_cast<std::size_t>(ch);
                uint32_t in = static_cast<uint32_t>(sampleAt(raw, strip.lineBytes(), 0, p, ch));
                // Samples below the dark value become 0 instead of wrapping round, as unsigned
                // subtraction would.
                uint32_t above = in > dark[w] ? in - dark[w] : 0;
                // Multiplying by the gain and shifting by 13 divides by 8192, rounding down. For
                // 9192 with dark 1000 and gain 8315 the result is 8315; at gain 32768 a remainder
                // of 20000 would be 80000 and clips to 65535. The product fits in 32 bits even at
                // 65535 × 32768.
                uint32_t expected = std::min<uint32_t>((above * c.gain[w]) >> 13, 65535);
                ASSERT_EQ(static_cast<uint32_t>(sampleAt(out, strip.lineBytes(), 0, p, ch)),
                          expected)
                    << "pixel " << p << " channel " << ch;
            }
        }
    }
    // DVDSET off again: the table is not used.
    EXPECT_EQ(rig.stationaryStrip(strip), raw);
}

// --- The calibration converges on a healthy twin ---------------------------------------------

// Mean of the optical black (strip pixels 2…55) per channel.
std::array<double, 3> opticalBlack(const std::vector<uint8_t>& bytes, std::size_t lineBytes) {
    return {channelMean(bytes, lineBytes, 0, 2, 56), channelMean(bytes, lineBytes, 1, 2, 56),
            channelMean(bytes, lineBytes, 2, 2, 56)};
}

// The two-point offset search: probe codes 128 and 255, solve for the target.
std::array<int, 3> searchOffsets(TwinRig& rig, std::array<int, 3> gains, const Acquire& strip,
                                 double target) {
    // Measures the black at two codes and draws a straight line through them. The front end is
    // left at code 255 afterwards, so the caller has to set the result itself.
    rig.setAfe({128, 128, 128}, gains);
    auto b128 = opticalBlack(rig.stationaryStrip(strip), strip.lineBytes());
    rig.setAfe({255, 255, 255}, gains);
    auto b255 = opticalBlack(rig.stationaryStrip(strip), strip.lineBytes());
    std::array<int, 3> codes{};
    for (int c = 0; c < 3; ++c) {
        double slope = (b255[c] - b128[c]) / 127.0;
        EXPECT_GE(slope, 4.0) << "the black must respond to the offset, channel " << c;
        // With a black of 1000 at code 128, a slope of 5 and a target of 48, this gives −190.4 +
        // 128 = −62.4, so code −62. The clamp keeps the code in the range −255 to 255.
        codes[c] = std::clamp(static_cast<int>(std::nearbyint((target - b128[c]) / slope + 128)),
                              -255, 255);
    }
    return codes;
}

struct Calibrated {
    std::array<int, 3> offsets;
    std::array<int, 3> gains;
};

// The order matters. A first offset search at gain 0 puts the black near 48, the wide strip
// measured with that offset gives the gains, and only then are the offsets searched again at those
// gains, because the gain amplifies the offset too. The front end keeps the final settings on
// return.
Calibrated calibrateAfe(TwinRig& rig) {
    rig.setLamp(true);
    Acquire narrow = narrowStrip();
    rig.setAfe({128, 128, 128}, {0, 0, 0});
    rig.stationaryStrip(narrow);
    auto pre = searchOffsets(rig, {0, 0, 0}, narrow, 48);
    rig.setAfe(pre, {0, 0, 0});
    auto black = opticalBlack(rig.stationaryStrip(narrow), narrow.lineBytes());
    Acquire wide = wideStrip();
    auto wideBytes = rig.stationaryStrip(wide);
    const std::array<double, 3> targets = {50518, 55518, 56428};
    Calibrated result{};
    for (int c = 0; c < 3; ++c) {
        // Two codes either way: the solve extrapolates far from its probe codes.
        EXPECT_NEAR(black[c], 48.0, 16.0) << "first-stage black, channel " << c;
        double mean = channelMean(wideBytes, wide.lineBytes(), c, 0, wide.pixels());
        EXPECT_GT(mean, 25000) << "wide strip at gain 0, channel " << c;
        EXPECT_LT(mean, 38000) << "wide strip at gain 0, channel " << c;
        // Solves mean × 75.6 / (75.6 − gain) = target for the gain. A mean of 30000 with the
        // target 50518 gives 30.7, and rounding down to 30 keeps the white just under its target.
        // The clamp holds the code within 0 to 63.
        result.gains[c] =
            std::clamp(static_cast<int>(std::floor(75.6 - mean * 75.6 / targets[c])), 0, 63);
        EXPECT_GE(result.gains[c], 20);
        EXPECT_LE(result.gains[c], 39);
    }
    // The second search runs the narrow strip at the wide strip's line period. The final check
    // below goes back to the narrow strip's own period, so it also shows that the black does not
    // depend on it.
    Acquire clocked = narrow;
    clocked.linePeriod = wide.linePeriod;
    result.offsets = searchOffsets(rig, result.gains, clocked, 1280);
    rig.setAfe(result.offsets, result.gains);
    auto finalBlack = opticalBlack(rig.stationaryStrip(narrow), narrow.lineBytes());
    for (int c = 0; c < 3; ++c) {
        EXPECT_NEAR(finalBlack[c], 1280.0, 40.0) << "final black, channel " << c;
    }
    return result;
}

// Column means over 128 lines, rounded.
std::vector<std::array<int, 3>> columnMeans(const std::vector<uint8_t>& bytes, int pixels) {
    std::vector<std::array<int, 3>> means(static_cast<std::size_t>(pixels));
    // Three channels of two bytes for each pixel.
    const std::size_t lineBytes = static_cast<std::size_t>(pixels) * 6;
    for (int p = 0; p < pixels; ++p) {
        for (int c = 0; c < 3; ++c) {
            long sum = 0;
            // The line count is fixed, so the data must hold at least 128 lines; the windows
            // passed in set lincnt to 128.
            for (int j = 0; j < 128; ++j) {
                sum += sampleAt(bytes, lineBytes, j, p, c);
            }
            means[static_cast<std::size_t>(p)][c] = static_cast<int>(std::nearbyint(sum / 128.0));
        }
    }
    return means;
}

TEST(VirtualCalibration, AfeSearchAndShadingChecksConvergeOnAHealthyTwin) {
    struct Case {
        int dpiset;  // resolution ÷ 6
        int factor;  // sensor pixels per output pixel
    };
    TwinRig rig(VirtualScannerOptions{});
    // The returned codes are not needed here. What counts is that the front end stays set to them
    // for all three resolutions.
    calibrateAfe(rig);
    // The two numbers multiply to 1200 in every case, so the window covers the same 10368 sensor
    // pixels and only the output width changes: 864, 3456 and 10368 pixels.
    for (Case w : {Case{100, 12}, Case{400, 3}, Case{1200, 1}}) {
        SCOPED_TRACE(::testing::Message() << "DPISET " << w.dpiset);
        // The full frame window.
        const int first = 242;
        const int n = 10368 / w.factor;
        Acquire window;
        window.startPixel = first;
        window.endPixel = first + n * w.factor;
        window.dpiset = w.dpiset;
        window.lincnt = 128;

        // Lamp off: a quick strip stays far below the lamp-off limit, then the dark strip.
        rig.setLamp(false);
        EXPECT_EQ(rig.status() & 0x04, 0);
        auto quick = rig.stationaryStrip(narrowStrip());
        // Averages all 512 pixels of the three channels. This catches a lamp that still shines
        // before the longer dark strip is taken.
        double quickMean =
            (channelMean(quick, 3072, 0, 0, 512) + channelMean(quick, 3072, 1, 0, 512) +
             channelMean(quick, 3072, 2, 0, 512)) /
            3;
        EXPECT_LT(quickMean, 3000.0);
        auto dark = columnMeans(rig.stationaryStrip(window), n);
        std::array<uint16_t, 3> flatDark{};
        for (int c = 0; c < 3; ++c) {
            double sum = 0;
            for (const auto& d : dark) {
                sum += d[c];
            }
            // One dark value for each channel, averaged over the full width, instead of one for
            // each pixel.
            flatDark[c] = static_cast<uint16_t>(std::nearbyint(sum / n));
            EXPECT_LT(flatDark[c], 3000);
        }

        // Dark-only table, lamp on, the motorised white strip through it.
        std::vector<uint16_t> darkEntries;
        for (int p = 0; p < n; ++p) {
            darkEntries.insert(darkEntries.end(), flatDark.begin(), flatDark.end());
        }
        // A gain of 8192 everywhere leaves the signal unscaled, so the white strip comes back with
        // only the dark level removed. The table must be in memory before the strip starts with
        // shading on.
        rig.protocol.ahbWrite(
            VirtualScanner::kShadingTableAddress,
            shadingTable(darkEntries, std::vector<uint16_t>(darkEntries.size(), 8192), 0));
        rig.setLamp(true);
        Acquire strip = window;
        strip.motorised = true;
        strip.shading = true;
        rig.program(strip);
        rig.start();
        ASSERT_TRUE(rig.waitStatus([](int s) { return (s & 0x40) == 0; }));
        auto white = columnMeans(rig.read(strip.lineBytes() * 128, 0x00), n);
        rig.stop();
        // Waits for 0x01 clear and 0x08 set, meaning idle and at home. The next round takes
        // stationary strips, which need the carriage back.
        ASSERT_TRUE(rig.waitStatus([](int s) { return (s & 0x09) == 0x08; }, 0.05, 30.0))
            << "the white strip's carriage comes home by itself";

        // The checks the shading calibration applies to the strips and the gains.
        double whiteSum = 0;
        int clipped = 0;
        int dropouts = 0;
        std::vector<double> gains;
        for (const auto& px : white) {
            // Counts a pixel once if its weakest channel is at 4999 or below, however many
            // channels are affected.
            dropouts += *std::min_element(px.begin(), px.end()) <= 4999;
            for (int c = 0; c < 3; ++c) {
                whiteSum += px[c];
                clipped += px[c] >= 65000;
                // The gain that would lift this white to full scale, limited to between a quarter
                // and four times. A white of 43690 needs 65535 / 43690 = 1.5, which is 12288. The
                // lower bound of 1 on the divisor avoids dividing by zero on a dead pixel.
                gains.push_back(std::clamp(std::nearbyint(65535.0 * 8192 / std::max(px[c], 1)),
                                           2048.0, 32768.0));
            }
        }
        EXPECT_GE(whiteSum / (3.0 * n), 20000);
        EXPECT_LE(clipped, 0.05 * 3 * n) << "white below the rail";
        EXPECT_EQ(dropouts, 0);
        std::sort(gains.begin(), gains.end());
        double median = gains[gains.size() / 2] / 8192;
        EXPECT_GE(median, 1.02);
        EXPECT_LE(median, 3.0);
        // The gains are whole numbers after rounding, so these comparisons pick out exactly the
        // ones at the limits, 2048 and 32768.
        long hitClamp = std::count_if(gains.begin(), gains.end(),
                                      [](double g) { return g < 2049 || g > 32767; });
        EXPECT_LE(hitClamp, 0.02 * gains.size());
    }
}

// --- Determinism --------------------------------------------------------------------------

std::vector<uint8_t> noisyStrip(uint64_t seed, int repeats = 1) {
    VirtualScannerOptions options;
    options.seed = seed;
    TwinRig rig(options);
    rig.setLamp(true);
    rig.setAfe({-90, -80, -80}, {25, 27, 26});
    Acquire strip = narrowStrip();
    strip.lincnt = 8;
    std::vector<uint8_t> bytes;
    for (int k = 0; k < repeats; ++k) {
        // Each repeat replaces the previous bytes, so the result is the last strip. Two repeats
        // therefore give the second strip of the same device, which the determinism test compares
        // with the first.
        bytes = rig.stationaryStrip(strip);
    }
    return bytes;
}

TEST(VirtualDeterminism, SameSeedSameBytesOtherSeedOtherNoise) {
    auto a = noisyStrip(7);
    auto b = noisyStrip(7);
    auto c = noisyStrip(8);
    EXPECT_EQ(a, b);
    ASSERT_EQ(a.size(), c.size());
    std::size_t differing = 0;
    // Steps by two bytes to compare whole 16-bit samples. Comparing bytes would count many equal
    // high bytes as agreement.
    for (std::size_t i = 0; i + 1 < a.size(); i += 2) {
        differing += (a[i] | a[i + 1] << 8) != (c[i] | c[i + 1] << 8);
    }
    // Of the 12288 samples, more than 11059 must differ. A few will be equal by chance even with
    // independent noise.
    EXPECT_GT(differing, a.size() / 2 * 9 / 10) << "another seed gives other noise";
    // ...but the same device: the means agree.
    for (int ch = 0; ch < 3; ++ch) {
        EXPECT_NEAR(channelMean(a, 3072, ch, 200, 500), channelMean(c, 3072, ch, 200, 500), 60.0);
    }
    // Successive strips of one device carry fresh noise.
    EXPECT_NE(noisyStrip(7, 2), a);
}

TEST(VirtualDeterminism, NoiseHasTheExpectedSize) {
    auto bytes = noisyStrip(11);
    // Over the lit pixels, the line-to-line spread of each pixel: photon and read noise
    // after the gain, a few hundred DN at these levels.
    double sumVar = 0;
    int count = 0;
    // The spread is taken down the lines for each pixel by itself, so fixed differences between
    // neighbouring pixels do not count as noise.
    for (int p = 200; p < 500; ++p) {
        double mean = 0;
        for (int j = 0; j < 8; ++j) {
            mean += sampleAt(bytes, 3072, j, p, 1);
        }
        mean /= 8;
        double var = 0;
        for (int j = 0; j < 8; ++j) {
            double d = sampleAt(bytes, 3072, j, p, 1) - mean;
            var += d * d;
        }
        // Divides by 7, not 8, because the mean was estimated from the same eight lines. The
        // variances are averaged before the root is taken.
        sumVar += var / 7;
        ++count;
    }
    double sigma = std::sqrt(sumVar / count);
    EXPECT_GT(sigma, 80.0);
    EXPECT_LT(sigma, 400.0);
}

// --- Data faults ----------------------------------------------------------------------------

struct PassRead {
    // Holds complete requests only; if a read comes back empty, the part of its request already
    // received is dropped.
    std::vector<uint8_t> bytes;
    // What each bulk read delivered, in order, including a final 0 that ended the pass.
    std::vector<std::size_t> readSizes;
    int shortReads = 0;  // reads that brought some bytes, but fewer than asked
};

// A small 600 dpi image pass read with requests of 11 lines, bulk reads of at most 61440.
PassRead readImagePass(TwinRig& rig, int lines = 44) {
    // Moves the carriage off home, starts the pass and reads it request by request. It stops
    // early, with what it has, when no data appears or a read returns nothing, so callers can
    // recognise a fault by the result.
    rig.setLamp(true);
    rig.positionFromHome(13128);
    Acquire pass;
    pass.startPixel = 242;
    pass.endPixel = 242 + 12 * 864;
    pass.dpiset = 100;
    // Two counts for each output line: the default 44 lines are programmed as 88.
    pass.lincnt = 2 * lines;
    pass.stripLines = false;
    pass.motorised = true;
    rig.program(pass);
    rig.start();
    PassRead result;
    if (!rig.waitStatus([](int s) { return (s & 0x40) == 0; }, 0.02)) {
        return result;
    }
    const std::size_t request = pass.lineBytes() * 11;
    // The line count should be a multiple of 11, because the integer division leaves any remaining
    // lines unread.
    for (int r = 0; r < lines / 11; ++r) {
        rig.protocol.announceBulkRead(static_cast<uint32_t>(request), 0x08);
        std::size_t got = 0;
        std::vector<uint8_t> chunk(request);
        while (got < request) {
            // A request is 5184 × 11 = 57024 bytes and fits in one bulk read. More than one read
            // for a request therefore means that an earlier one was short.
            std::size_t asked = std::min<std::size_t>(61440, request - got);
            std::size_t n = rig.transport->bulkRead(std::span(chunk).subspan(got, asked), 5.0);
            result.readSizes.push_back(n);
            result.shortReads += n > 0 && n < asked;
            if (n == 0) {
                return result;
            }
            got += n;
        }
        result.bytes.insert(result.bytes.end(), chunk.begin(), chunk.end());
    }
    return result;
}

TEST(VirtualFaults, ShortAndEmptyReadsDeliverTheSameStreamLater) {
    TwinRig reference(VirtualScannerOptions{});
    // The reference twin has noise but the same default seed as the faulty twins below, so the
    // bytes can be compared exactly.
    const auto expected = readImagePass(reference).bytes;
    ASSERT_EQ(expected.size(), 864u * 6 * 44);

    struct Case {
        const char* name;
        std::optional<BulkReadFault> shortReads;
        int shortCount;  // −1: on every read
    };
    const Case cases[] = {
        {"short once", BulkReadFault{FaultRepeat::once, FaultScope::imagePasses}, 1},
        {"short always", BulkReadFault{FaultRepeat::always, FaultScope::imagePasses}, -1},
        {"short reads on strips only", BulkReadFault{FaultRepeat::always, FaultScope::strips}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VirtualScannerOptions options;
        options.faults.shortBulkReads = c.shortReads;
        TwinRig rig(options);
        PassRead got = readImagePass(rig);
        EXPECT_EQ(got.bytes, expected) << "a short read loses nothing";
        if (c.shortCount >= 0) {
            EXPECT_EQ(got.shortReads, c.shortCount);
        } else {
            // 44 lines make four requests of 11 lines, so four short reads is the minimum.
            EXPECT_GE(got.shortReads, 4) << "every request starts with a short read";
        }
    }

    for (FaultRepeat repeat : {FaultRepeat::once, FaultRepeat::always}) {
        VirtualScannerOptions options;
        options.faults.emptyBulkReads = BulkReadFault{repeat, FaultScope::imagePasses};
        TwinRig rig(options);
        PassRead got = readImagePass(rig);
        ASSERT_FALSE(got.readSizes.empty());
        // With either setting the first read is empty, and readImagePass gives up there with the
        // request still open.
        EXPECT_EQ(got.readSizes.front(), 0u);
        if (repeat == FaultRepeat::once) {
            // The stream is intact after the empty read: read on as a tolerant host would.
            std::vector<uint8_t> rest(57024);
            // No new announcement is made: the one from before the empty read still stands and
            // delivers its full length.
            EXPECT_EQ(rig.transport->bulkRead(rest, 5.0), 57024u);
            EXPECT_TRUE(std::equal(rest.begin(), rest.end(), expected.begin()));
        }
    }
}

TEST(VirtualFaults, NoDataAfterStart) {
    auto options = testing::quietOptions();
    options.faults.noDataAfterStart = FaultScope::imagePasses;
    TwinRig rig(options);
    rig.setLamp(true);
    // Strips are out of the fault's scope.
    EXPECT_EQ(rig.stationaryStrip(narrowStrip()).size(), 3072u);
    // The wait for data inside readImagePass runs out, so it returns before asking for any bytes.
    EXPECT_TRUE(readImagePass(rig).bytes.empty());
    EXPECT_EQ(rig.status() & 0x40, 0x40);
    rig.clock().sleep(30.0);
    EXPECT_EQ(rig.status() & 0x40, 0x40) << "no data, ever";
    rig.protocol.announceBulkRead(57024, 0x08);
    std::vector<uint8_t> buffer(57024);
    double t0 = rig.now();
    EXPECT_THROW(rig.transport->bulkRead(buffer, 5.0), ScannerError);
    // The failed read uses up its whole timeout on the rig's clock, as a silent device would.
    EXPECT_NEAR(rig.now() - t0, 5.0, 1e-9);
}

TEST(VirtualFaults, UnpluggedInTheMiddleOfAPass) {
    auto options = testing::quietOptions();
    options.faults.unplugAfterImageBytes = 100000;
    auto scanner = std::make_shared<VirtualScanner>(options);
    // The source and the rig share one scanner, so the source sees the unplugging that the rig's
    // reads bring about.
    VirtualScannerSource source(scanner);
    TwinRig rig(scanner);
    rig.setLamp(true);
    rig.positionFromHome(13128);
    Acquire pass;
    pass.startPixel = 242;
    pass.endPixel = 242 + 12 * 864;
    pass.dpiset = 100;
    pass.lincnt = 200;
    pass.stripLines = false;
    pass.motorised = true;
    rig.program(pass);
    rig.start();
    rig.clock().sleep(1.0);

    std::size_t total = 0;
    std::string failure;
    try {
        std::vector<uint8_t> chunk(57024);
        for (int r = 0; r < 10; ++r) {
            rig.protocol.announceBulkRead(57024, 0x08);
            // The first read brings 57024 bytes and the second the remaining 42976. The third
            // announcement then throws before anything is added to the total.
            total += rig.transport->bulkRead(chunk, 5.0);
        }
    } catch (const ScannerError& e) {
        failure = e.message();
    }
    EXPECT_EQ(total, 100000u) << "the read that reaches the count delivers up to it";
    // The text names a control transfer because the host notices the loss when it announces the
    // next read, not during the read that was cut off.
    EXPECT_EQ(failure,
              "USB control transfer failed (type=0x40 req=0x04 val=0x0082 idx=0x0008): No such "
              "device (it may have been disconnected)");
    EXPECT_TRUE(scanner->unplugged());
    EXPECT_TRUE(source.list().empty());
    try {
        source.open();
        ADD_FAILURE() << "an unplugged scanner cannot be opened";
    } catch (const ScannerError& e) {
        // The rig's transport still holds its claim here, yet the error has to say that the
        // scanner is gone, not that it is in use.
        EXPECT_EQ(e.kind(), ScannerError::Kind::notFound);
    }
    std::vector<uint8_t> buffer(16);
    EXPECT_THROW(rig.transport->bulkRead(buffer, 1.0), ScannerError);
    EXPECT_THROW(rig.protocol.readRegister(0x101), ScannerError);
    EXPECT_EQ(rig.transport->drainBulkStream(), 0u) << "draining never throws";
    rig.transport->close();
    EXPECT_FALSE(scanner->interfaceClaimed());
    EXPECT_EQ(scanner->resetCount(), 1) << "the drained stream asks for a reset at close";
    scanner->replug();
    EXPECT_EQ(source.list().size(), 1u);
}

TEST(VirtualFaults, WhiteDropoutsInTheMotorisedStripOnly) {
    auto options = testing::quietOptions();
    options.faults.whiteDropouts = true;
    TwinRig rig(options);
    rig.setLamp(true);
    rig.setAfe({6, 19, 20}, {25, 27, 26});
    Acquire strip;
    strip.startPixel = 242;
    strip.endPixel = 242 + 12 * 864;
    strip.dpiset = 100;
    strip.lincnt = 8;
    // Stationary: intact.
    auto still = rig.stationaryStrip(strip);
    // The same window without motor movement must show no dark pixel, which ties the fault to the
    // motorised strip and not to the pixel positions.
    for (int p = 0; p < 864; ++p) {
        EXPECT_GT(sampleAt(still, strip.lineBytes(), 0, p, 1), 20000) << p;
    }
    strip.motorised = true;
    rig.program(strip);
    rig.start();
    ASSERT_TRUE(rig.waitStatus([](int s) { return (s & 0x40) == 0; }));
    auto moving = rig.read(strip.lineBytes() * 8, 0x00);
    for (int p = 0; p < 864; ++p) {
        int low = 65535;
        for (int c = 0; c < 3; ++c) {
            low = std::min(low, sampleAt(moving, strip.lineBytes(), 3, p, c));
        }
        // The dead pixels come in pairs that repeat every 126: 10 and 11, 136 and 137, and so on.
        // The comparison below works both ways, so a dropout in any other place fails as well.
        bool dead = p % 126 == 10 || p % 126 == 11;
        EXPECT_EQ(low <= 4999, dead) << "pixel " << p;
    }
}

// A small motorised image pass of whole half lines.
Acquire smallPass() {
    Acquire pass;
    pass.startPixel = 242;
    pass.endPixel = 242 + 12 * 864;
    pass.dpiset = 100;
    pass.lincnt = 40;
    pass.stripLines = false;
    pass.motorised = true;
    return pass;
}

// The device tells the moments of a job apart by what it is asked to do, counting passes
// from the opening; an aimed fault strikes only at its own moment, and only once.
TEST(VirtualFaults, AimedFaultsStrikeAtTheirPhaseOnce) {
    auto options = testing::quietOptions();
    options.faults.aimed = {{DeviceFault::transferTimeout, DevicePhase::imagePass, 2}};
    auto scanner = std::make_shared<VirtualScanner>(options);
    TwinRig rig(scanner);
    // Reads the phase and its count together. Each phase has its own count, so positioning and the
    // image pass both reach 2 in the second round.
    auto at = [&] { return std::pair(scanner->phase(), scanner->phaseOccurrence()); };
    EXPECT_EQ(at(), std::pair(DevicePhase::warmUp, 1));
    rig.setLamp(true);
    Acquire strip;
    rig.stationaryStrip(strip);
    EXPECT_EQ(at(), std::pair(DevicePhase::calibration, 1));

    const Acquire pass = smallPass();
    const std::size_t passBytes = pass.lineBytes() * static_cast<std::size_t>(pass.lines());
    for (int n = 1; n <= 2; ++n) {
        SCOPED_TRACE(n);
        rig.positionFromHome(13128);
        EXPECT_EQ(at(), std::pair(DevicePhase::positioning, n));
        rig.program(pass);
        rig.start();
        EXPECT_EQ(at(), std::pair(DevicePhase::imagePass, n));
        if (n == 2) {
            EXPECT_THROW(rig.read(passBytes, 0x08), ScannerError) << "the second pass times out";
            // The failed read is repeated after an announcement of zero bytes. The full length
            // then arrives, so the timeout cost none of the pass.
            rig.protocol.announceBulkRead(0, 0x08);
        }
        EXPECT_EQ(rig.read(passBytes, 0x08).size(), passBytes) << "struck once only";
        EXPECT_EQ(at(), std::pair(DevicePhase::afterImagePass, n));
        EXPECT_TRUE(rig.waitStatus([](int s) { return (s & 0x09) == 0x08; })) << "home again";
        if (n == 1) {
            // A strip between the passes counts as a calibration of its own, the second after the
            // one taken before the loop.
            rig.stationaryStrip(strip);
            EXPECT_EQ(at(), std::pair(DevicePhase::calibration, 2));
        }
    }
}

// A jammed carriage keeps its motor energised and goes nowhere, home included, until the
// scanner is switched off and on.
TEST(VirtualFaults, AJamHoldsTheCarriageUntilAPowerCycle) {
    auto options = testing::quietOptions();
    options.faults.aimed = {{DeviceFault::motorStall, DevicePhase::imagePass, 1}};
    auto scanner = std::make_shared<VirtualScanner>(options);
    TwinRig rig(scanner);
    rig.positionFromHome(13128);
    // Kept for an exact comparison later: a jammed carriage must not move at all, neither during
    // the pass nor on the way home.
    const double positioned = scanner->carriagePosition();
    EXPECT_GT(positioned, 13128);
    const Acquire pass = smallPass();
    rig.program(pass);
    rig.start();
    // The data still arrives in full although the carriage stands still, so a jam cannot be
    // recognised from the reads.
    rig.read(pass.lineBytes() * static_cast<std::size_t>(pass.lines()), 0x08);
    EXPECT_TRUE(scanner->carriageJammed());
    // Home is not reached even with a long wait, and the motor still counts as running afterwards.
    EXPECT_FALSE(rig.waitStatus([](int s) { return (s & 0x09) == 0x08; }, 0.05, 120));
    EXPECT_EQ(scanner->carriagePosition(), positioned) << "the pass did not move it either";
    EXPECT_TRUE(scanner->motorRunning());
    rig.transport->close();

    // The power cycle clears the jam, puts the carriage back at home and switches the motor and
    // the lamp off.
    scanner->powerCycle();
    EXPECT_FALSE(scanner->carriageJammed());
    EXPECT_TRUE(scanner->atHome());
    EXPECT_FALSE(scanner->motorRunning());
    EXPECT_FALSE(scanner->lampOn());
}

}  // namespace
}  // namespace lumivex
