// Tests of the calibration cache and its policy against a scripted GL128: fresh
// calibrations and their one retry, reuse and reload of stored entries, host entries, and
// the home checks with motor moves always given back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "asic/gl128.h"
#include "base/scanner_error.h"
#include "calibration/afe_calibration.h"
#include "calibration/calibrator.h"
#include "calibration/strip_bench.h"
#include "support/log_capture.h"
#include "support/scanner_error_capture.h"

namespace lumivex {
namespace {

using testing::LogCapture;
using testing::StripBench;
using testing::thrownBy;

// The home-check tests compare this text whole, and RetryNeedsMotorMovesAndTheCarriageAtHome also
// pins its length at 138 characters, so a new wording means changing both places.
const std::string kNotAtHome =
    "The scanner's carriage is not in its home position, and this scanner cannot be sent home "
    "by software. Switch the scanner off and on again.";

// A white strip with dropouts every 126 pixels: rejected as periodic.
int whiteWithDropouts(int, int p, int) {
    // The strip number and the channel are ignored, so each white strip is hit in all channels. In
    // a 400-pixel window the zeros fall at 10, 136, 262 and 388, which gives the n=4 of the
    // expected messages.
    return p % 126 == 10 ? 0 : 40000;
}

// Builds a fresh bench, driver and calibrator for each test. The members are constructed in the
// order they are declared and each one takes those above it, so the clock must stay first and the
// calibrator last.
class CalibratorTest : public ::testing::Test {
  protected:
    VirtualClock clock;
    StripBench bench{clock};
    Gl128 driver{bench, makeOpticFilm8100V2(), clock};
    Calibrator calibrator{driver};

