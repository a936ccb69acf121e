// Tests of the shading calibration against a scripted GL128 whose strips the test chooses:
// the order of its steps, the tables it uploads, its outcomes (ASIC shading, host
// references, rejection) and its failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "asic/gl128.h"
#include "base/scanner_error.h"
#include "calibration/afe_calibration.h"
#include "calibration/shading_calibration.h"
#include "calibration/strip_bench.h"
#include "support/log_capture.h"
#include "support/scanner_error_capture.h"

namespace lumivex {
namespace {

using testing::AhbBlock;
using testing::LogCapture;
using testing::StripBench;
using testing::thrownBy;

int word(const std::vector<uint8_t>& bytes, std::size_t at) {
    return bytes[at] | bytes[at + 1] << 8;
}

// A 600-dpi window of 64 pixels (12 sensor pixels each) starting at sensor pixel 242.
constexpr int kDpi = 600;
constexpr int kFirst = 242;
constexpr int kEnd = 242 + 64 * 12;
constexpr int kDpiset = 100;
constexpr int kPixels = 64;

class ShadingCalibration : public ::testing::Test {
  protected:
    VirtualClock clock;
    StripBench bench{clock};
    Gl128 driver{bench, makeOpticFilm8100V2(), clock};

    void SetUp() override {
        driver.initialise();
        driver.motorMovesEnabled = false;
        bench.clearRecords();
    }

    // The AFE setting of an earlier AFE calibration.
    const std::optional<AfeFrontend> afe = AfeFrontend{{14, 23, 24}, {21, 23, 23}};

    ShadingResult run() { return calibrateShading(driver, afe, kDpi, kFirst, kEnd, kDpiset); }

