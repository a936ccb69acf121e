// Tests of image-pass programming: the register image at 600 and 7200 dpi, the exposure
// clamp, native-resolution doubling, refusals before any register write, the travel
// limit, and the order of positioning, table uploads, AFE codes and the register map.
#include <gtest/gtest.h>

#include <algorithm>

#include "asic/gl128.h"
#include "asic/scripted_asic.h"
#include "base/scanner_error.h"
#include "support/log_capture.h"
#include "support/scanner_error_capture.h"

namespace lumivex {
namespace {

using testing::ScriptedAsic;
using testing::thrownBy;

// Runs configureImagePass against the scripted ASIC and compares what reached the registers with
// worked-out values. SetUp initialises the driver first, then clears the records and lets feeds
// complete after a simulated 0.2 s, so the recorded events belong to the pass alone. With motor
// moves enabled, the events begin with the two positioning feeds, followed by the table uploads,
// AFE codes if given, the register map, and last the lamp and 0x37.
class Gl128Pass : public ::testing::Test {
  protected:
    VirtualClock clock;
    ScriptedAsic asic{clock};
    Gl128 driver{asic, makeOpticFilm8100V2(), clock};

    void SetUp() override {
        driver.initialise();
        asic.clearRecords();
        asic.simulateFeeds(0.2);
    }