    // Geometry of a small 600-dpi area: 400 pixels wide.
    static ScanGeometry window(int startx, int pixels = 400, int resolution = 600) {
        // The sensor window is derived with a fixed factor of 12 sensor pixels per output pixel,
        // which belongs to dpiset 100: 7200 / (6 * 100) = 12. With startx 10 and 400 pixels it
        // runs from 242 + 120 = 362 to 362 + 4800 = 5162. A test that passes another resolution
        // has to set registerDpiset and pixelEndx itself.
        ScanGeometry g;
        g.resolution = resolution;
        g.asicResolution = std::max(resolution, 600);
        g.startx = startx;
        g.pixels = pixels;
        g.registerDpiset = 100;
        g.pixelStartx = 242 + 12 * startx;
        g.pixelEndx = g.pixelStartx + 12 * pixels;
        g.opticalPixels = 12 * pixels;
        return g;
    }
    // Sums the strips of all three kinds, so an unchanged total before and after a call shows that
    // no part of a calibration ran.
    std::size_t stripCount() const {
        return static_cast<std::size_t>(bench.afeStrips + bench.darkStrips + bench.whiteStrips);
    }
    // Dark-only and full tables go to the same address and both count here, while motor tables go
    // elsewhere. One calibration therefore adds more than one, and a plain reload adds exactly
    // one.
    std::size_t shadingUploads() const {
        std::size_t n = 0;
        for (const auto& b : bench.ahbBlocks)
            n += b.address == gl128::kShadingTableAddress ? 1 : 0;
        return n;
    }
};

TEST_F(CalibratorTest, FreshCalibrationGivesAnAsicEntry) {
    LogCapture log;
    auto g = window(10);
    auto entry = calibrator.prepare(g);
    ASSERT_TRUE(entry);
    EXPECT_TRUE(entry->asicShading);
    EXPECT_EQ(entry->resolution, 600);
    EXPECT_EQ(entry->startx, 10);
    EXPECT_EQ(entry->pixels, 400);
    ASSERT_TRUE(entry->shadingBlob.has_value());
    EXPECT_EQ(entry->shadingBlob->size(), shadingTableSize(400));
    EXPECT_FALSE(entry->hostDark.has_value());
    EXPECT_EQ(entry->afe, calibrator.afe());
    EXPECT_EQ(calibrator.active(), entry);
    EXPECT_EQ(calibrator.loadedAsicShading(), entry);
    EXPECT_TRUE(calibrator.preferAsicShading());
    EXPECT_TRUE(driver.asicShadingReady);
    // Shading calibration refuses to run with the motor armed, so the calibrator has to switch
    // moves off for the strips; this checks that they are given back.
    EXPECT_TRUE(driver.motorMovesEnabled);
    ASSERT_EQ(calibrator.entries().size(), 1u);
    // The table in ASIC memory is the entry's.
    EXPECT_EQ(bench.ahbBlocks.back().address, gl128::kShadingTableAddress);
    // Only the last upload is compared, because a calibration first loads a dark-only table with
    // unity gains and the full one afterwards.
    EXPECT_EQ(bench.ahbBlocks.back().bytes, *entry->shadingBlob);
    EXPECT_EQ(log.startingWith("INFO GL128 running stationary AFE search (attempt 1)").size(), 1u);
    EXPECT_TRUE(log.startingWith("WARNING").empty());
}

TEST_F(CalibratorTest, SecondPrepareOfTheSameWindowTouchesNoRegister) {
    auto first = calibrator.prepare(window(10));
    const std::size_t transfers = bench.transfers.size();
    auto second = calibrator.prepare(window(10));
    // Comparing pointers shows that the cached entry itself is returned and not an equal new one.
    EXPECT_EQ(second, first);
    EXPECT_EQ(bench.transfers.size(), transfers);
    EXPECT_TRUE(calibrator.preferAsicShading());
    EXPECT_EQ(calibrator.active(), first);
}

TEST_F(CalibratorTest, ReinitialisedAsicGetsTheStoredEntryReloaded) {
    LogCapture log;
    auto entry = calibrator.prepare(window(10));
    const std::size_t strips = stripCount();
    driver.initialise(true);  // loses the shading table: asicShadingReady is cleared
    // Drops the traffic of the first calibration and of initialise, so that the single block
    // expected below can only be the reload. The strip counters must survive this call, as the
    // total taken earlier is compared after it.
    bench.clearRecords();

    auto again = calibrator.prepare(window(10));
    EXPECT_EQ(again, entry);
    EXPECT_EQ(stripCount(), strips);  // no calibration ran
    EXPECT_TRUE(driver.asicShadingReady);
    EXPECT_EQ(calibrator.afe(), entry->afe);
    EXPECT_EQ(calibrator.afeResolution(), 600);
    EXPECT_TRUE(calibrator.preferAsicShading());
    EXPECT_EQ(calibrator.loadedAsicShading(), entry);
    // A reload sends the finished table alone: no dark-only table before it and no motor table,
    // since no strip is read.
    ASSERT_EQ(bench.ahbBlocks.size(), 1u);
    EXPECT_EQ(bench.ahbBlocks[0].address, gl128::kShadingTableAddress);
    EXPECT_EQ(bench.ahbBlocks[0].bytes, *entry->shadingBlob);
    const auto afe = bench.afe();
    // The bench holds the three gains at indices 2 to 4 and the three offsets at 5 to 7. A table
    // only suits the AFE setting it was measured with, so a reload has to write both.
    for (std::size_t c = 0; c < 3; ++c) {
        EXPECT_EQ(afe[2 + c], entry->afe.gains[c]);
        EXPECT_EQ(afe[5 + c], entry->afe.offsets[c]);
    }
    EXPECT_TRUE(driver.motorMovesEnabled);
    EXPECT_EQ(log.startingWith("INFO GL128 running stationary AFE search").size(), 1u);
}

TEST_F(CalibratorTest, FirstRejectionIsRetriedOnceWithoutANewAfeSearch) {
    LogCapture log;
    // Only white strip 0 has dropouts, so attempt 1 is rejected and attempt 2 sees an even 40000
    // and passes.
    bench.whiteStrip = [](int strip, int p, int c) {
        return strip == 0 ? whiteWithDropouts(strip, p, c) : 40000;
    };
    auto entry = calibrator.prepare(window(0));
    EXPECT_TRUE(entry->asicShading);
    EXPECT_EQ(bench.whiteStrips, 2);
    // calibrateShading logs its own rejection as "colour ASIC shading rejected", which this prefix
    // does not match, so only the calibrator's retry warning is counted.
    auto warnings = log.startingWith("WARNING GL128 colour shading rejected");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(
        warnings[0],
        "WARNING GL128 colour shading rejected (periodic white dropouts (n=4)) — retrying once");
    // The AFE found in attempt 1 still fits: no second search.
    EXPECT_EQ(log.startingWith("INFO GL128 running stationary AFE search").size(), 1u);
    EXPECT_TRUE(driver.motorMovesEnabled);
}

TEST_F(CalibratorTest, SecondRejectionFailsWithItsReason) {
    LogCapture log;
    // Attempt 1 sees 4 dropouts, attempt 2 a different pattern.
    bench.whiteStrip = [](int strip, int p, int) {
        // The two patterns give different counts, so the message tells which attempt it came from.
        // A period of 126 gives 4 dropouts; the period of 63 below hits 5, 68, 131, 194, 257, 320
        // and 383, which makes 7.
        if (strip == 0)
            return p % 126 == 10 ? 0 : 40000;
        return p % 63 == 5 ? 0 : 40000;
    };
    auto e = thrownBy([&] { calibrator.prepare(window(0)); });
    EXPECT_EQ(e.kind(), ScannerError::Kind::calibration);
    EXPECT_EQ(e.message(),
              "Calibration failed (periodic white dropouts (n=7)). Retry the scan; "
              "power-cycle the scanner if it persists.");
    // Only the first rejection is logged as a retry; the second leaves as the exception, with its
    // own reason, and nothing is stored.
    EXPECT_EQ(log.startingWith("WARNING GL128 colour shading rejected").size(), 1u);
    EXPECT_TRUE(calibrator.entries().empty());
    EXPECT_TRUE(driver.motorMovesEnabled);
    EXPECT_FALSE(driver.asicShadingReady);
}

TEST_F(CalibratorTest, GainsOutOfRangeGiveAHostEntryFittedToThePass) {
    LogCapture log;
    bench.darkStrip = [](int, int p, int) { return 500 + p; };
    // Whites this close to full scale need almost no gain: 65535 / 64450 is about 1.017, under the
    // 1.02 limit for the median, so the outcome is host references. The slope over p makes every
    // pixel's value distinct, so a shifted or wrongly repeated pixel shows up.
    bench.whiteStrip = [](int, int p, int) { return 64400 + p; };
    // The shading window is 100 pixels; the pass is wider or narrower.
    for (int pixels : {103, 98}) {
        ScanGeometry g = window(0, 100);
        // Only the pass width changes; pixelEndx still spans 100 pixels. At 103 the references
        // must be extended by three copies of pixel 99 (dark 599), at 98 the last two pixels are
        // cut off.
        g.pixels = pixels;
        auto entry = calibrator.prepare(g);
        ASSERT_TRUE(entry);
        EXPECT_FALSE(entry->asicShading);
        EXPECT_FALSE(entry->shadingBlob.has_value());
        ASSERT_TRUE(entry->hostDark && entry->hostWhite);
        ASSERT_EQ(entry->hostDark->size(), static_cast<std::size_t>(pixels));
        ASSERT_EQ(entry->hostWhite->size(), static_cast<std::size_t>(pixels));
        for (std::size_t p = 0; p < entry->hostDark->size(); ++p) {
            // Beyond the window the last pixel (99) repeats.
            const int source = static_cast<int>(std::min(p, std::size_t{99}));
            EXPECT_EQ((*entry->hostDark)[p][0], 500 + source) << p;
            EXPECT_EQ((*entry->hostWhite)[p][1], 64400 + source) << p;
        }
        EXPECT_EQ(entry->afe, calibrator.afe());
        EXPECT_EQ(calibrator.active(), entry);
        EXPECT_FALSE(calibrator.loadedAsicShading());
        EXPECT_FALSE(calibrator.preferAsicShading());
        EXPECT_FALSE(driver.asicShadingReady);
    }
    EXPECT_EQ(log.startingWith("INFO GL128 host dark/white calib dpi=600 (ASIC DVDSET off)").size(),
              2u);
    // Host references are a valid outcome and not a rejection, so there is no retry.
    EXPECT_TRUE(log.startingWith("WARNING GL128 colour shading rejected").empty());
    // The widths 103 and 98 make two different windows, so the second pass neither reuses nor
    // replaces the first entry.
    EXPECT_EQ(calibrator.entries().size(), 2u);
}

TEST_F(CalibratorTest, ChoosingAHostEntryTurnsTheAsicShadingOff) {
    // Window B is calibrated with ASIC shading and loaded; window A has a host entry.
    auto asicEntry = calibrator.prepare(window(50));
    ASSERT_TRUE(driver.asicShadingReady);
    auto host = std::make_shared<CalibEntry>();
    host->resolution = 600;
    host->startx = 0;
    host->pixels = 400;
    host->asicShading = false;
    // The offsets come first and the gains second, which is why index 5 reads 300 (first offset)
    // and index 4 reads 12 (third gain) below.
    host->afe = AfeFrontend{{300, 301, 302}, {10, 11, 12}};
    host->hostDark = PixelTriples(400, {500, 500, 500});
    host->hostWhite = PixelTriples(400, {40000, 40000, 40000});
    calibrator.store(host);
    const std::size_t strips = stripCount();

    auto chosen = calibrator.prepare(window(0));
    EXPECT_EQ(chosen, host);
    EXPECT_EQ(stripCount(), strips);
    // The table of window B must not be applied to data that the host corrects with references of
    // window A, so the ready flag has to fall although nothing was uploaded.
    EXPECT_FALSE(driver.asicShadingReady);
    EXPECT_FALSE(calibrator.preferAsicShading());
    EXPECT_FALSE(calibrator.loadedAsicShading());
    EXPECT_EQ(calibrator.active(), host);
    EXPECT_EQ(calibrator.afe(), host->afe);
    EXPECT_EQ(calibrator.afeResolution(), 600);
    EXPECT_EQ(bench.afe()[5], 300);
    EXPECT_EQ(bench.afe()[4], 12);

    // Back to window B: its table is no longer trusted, so it is reloaded, not recalibrated.
    const std::size_t uploads = shadingUploads();
    auto back = calibrator.prepare(window(50));
    EXPECT_EQ(back, asicEntry);
    EXPECT_EQ(stripCount(), strips);
    EXPECT_EQ(shadingUploads(), uploads + 1);
    EXPECT_TRUE(driver.asicShadingReady);
}

TEST_F(CalibratorTest, EntryLackingItsDataIsCalibratedAfresh) {
    auto hollow = std::make_shared<CalibEntry>();
    hollow->resolution = 600;
    hollow->startx = 0;
    hollow->pixels = 400;
    hollow->asicShading = true;  // but no table
    calibrator.store(hollow);
    auto entry = calibrator.prepare(window(0));
    EXPECT_NE(entry, hollow);
    EXPECT_TRUE(entry->shadingBlob.has_value());
    // The new entry has the same resolution, startx and width, so storing it pushes out the hollow
    // one.
    ASSERT_EQ(calibrator.entries().size(), 1u);
    EXPECT_EQ(calibrator.entries()[0], entry);
}

TEST_F(CalibratorTest, StoreReplacesTheSameWindowAndKeepsTheOrder) {
    auto make = [](int resolution, int startx, int pixels) {
        auto e = std::make_shared<CalibEntry>();
        e->resolution = resolution;
        e->startx = startx;
        e->pixels = pixels;
        return e;
    };
    auto a = make(600, 0, 100);
    auto b = make(600, 10, 100);
    auto c = make(1200, 0, 100);
    auto a2 = make(600, 0, 100);
    calibrator.store(a);
    calibrator.store(b);
    calibrator.store(c);
    calibrator.store(a2);
    // Entries are matched by resolution, startx and pixels. Storing a2 removes a and appends at
    // the end, while b and c keep their order.
    EXPECT_EQ(calibrator.entries(), (std::vector<CalibEntryPtr>{b, c, a2}));
    // One pixel more in width is already another window, so this is added and nothing is replaced.
    calibrator.store(make(600, 0, 101));
    EXPECT_EQ(calibrator.entries().size(), 4u);
}

TEST_F(CalibratorTest, IsLoadedNeedsTheSameWindowAndTable) {
    auto entry = calibrator.prepare(window(0));
    EXPECT_TRUE(calibrator.isLoaded(*entry));

    CalibEntry copy = *entry;
    // Entries are compared by content and not by address, so an equal copy counts as loaded.
    EXPECT_TRUE(calibrator.isLoaded(copy));
    CalibEntry otherTable = *entry;
    (*otherTable.shadingBlob)[0] ^= 1;
    // The window is the same and a single bit of the table differs, which is enough to refuse.
    EXPECT_FALSE(calibrator.isLoaded(otherTable));
    CalibEntry otherWindow = *entry;
    otherWindow.startx = 1;
    EXPECT_FALSE(calibrator.isLoaded(otherWindow));
    CalibEntry noTable = *entry;
    noTable.shadingBlob.reset();
    EXPECT_FALSE(calibrator.isLoaded(noTable));

    // The driver's flag overrides an exact match, since a cleared flag means the table in the ASIC
    // can no longer be relied on.
    driver.asicShadingReady = false;
    EXPECT_FALSE(calibrator.isLoaded(*entry));
}

TEST_F(CalibratorTest, CarriageAwayFromHomeRefusesWithMotorMovesRestored) {
    // Both starting values are tried, so code that simply sets the flag to true on the way out
    // fails here.
    for (bool saved : {true, false}) {
        driver.motorMovesEnabled = saved;
        bench.status = [] { return 0x00; };
        auto e = thrownBy([&] { calibrator.calibrate(window(0)); });
        EXPECT_EQ(e.kind(), ScannerError::Kind::asic) << saved;
        // This message appears even when moves were allowed at the start, because calibrate
        // switches them off before it checks for home.
        EXPECT_EQ(e.message(), "Motor moves are disabled") << saved;
        EXPECT_EQ(driver.motorMovesEnabled, saved);
        EXPECT_EQ(stripCount(), 0u);
    }
}

TEST_F(CalibratorTest, RetryNeedsMotorMovesAndTheCarriageAtHome) {
    struct Case {
        const char* name;
        bool motorMoves;
        bool awayAfterRejection;
        std::string message;
    };
    const Case cases[] = {
        {"motor moves off", false, false, "Motor moves are disabled"},
        {"carriage away", true, true, kNotAtHome},
    };
    for (const auto& c : cases) {
        // Each case gets its own bench, so strip and upload counts start from zero.
        VirtualClock caseClock;
        StripBench caseBench(caseClock);
        Gl128 caseDriver(caseBench, makeOpticFilm8100V2(), caseClock);
        Calibrator caseCalibrator(caseDriver);
        LogCapture log;
        caseDriver.motorMovesEnabled = c.motorMoves;
        caseBench.whiteStrip = whiteWithDropouts;
        // The rejection uploads the dark-only table once more (the third upload); from then
        // on the carriage reads away from home.
        bool away = false;
        int uploads = 0;
        caseBench.onControlOut = [&](const ControlSetup& setup, std::span<const uint8_t> data) {
            // Recognises the header of a shading table upload: bytes 00 40 01 10, lowest first,
            // are the address 0x10014000.
            if (setup.value == 0x82 && setup.index == 0x01 && data.size() == 8 && data[0] == 0x00 &&
                data[1] == 0x40 && data[2] == 0x01 && data[3] == 0x10) {
                // The uploads of attempt 1 are the dark-only table, the full table and the
                // dark-only table again, so the third marks the rejection. Home checks before it
                // still see the carriage at home.
                away = c.awayAfterRejection && ++uploads == 3;
            }
        };
        caseBench.status = [&] { return away ? 0x00 : 0x08; };
        auto e = thrownBy([&] { caseCalibrator.calibrate(window(0)); });
        EXPECT_EQ(e.kind(), ScannerError::Kind::asic) << c.name;
        EXPECT_EQ(e.message(), c.message) << c.name;
        // One white strip shows that the refusal comes after the rejection but before attempt 2
        // reads anything. The first case is refused even with the carriage at home.
        EXPECT_EQ(caseBench.whiteStrips, 1) << c.name;
        EXPECT_EQ(log.startingWith("WARNING GL128 colour shading rejected").size(), 1u) << c.name;
        EXPECT_EQ(caseDriver.motorMovesEnabled, c.motorMoves) << c.name;
    }
    EXPECT_EQ(kNotAtHome.size(), 138u);
}

TEST_F(CalibratorTest, ErrorsOfTheCalibrationPropagateWithoutRetry) {
    bench.lampStaysBright = true;
    auto e = thrownBy([&] { calibrator.prepare(window(0)); });
    EXPECT_EQ(e.kind(), ScannerError::Kind::scan);
    // Only the start is compared, as the full message goes on with a measured mean.
    EXPECT_EQ(e.message().rfind("Calibration failed: with the lamp off", 0), 0u);
    // The lamp-off check fails ahead of the dark strip. Only a rejected result earns a retry; an
    // exception passes straight through, with moves restored and nothing stored.
    EXPECT_EQ(bench.darkStrips, 0);
    EXPECT_TRUE(driver.motorMovesEnabled);
    EXPECT_TRUE(calibrator.entries().empty());
}

TEST_F(CalibratorTest, AfeSearchRunsOnlyWhenTheStoredAfeDoesNotFit) {
    struct Case {
        // Resolution the stored AFE was found at; empty means that none is stored.
        std::optional<int> storedDpi;
        int passDpi;
        bool searched;
    };
    const Case cases[] = {{std::nullopt, 600, true},
                          {600, 150, false},
                          {1200, 2400, false},
                          {2400, 3600, true},
                          {7200, 3600, false}};
    for (const auto& c : cases) {
        VirtualClock caseClock;
        StripBench caseBench(caseClock);
        Gl128 caseDriver(caseBench, makeOpticFilm8100V2(), caseClock);
        Calibrator caseCalibrator(caseDriver);
        caseDriver.initialise();
        if (c.storedDpi) {
            caseCalibrator.useAfe(AfeFrontend{{14, 23, 24}, {21, 23, 23}}, *c.storedDpi);
        }
        ScanGeometry g = window(0, 64, c.passDpi);
        const int dpiset = caseDriver.model().registerDpisetByDpi.at(c.passDpi);
        // Sensor pixels per output pixel: dpiset 400 gives 3 and 600 gives 2. The lower bound
        // keeps the window from collapsing when the division yields 0.
        const int factor = std::max(7200 / (6 * dpiset), 1);
        g.registerDpiset = dpiset;
        g.pixelEndx = g.pixelStartx + 64 * factor;
        LogCapture log;
        auto entry = caseCalibrator.prepare(g);
        EXPECT_TRUE(entry->asicShading) << c.passDpi;
        EXPECT_EQ(log.startingWith("INFO GL128 running stationary AFE search").size(),
                  c.searched ? 1u : 0u)
            << c.storedDpi.value_or(0) << " -> " << c.passDpi;
        // A search is recorded at no less than 600 dpi. A reused AFE keeps its own resolution:
        // after 600 -> 150 it still reads 600, not 150.
        EXPECT_EQ(caseCalibrator.afeResolution(),
                  c.searched ? std::max(600, c.passDpi) : *c.storedDpi);
    }
}

TEST_F(CalibratorTest, RequireHomeForCalibration) {
    struct Case {
        const char* name;
        std::vector<int> statuses;  // successive status reads; the last one repeats
        bool motorMoves;
        std::string message;  // empty: passes
    };
    const std::vector<Case> cases = {
        {"at home", {0x08}, true, ""},
        {"first read stale", {0x00, 0x08}, true, ""},
        {"away, moves off", {0x00}, false, "Motor moves are disabled"},
        {"away twice", {0x00}, true, kNotAtHome},
        {"home on the second look", {0x00, 0x00, 0x08}, true, ""},
        {"home only on a fifth read", {0x00, 0x00, 0x00, 0x00, 0x08}, true, kNotAtHome},
    };
    for (const auto& c : cases) {
        std::size_t reads = 0;
        // Walks through the list one read at a time and then stays on the last value. Home on the
        // third read still passes, while home on the fifth comes too late, so the check gives up
        // after at most four reads.
        bench.status = [&] { return c.statuses[std::min(reads++, c.statuses.size() - 1)]; };
        driver.motorMovesEnabled = c.motorMoves;
        if (c.message.empty()) {
            EXPECT_NO_THROW(calibrator.requireHomeForCalibration()) << c.name;
        } else {
            auto e = thrownBy([&] { calibrator.requireHomeForCalibration(); });
            EXPECT_EQ(e.kind(), ScannerError::Kind::asic) << c.name;
            EXPECT_EQ(e.message(), c.message) << c.name;
        }
    }
    // A failed read is reported as an error of its own and is not taken for a carriage away from
    // home.
    bench.failStatusReads = true;
    auto e = thrownBy([&] { calibrator.requireHomeForCalibration(); });
    EXPECT_EQ(e.kind(), ScannerError::Kind::asic);
    EXPECT_EQ(e.message().rfind("GL128 status read failed: ", 0), 0u);
}

TEST_F(CalibratorTest, LoadingRestoresMotorMovesAndRefusesAwayFromHome) {
    auto entry = calibrator.prepare(window(0));
    // Marks the table as lost, so that there is something to load.
    driver.asicShadingReady = false;
    bench.status = [] { return 0x00; };
    auto e = thrownBy([&] { calibrator.loadAsicEntry(entry); });
    // Moves were enabled before the call, so this text shows that loading disarms the motor before
    // its home check. The flag is restored afterwards and the table stays marked as not ready.
    EXPECT_EQ(e.message(), "Motor moves are disabled");
    EXPECT_TRUE(driver.motorMovesEnabled);
    EXPECT_FALSE(driver.asicShadingReady);
}

}  // namespace
}  // namespace lumivex