    std::vector<AhbBlock> shadingUploads() const {
        std::vector<AhbBlock> out;
        for (const auto& b : bench.ahbBlocks) {
            if (b.address == gl128::kShadingTableAddress)
                out.push_back(b);
        }
        return out;
    }
    int starts() const {
        int count = 0;
        for (const auto& w : bench.writes)
            count += w.reg == 0x0F && w.value == 0x01 ? 1 : 0;
        return count;
    }
    // Index of the first event equal to (or starting with) `text`, or -1.
    long eventIndex(const std::string& text, std::size_t from = 0) const {
        for (std::size_t i = from; i < bench.events.size(); ++i) {
            if (bench.events[i].rfind(text, 0) == 0)
                return static_cast<long>(i);
        }
        return -1;
    }
    // Every entry of a table, as (dark, gain) per entry number, padding skipped.
    static std::vector<std::pair<int, int>> entries(const std::vector<uint8_t>& table, int pixels) {
        std::vector<std::pair<int, int>> out;
        for (int w = 0; w < 3 * pixels; ++w) {
            const std::size_t slot = static_cast<std::size_t>(w + 2 * (w / 126));
            out.emplace_back(word(table, 4 * slot), word(table, 4 * slot + 2));
        }
        return out;
    }
};

TEST_F(ShadingCalibration, HealthyStripsLoadTheFullTable) {
    LogCapture log;
    bench.darkStrip = [](int, int p, int c) { return 600 + (p % 2) + c; };
    bench.whiteStrip = [](int, int, int c) { return 40000 + 1000 * c; };
    const ShadingResult result = run();
    const std::vector<uint8_t>& table = result.table;

    EXPECT_TRUE(driver.asicShadingReady);
    EXPECT_EQ(result.verdict, ShadingVerdict::asicShading);
    // The median gain is the green one: 65535 / 41000.
    EXPECT_EQ(result.reason, "ok (median gain 1.598x)");
    ASSERT_EQ(table.size(), shadingTableSize(kPixels));

    // Each pixel's own dark level (odd pixels one unit above even ones) and the gains of
    // the white strip.
    const int gains[3] = {13422, 13094, 12782};  // 65535·8192 / 40000, 41000, 42000
    auto e = entries(table, kPixels);
    for (int w = 0; w < 3 * kPixels; ++w) {
        const int c = w % 3;
        EXPECT_EQ(e[static_cast<std::size_t>(w)].first, 600 + (w / 3) % 2 + c) << w;
        EXPECT_EQ(e[static_cast<std::size_t>(w)].second, gains[c]) << w;
    }

    // Dark-only table first (unity gains), the full table last: what the ASIC holds.
    auto uploads = shadingUploads();
    ASSERT_EQ(uploads.size(), 2u);
    const auto darkOnly = entries(uploads[0].bytes, kPixels);
    for (std::size_t w = 0; w < darkOnly.size(); ++w) {
        EXPECT_EQ(darkOnly[w].first, e[w].first) << w;
        EXPECT_EQ(darkOnly[w].second, 8192) << w;
    }
    EXPECT_EQ(uploads[1].bytes, table);

    EXPECT_TRUE(log.contains("INFO GL128 colour dark strip mean=602"));
    EXPECT_TRUE(log.contains("INFO GL128 uploaded shading table (" + std::to_string(table.size()) +
                             " bytes)"));
    EXPECT_TRUE(log.contains("INFO GL128 shading white strip parked at home after AGOHOME"));
    EXPECT_TRUE(
        log.contains("INFO GL128 ASIC shading ready dpi=600 acquire=64 window=242..1010 "
                     "dpiset=100"));
    EXPECT_TRUE(bench.lampLit());
    EXPECT_EQ(bench.registers[0x02], 0x00);
}

TEST_F(ShadingCalibration, StepsRunInOrder) {
    run();
    const std::string stripBytes = std::to_string(kPixels * 768);
    const long lampOffCheck = eventIndex("ANN 00 3072");
    const long darkStrip = eventIndex("ANN 00 " + stripBytes);
    const long darkOnlyTable = eventIndex("AHB 10014000");
    const long lampOn = eventIndex("W 03=30");
    const long motorTable = eventIndex("AHB 10000000", static_cast<std::size_t>(darkOnlyTable));
    const long whiteStrip =
        eventIndex("ANN 00 " + stripBytes, static_cast<std::size_t>(darkStrip + 1));
    const long fullTable = eventIndex("AHB 10014000", static_cast<std::size_t>(darkOnlyTable + 1));
    const std::vector<long> order{lampOffCheck, darkStrip,  darkOnlyTable, lampOn,
                                  motorTable,   whiteStrip, fullTable};
    for (long i : order) {
        EXPECT_GE(i, 0);
    }
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    // The lamp goes off (0x20) before the lamp-off check's strip.
    const long lampOff = eventIndex("W 03=20");
    EXPECT_GE(lampOff, 0);
    EXPECT_LT(lampOff, lampOffCheck);

    // Dark strip started with the shading correction off, the white strip with it on and
    // the motor armed with automatic return home.
    std::vector<int> controlAtStart;
    std::vector<int> motorAtStart;
    for (std::size_t i = 0; i < bench.writes.size(); ++i) {
        if (bench.writes[i].reg == 0x0F && bench.writes[i].value == 0x01) {
            int control = -1;
            int motor = -1;
            for (std::size_t j = 0; j < i; ++j) {
                if (bench.writes[j].reg == 0x01)
                    control = bench.writes[j].value;
                if (bench.writes[j].reg == 0x02)
                    motor = bench.writes[j].value;
            }
            controlAtStart.push_back(control);
            motorAtStart.push_back(motor);
        }
    }
    ASSERT_EQ(controlAtStart.size(), 3u);  // lamp-off check, dark strip, white strip
    EXPECT_EQ(controlAtStart[1] & 0x21, 0x01);
    EXPECT_EQ(controlAtStart[2] & 0x23, 0x23);
    EXPECT_EQ(motorAtStart[1], 0x00);
    EXPECT_EQ(motorAtStart[2], 0x30);
    // Both strips read the window: 128 lines at the given dpiset.
    EXPECT_EQ(bench.lastMultiByte(0x25, 3), 128);
    EXPECT_EQ(bench.lastMultiByte(0x2C, 2), kDpiset);
    EXPECT_EQ(bench.lastMultiByte(0x82, 3), kFirst);
    EXPECT_EQ(bench.lastMultiByte(0x85, 3), kEnd);
}

TEST_F(ShadingCalibration, WhiteStripMotorTableFollowsTheLineSelection) {
    struct Case {
        int dpi;
        int dpiset;
        int exposure;
    };
    // Line selection 0 below 3600, 1 at 3600, 2 at 7200: exposure 14000 · (lsel + 1) / 4.
    const Case cases[] = {
        {600, 100, 3500}, {2400, 400, 3500}, {3600, 600, 7000}, {7200, 1200, 10500}};
    for (const auto& c : cases) {
        bench.clearRecords();
        const int factor = std::max(7200 / (6 * c.dpiset), 1);
        calibrateShading(driver, afe, c.dpi, kFirst, kFirst + 16 * factor, c.dpiset);
        EXPECT_TRUE(driver.asicShadingReady) << c.dpi;
        std::vector<uint32_t> addresses;
        for (const auto& b : bench.ahbBlocks) {
            if (b.address >= 0x10000000 && b.address <= 0x10008000) {
                addresses.push_back(b.address);
                ASSERT_EQ(b.bytes.size(), 512u);
                EXPECT_EQ(word(b.bytes, 0), c.exposure + 16) << c.dpi;
                EXPECT_EQ(word(b.bytes, 2), c.exposure) << c.dpi;
            }
        }
        EXPECT_EQ(addresses, (std::vector<uint32_t>{0x10000000, 0x10004000, 0x10008000})) << c.dpi;
        EXPECT_EQ(bench.announcements.back().bytes, 16u * 768u) << c.dpi;
    }
}

TEST_F(ShadingCalibration, GainsOutsideTheirRangeKeepHostReferences) {
    LogCapture log;
    // A white already at full scale: gains of x1.016, below the median limit.
    bench.darkStrip = [](int, int, int) { return 500; };
    bench.whiteStrip = [](int, int p, int) { return 64400 + p; };
    const ShadingResult result = run();
    const std::vector<uint8_t>& table = result.table;

    EXPECT_FALSE(driver.asicShadingReady);
    EXPECT_EQ(result.verdict, ShadingVerdict::hostFlatField);
    EXPECT_EQ(result.reason, "median gain 1.017x < 1.02x (white already at target)");
    EXPECT_EQ(result.dark, PixelTriples(kPixels, {500, 500, 500}));
    ASSERT_EQ(result.white.size(), static_cast<std::size_t>(kPixels));
    EXPECT_EQ(result.white[5], (std::array<int, 3>{64405, 64405, 64405}));

    // The ASIC is left with the dark-only table; the full one is still returned.
    auto uploads = shadingUploads();
    ASSERT_EQ(uploads.size(), 3u);
    EXPECT_EQ(uploads[2].bytes, uploads[0].bytes);
    EXPECT_EQ(uploads[1].bytes, table);
    EXPECT_NE(table, uploads[0].bytes);
    EXPECT_TRUE(
        log.contains("WARNING GL128 colour ASIC shading rejected (median gain 1.017x < "
                     "1.02x (white already at target)); DVDSET left off, host_stretch=true"));
}

TEST_F(ShadingCalibration, ImplausibleStripsAreRejectedWithoutHostReferences) {
    LogCapture log;
    bench.whiteStrip = [](int, int p, int) { return p % 126 == 10 ? 0 : 40000; };
    // 400 pixels: dropouts at 10, 136, 262 and 388.
    const ShadingResult result =
        calibrateShading(driver, afe, kDpi, kFirst, kFirst + 400 * 12, kDpiset);
    EXPECT_FALSE(driver.asicShadingReady);
    EXPECT_EQ(result.verdict, ShadingVerdict::rejected);
    EXPECT_EQ(result.reason, "periodic white dropouts (n=4)");
    EXPECT_TRUE(
        log.contains("WARNING GL128 colour ASIC shading rejected (periodic white dropouts "
                     "(n=4)); DVDSET left off, host_stretch=false"));
}

TEST_F(ShadingCalibration, RefusesWithTheMotorArmed) {
    driver.motorMovesEnabled = true;
    auto e = thrownBy([&] { run(); });
    EXPECT_EQ(e.kind(), ScannerError::Kind::scan);
    EXPECT_EQ(e.message(), "ASIC shading requires the motor disarmed");
    EXPECT_TRUE(bench.writes.empty());
}

TEST_F(ShadingCalibration, RefusesAnEmptyWindowAndACarriageAwayFromHome) {
    auto empty = thrownBy([&] { calibrateShading(driver, afe, kDpi, 500, 500, kDpiset); });
    EXPECT_EQ(empty.kind(), ScannerError::Kind::calibration);
    EXPECT_EQ(empty.message(), "shading window empty: 500..500");

    bench.status = [] { return 0x00; };
    auto away = thrownBy([&] { run(); });
    EXPECT_EQ(away.kind(), ScannerError::Kind::scan);
    EXPECT_EQ(away.message(),
              "ASIC shading start: carriage is not at home - refusing to avoid "
              "grinding. Power-cycle the scanner.");
    EXPECT_TRUE(bench.announcements.empty());
}

TEST_F(ShadingCalibration, LampThatStaysBrightFailsBeforeTheDarkStrip) {
    bench.lampStaysBright = true;
    auto e = thrownBy([&] { run(); });
    EXPECT_EQ(e.kind(), ScannerError::Kind::scan);
    EXPECT_TRUE(std::regex_match(e.message(),
                                 std::regex("Calibration failed: with the lamp off the sensor "
                                            "still reads bright \\(mean [0-9]+\\)\\. Power-cycle "
                                            "the scanner and retry\\.")))
        << e.message();
    EXPECT_EQ(bench.afeStrips, 2);  // measured, switched off once more, measured again
    EXPECT_EQ(bench.darkStrips, 0);
    EXPECT_TRUE(shadingUploads().empty());
}

TEST_F(ShadingCalibration, LampThatGoesOffOnTheSecondAskPasses) {
    LogCapture log;
    bench.lampStaysBright = true;
    int lampOffWrites = 0;
    bench.onControlOut = [&](const ControlSetup&, std::span<const uint8_t> data) {
        for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
            // lampOff and the explicit write are the first two; the check's is the third.
            if (data[i] == 0x03 && data[i + 1] == 0x20 && ++lampOffWrites == 3) {
                bench.lampStaysBright = false;
            }
        }
    };
    run();
    EXPECT_EQ(bench.afeStrips, 2);
    EXPECT_EQ(bench.darkStrips, 1);
    EXPECT_TRUE(driver.asicShadingReady);
    // Lamp state logged after each switch-off and after the switch-on.
    EXPECT_EQ(log.startingWith("INFO GL128 lamp state 0x03=").size(), 3u);
}

TEST_F(ShadingCalibration, DarkStripWithoutDataStopsTheScan) {
    // Data for the lamp-off check (first START), none for the dark strip.
    bench.status = [this] { return starts() >= 2 ? 0x48 : 0x08; };
    auto e = thrownBy([&] { run(); });
    EXPECT_EQ(e.kind(), ScannerError::Kind::scan);
    EXPECT_EQ(e.message(), "Shading strip: no stationary data ready within 30s (last status=0x48)");
    EXPECT_EQ(bench.valuesWrittenTo(0x01).back() & 0x01, 0);
    EXPECT_EQ(bench.darkStrips, 0);
}

TEST_F(ShadingCalibration, WhiteStripFailures) {
    struct Case {
        const char* name;
        int statusAfterWhiteStart;
        ScannerError::Kind kind;
        std::string message;
    };
    const Case cases[] = {
        {"no data", 0x48, ScannerError::Kind::scan,
         "Shading strip: no motorized data ready within 30s (last status=0x48)"},
        {"never home", 0x01, ScannerError::Kind::scan,
         "Shading white strip: the carriage did not return home. Power-cycle the scanner, then "
         "retry."},
    };
    for (const auto& c : cases) {
        bench.clearRecords();
        const int after = c.statusAfterWhiteStart;
        bench.status = [this, after] { return starts() >= 3 ? after : 0x08; };
        auto e = thrownBy([&] { run(); });
        EXPECT_EQ(e.kind(), c.kind) << c.name;
        EXPECT_EQ(e.message(), c.message) << c.name;
        // Motor disarmed and scan stopped on the way out.
        EXPECT_EQ(bench.valuesWrittenTo(0x02).back(), 0x00) << c.name;
        EXPECT_EQ(bench.valuesWrittenTo(0x01).back() & 0x01, 0) << c.name;
        EXPECT_FALSE(driver.asicShadingReady) << c.name;
    }
}

TEST_F(ShadingCalibration, ReinitialisesAfterAnImagePassAndRewritesTheAfe) {
    LogCapture log;
    driver.imagePassSinceInit = true;
    driver.asicShadingReady = true;
    run();
    EXPECT_TRUE(log.contains("INFO GL128 re-initialising the ASIC before stationary strips"));
    // The AFE holds the given setting again before any strip.
    const auto regs = bench.afe();
    EXPECT_EQ(regs[2], 21);
    EXPECT_EQ(regs[5], 14);
    const long gainWrite = eventIndex("W 5E=15");  // gain 21 of channel 0
    EXPECT_GE(gainWrite, 0);
    EXPECT_LT(gainWrite, eventIndex("ANN"));
}

}  // namespace
}  // namespace lumivex