    // Events from the last scan motor table upload on: AFE codes, register map, lamp.
    std::vector<std::string> eventsAfterTables() const {
        // The motor table goes out several times, so the search runs backwards to find the last
        // upload. base() of a reverse iterator points one past the element found, so the result
        // starts right after the upload. If there is none, the whole event list is returned.
        auto it = std::find(asic.events.rbegin(), asic.events.rend(), "AHB 10008000 512");
        return {it.base(), asic.events.end()};
    }
};

// The rows below fill this struct by position, so a field added or moved here shifts the meaning
// of the numbers in each row.
struct PassCase {
    const char* name;
    int dpi;
    int exposure;
    bool shortExposure;
    bool longClock;
    bool shading;
    bool moves;
    // expected
    int lincnt, linePeriod, dpiset, exposureReg, timing, lineSelect, control, pixelClock;
    int motorExposure;
};

// Motor exposure is the exposure divided by 7200 / dpi in whole numbers: 14000 / 12 gives 1166 at
// 600 dpi, and 30000 / 6 gives 5000 at 1200. At 7200 dpi exposures below 28000 are doubled, so
// 14000 becomes 28000 while 42000 stays as it is. The line period is 16035 whether or not doubling
// applies. ASIC shading adds bit 0x20 to the control value.
TEST_F(Gl128Pass, RegisterImages) {
    const PassCase cases[] = {
        // 600 dpi: sensor span 10368 at 1/12 -> 864 pixels, line period 864 / 4 + 10851.
        {"600 short", 600, 0, true, false, false, false, 2420, 11067, 100, 14000, 1, 0x80, 0x02, 2,
         14000 / 12},
        {"600 with ASIC shading, positioned", 600, 0, true, false, true, true, 2420, 11067, 100,
         14000, 1, 0x80, 0x22, 2, 14000 / 12},
        {"150 runs at 600", 150, 0, true, false, false, false, 2420, 11067, 100, 14000, 1, 0x80,
         0x02, 2, 14000 / 12},
        {"1200 long clock", 1200, 30000, false, true, false, false, 4 * (1200 + 9), 11283, 200,
         30000, 2, 0x80, 0x02, 1, 30000 / 6},
        // 7200 dpi, short exposure: doubled (line select bit 0x01, twice the motor exposure).
        {"7200 short", 7200, 0, true, false, false, false, 29012, 16035, 1200, 14000, 23, 0x81,
         0x02, 1, 28000},
        // 7200 dpi, long exposure: not doubled; the dummy timing is rescaled to the window.
        {"7200 long exposure", 7200, 42000, false, false, false, false, 29012, 16035, 1200, 42000,
         16, 0x80, 0x02, 1, 42000},
        {"7200 positioned", 7200, 0, true, false, false, true, 29012, 16035, 1200, 14000, 16, 0x81,
         0x02, 1, 28000},
        // Just under doubling: 27999 is doubled, but the motor exposure floor is 28000.
        {"7200 at the doubling edge", 7200, 27999, false, false, false, false, 29012, 16035, 1200,
         27999, 23, 0x81, 0x02, 1, 55998},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asic.clearRecords();
        // The same ASIC and driver serve all the cases, so the START of a positioned case has to
        // be forgotten before the next one.
        asic.lastStartTime.reset();
        driver.asicShadingReady = c.shading;
        driver.motorMovesEnabled = c.moves;
        testing::LogCapture log;
        ScanGeometry g = makeScanGeometry(c.dpi, driver.model(), std::nullopt);
        driver.configureImagePass(g, c.exposure, c.shortExposure, c.longClock, std::nullopt);

        // lastMultiByte joins consecutive registers with the high byte first: a line count of 2420
        // is 0x000974, held as 00, 09 and 74 in 0x25 to 0x27.
        EXPECT_EQ(asic.lastMultiByte(0x25, 3), c.lincnt);
        EXPECT_EQ(asic.lastMultiByte(0x28, 3), c.linePeriod);
        EXPECT_EQ(asic.lastMultiByte(0x2C, 2), c.dpiset);
        EXPECT_EQ(asic.lastMultiByte(0x82, 3), g.pixelStartx);
        EXPECT_EQ(asic.lastMultiByte(0x85, 3), g.pixelEndx);
        EXPECT_EQ(asic.lastMultiByte(0x7D, 3), c.exposureReg);
        // The feed length must be back at 1 when the pass is programmed, whatever the positioning
        // feeds used.
        EXPECT_EQ(asic.lastMultiByte(0x3D, 3), 1);
        EXPECT_EQ(asic.registers[0x2B], c.timing);
        EXPECT_EQ(asic.registers[0x1D], c.lineSelect);
        EXPECT_EQ(asic.registers[0x01], c.control);
        EXPECT_EQ(asic.registers[0xA5], c.pixelClock);
        EXPECT_EQ(asic.registers[0xAB], c.pixelClock);
        EXPECT_EQ(asic.registers[0x02], 0x30);
        EXPECT_EQ(asic.registers[0x33], 0x1F);
        EXPECT_EQ(asic.registers[0xAF], 0xFF);
        // 0x0F starts the motor, so two writes stand for the two positioning feeds. Programming
        // the pass does not start the scan.
        EXPECT_EQ(asic.valuesWrittenTo(0x0F).size(), c.moves ? 2u : 0u);
        EXPECT_TRUE(asic.valuesWrittenTo(0x0D).empty());

        // The tables: the fast acceleration table twice and the motor table three times.
        ASSERT_GE(asic.ahbBlocks.size(), 5u);
        auto n = asic.ahbBlocks.size();
        // Blocks are counted from the end because a positioned case has the uploads of its feeds
        // in front of them.
        EXPECT_EQ(asic.ahbBlocks[n - 5].address, 0x1000C000u);
        EXPECT_EQ(asic.ahbBlocks[n - 4].address, 0x10010000u);
        EXPECT_EQ(asic.ahbBlocks[n - 1].bytes, scanMotorTable(c.motorExposure));

        // After the tables: the map in ascending order, then lamp on and 0x37 restored.
        auto tail = eventsAfterTables();
        ASSERT_GE(tail.size(), 3u);
        EXPECT_EQ(tail[tail.size() - 2], "W 03=30");
        EXPECT_EQ(tail.back(), "W 37=C0");
        // Removes the lamp and 0x37 writes, which come after the map on purpose and would break
        // the ascending order checked next.
        tail.resize(tail.size() - 2);
        std::vector<int> regs;
        for (const auto& e : tail) {
            // Cuts out the digits between "W " and "=" and reads them as hex, so "W 115=80" gives
            // 0x115.
            regs.push_back(std::stoi(e.substr(2, e.find('=') - 2), nullptr, 16));
        }
        EXPECT_TRUE(std::is_sorted(regs.begin(), regs.end()));
        // In a sorted list any duplicates are neighbours, so finding none proves that each
        // register of the map is written once.
        EXPECT_EQ(std::adjacent_find(regs.begin(), regs.end()), regs.end());
        // These registers are handled outside the map: lamp and 0x37 follow it, and 0x51, 0x5D and
        // 0x5E form the AFE window, which stays unused because no codes were passed. rfind with
        // position 0 tests for a prefix.
        for (const char* absent : {"W 03=", "W 37=", "W 0D=", "W 0F=", "W 51=", "W 5D=", "W 5E="}) {
            EXPECT_TRUE(std::none_of(tail.begin(), tail.end(), [&](const std::string& e) {
                return e.rfind(absent, 0) == 0;
            })) << absent;
        }
        EXPECT_EQ(tail.back(), "W 115=80");

        EXPECT_TRUE(driver.imagePassSinceInit);
        EXPECT_EQ(driver.cached(0x03, -1), 0x30);
        EXPECT_EQ(driver.cached(0x25, -1), asic.registers[0x25]);  // the map is cached whole
        // The log names the requested resolution, so the 150 dpi case logs 150 although its
        // register values are those of 600 dpi.
        EXPECT_TRUE(log.contains(concatText(
            "INFO GL128 configured ", c.dpi, "dpi dpiset=", c.dpiset, " lincnt=", c.lincnt,
            " str=", g.pixelStartx, " end=", g.pixelEndx, " exposure=", c.exposureReg)));
    }
}

TEST_F(Gl128Pass, PositioningFeedsCarryThePassRegisters) {
    ScanGeometry g = makeScanGeometry(7200, driver.model(), std::nullopt);
    driver.configureImagePass(g, 0, true, false, std::nullopt);
    // Both feeds write the pass image (with its strip timing) before the map itself.
    EXPECT_EQ(asic.valuesWrittenTo(0x2B), (std::vector<int>{16, 16, 16}));
    EXPECT_EQ(asic.valuesWrittenTo(0xAF), (std::vector<int>{0x7F, 0xFF, 0xFF}));
    // The feeds set bit 0x08 in 0x05 for themselves; the map then restores the pass value 0x40.
    EXPECT_EQ(asic.valuesWrittenTo(0x05), (std::vector<int>{0x48, 0x48, 0x40}));
    auto feedl = asic.valuesWrittenTo(0x3E);
    auto feedlLow = asic.valuesWrittenTo(0x3F);
    // Five writes: the reference feed and its reset to 1, the feed to the scan start and its
    // reset, and the 1 in the map. Index 2 is therefore the feed to the scan start.
    ASSERT_EQ(feedl.size(), 5u);
    EXPECT_EQ(feedl[2] << 8 | feedlLow[2], 13128);  // full frame starts at the window top
}

// An exposure above 85000 is lowered with a warning instead of being refused. The motor table must
// follow the clamped value, 85000 / 12 = 7083, and not the requested 90000, or motor and sensor
// timing would disagree.
TEST_F(Gl128Pass, ExposureAboveTheHardwareMaximumIsClamped) {
    testing::LogCapture log;
    driver.motorMovesEnabled = false;
    ScanGeometry g = makeScanGeometry(600, driver.model(), std::nullopt);
    driver.configureImagePass(g, 90000, false, false, std::nullopt);
    EXPECT_EQ(asic.lastMultiByte(0x7D, 3), 85000);
    EXPECT_EQ(log.startingWith("WARNING "),
              std::vector<std::string>{
                  "WARNING REG_EXPOSURE 90000 above hardware max 85000 \u2014 clamping"});
    EXPECT_EQ(asic.ahbBlocks.back().bytes, scanMotorTable(85000 / 12));
    EXPECT_TRUE(log.contains("exposure=85000"));
}

// Each code takes three writes: its index to 0x51, then the high byte to 0x5D and the low byte to
// 0x5E. The second triple goes out first, at indexes 2 to 4, and the first triple follows at 5 to
// 7. 279 is 0x0117, so it is sent as 01 and 17 and shows that the high byte is not lost.
TEST_F(Gl128Pass, AfeCodesGoThroughTheWindowBeforeTheMap) {
    driver.motorMovesEnabled = false;
    ScanGeometry g = makeScanGeometry(600, driver.model(), std::nullopt);
    driver.configureImagePass(g, 0, true, false, AfeFrontend{{15, 279, 19}, {30, 31, 32}});
    auto tail = eventsAfterTables();
    std::vector<std::string> afe(tail.begin(), tail.begin() + 18);
    EXPECT_EQ(afe, (std::vector<std::string>{"W 51=02", "W 5D=00", "W 5E=1E", "W 51=03", "W 5D=00",
                                             "W 5E=1F", "W 51=04", "W 5D=00", "W 5E=20", "W 51=05",
                                             "W 5D=00", "W 5E=0F", "W 51=06", "W 5D=01", "W 5E=17",
                                             "W 51=07", "W 5D=00", "W 5E=13"}));
    // Six codes at three writes each fill positions 0 to 17, so the register map has to begin at
    // 18.
    EXPECT_EQ(tail[18], "W 01=02");
}

// Each case spoils a copy of a valid geometry or the model of a new driver. The exposure of 70000
// lies under the 85000 clamp and is too long to be doubled, but it exceeds 65535, the largest
// value a 16-bit table word can hold.
TEST_F(Gl128Pass, RefusalsBeforeAnyRegisterWrite) {
    ScanGeometry good = makeScanGeometry(600, driver.model(), std::nullopt);
    struct Case {
        const char* name;
        std::function<void(ScanGeometry&, Gl128Model&)> spoil;
        int exposure;
        ScannerError::Kind kind;
        std::string message;
    };
    const Case cases[] = {
        {"span", [](ScanGeometry& g, Gl128Model&) { g.opticalPixels += 1; }, 0,
         ScannerError::Kind::scan, "STR/END span 10368 != optical pixels 10369 at 600 dpi"},
        {"line bytes", [](ScanGeometry& g, Gl128Model&) { g.lineBytes += 6; }, 0,
         ScannerError::Kind::scan, "STR/END span 10368 != optical pixels 10368 at 600 dpi"},
        {"dummy", [](ScanGeometry&, Gl128Model& m) { m.dummyByDpi.erase(600); }, 0,
         ScannerError::Kind::scan, "No register values for 600 dpi on OpticFilm 8100 (V2)"},
        // A motor exposure the 16-bit table cannot hold fails while the carriage is home.
        {"motor table",
         [](ScanGeometry& g, Gl128Model& m) { g = makeScanGeometry(7200, m, std::nullopt); }, 70000,
         ScannerError::Kind::asic,
         "channel exposure 70000 does not fit the AHB scan motor table's 16-bit words"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A driver built for the case keeps the altered model away from the others, and its
        // imagePassSinceInit has not been set by an earlier pass.
        Gl128 fresh{asic, makeOpticFilm8100V2(), clock};
        ScanGeometry g = good;
        c.spoil(g, fresh.model());
        asic.clearRecords();
        ScannerError e = thrownBy(
            [&] { fresh.configureImagePass(g, c.exposure, c.exposure == 0, false, std::nullopt); });
        EXPECT_EQ(e.kind(), c.kind);
        EXPECT_EQ(e.message(), c.message);
        // No transfer at all may happen, so a refused pass leaves both carriage and registers as
        // they were.
        EXPECT_TRUE(asic.transfers.empty());
        EXPECT_FALSE(fresh.imagePassSinceInit);
    }
}

TEST_F(Gl128Pass, BottomAreaWithinTheTravelLimitIsProgrammed) {
    const NormArea area{0.2, 0.95, 0.8, 1.0};
    ScanGeometry g = makeScanGeometry(600, driver.model(), area);
    driver.configureImagePass(g, 0, true, false, std::nullopt);
    EXPECT_EQ(asic.lastMultiByte(0x25, 3), g.registerLincnt);
    // The second positioning feed goes to the area's top.
    auto high = asic.valuesWrittenTo(0x3E);
    auto low = asic.valuesWrittenTo(0x3F);
    auto top = asic.valuesWrittenTo(0x3D);
    ASSERT_EQ(high.size(), 5u);
    // All three bytes of the feed length are joined here. Index 2 is again the second feed, which
    // must end where scanStartSteps places the top of the area.
    EXPECT_EQ(top[2] << 16 | high[2] << 8 | low[2], scanStartSteps(driver.model(), area));
}

TEST_F(Gl128Pass, AreaPastTheTravelLimitIsRefusedBeforeTheCarriageMoves) {
    Gl128Model shortTravel = makeOpticFilm8100V2();
    // The stock limit of 27648 lies just beyond the scan window's end at 27636. Lowering it to
    // 27400 puts the end of the window out of reach, so an area that extends to the bottom must be
    // refused.
    shortTravel.maxTravelEndSteps = 27400;
    Gl128 limited{asic, shortTravel, clock};
    const NormArea area{0.0, 0.9, 1.0, 1.0};
    ScanGeometry g = makeScanGeometry(7200, shortTravel, area);
    // The allowed line count comes from the travel left between the top of the area and the limit,
    // converted at 7200 dpi.
    int limit = lincntForTravel(shortTravel, 7200, 27400 - scanStartSteps(shortTravel, area));
    // Confirms the premise: if the area fitted, the refusal below would prove nothing.
    ASSERT_GT(g.registerLincnt, limit);
    asic.clearRecords();
    ScannerError e = thrownBy([&] { limited.configureImagePass(g, 0, true, false, std::nullopt); });
    EXPECT_EQ(e.kind(), ScannerError::Kind::scan);
    EXPECT_EQ(e.message(),
              concatText("The selection runs past the scanner's travel limit at 7200 dpi (LINCNT ",
                         g.registerLincnt, " > ", limit, ")."));
    EXPECT_TRUE(asic.transfers.empty());

    // Without motor moves nothing travels, so nothing is checked.
    limited.motorMovesEnabled = false;
    EXPECT_NO_THROW(limited.configureImagePass(g, 0, true, false, std::nullopt));
}

}  // namespace
}  // namespace lumivex
