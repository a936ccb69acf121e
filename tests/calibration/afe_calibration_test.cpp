// Tests of the AFE calibration against a scripted GL128 with a linear front-end model:
// the AFE write, the stationary strip read with its one retry, the offset search and the
// whole calibration.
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
using testing::ScriptedAsic;
using testing::StripBench;
using testing::thrownBy;

// The members must stay in this order: the bench is built on the clock, and the driver on both, so
// each has to exist before the next and outlive it.
class AfeCalibration : public ::testing::Test {
  protected:
    VirtualClock clock;
    StripBench bench{clock};
    Gl128 driver{bench, makeOpticFilm8100V2(), clock};

    // Counts the START commands, writes of 01 to register 0x0F, from the recorded writes, so the
    // number refers to the time since the records were last cleared.
    int starts() const {
        int count = 0;
        for (const auto& w : bench.writes) {
            count += w.reg == 0x0F && w.value == 0x01 ? 1 : 0;
        }
        return count;
    }
    // A bench whose status says "no data" until the `readyAfterStart`-th START.
    void dataReadyAfterStart(int readyAfterStart) {
        // The two values differ only in bit 0x40, which is set while there is no data. The count
        // is taken afresh at each status read, so the answer changes as soon as the driver writes
        // the START in question.
        bench.status = [this, readyAfterStart] {
            return starts() >= readyAfterStart ? 0x08 : 0x48;
        };
    }
};

TEST_F(AfeCalibration, WriteAfeGoesThroughTheWindowInAddressOrder) {
    // The offsets come first in the struct, but the gains go out first, to addresses 2 to 4,
    // followed by the offsets at 5 to 7. Each value takes three writes: the address to 0x51, the
    // high byte to 0x5D and the low byte to 0x5E. Offset 511 is 0x1FF, so it appears as 5D=01,
    // 5E=FF.
    driver.writeAfe(AfeFrontend{{511, 257, 0}, {63, 1, 0}});
    const std::vector<std::string> expected{"W 51=02", "W 5D=00", "W 5E=3F", "W 51=03", "W 5D=00",
                                            "W 5E=01", "W 51=04", "W 5D=00", "W 5E=00", "W 51=05",
                                            "W 5D=01", "W 5E=FF", "W 51=06", "W 5D=01", "W 5E=01",
                                            "W 51=07", "W 5D=00", "W 5E=00"};
    EXPECT_EQ(bench.events, expected);
    // The AFE window is not a control register: nothing of it is cached.
    EXPECT_FALSE(driver.regCache().contains(0x51));
    EXPECT_FALSE(driver.regCache().contains(0x5E));
}

TEST_F(AfeCalibration, WriteAfeStopsAtTheFirstFailure) {
    int outs = 0;
    bench.onControlOut = [&](const ControlSetup&, std::span<const uint8_t>) {
        // The third transfer throws. The count of 3 checked below includes that failed one, which
        // shows that nothing was sent after it.
        if (++outs == 3) {
            throw ScannerError::usb("pipe stalled");
        }
    };
    auto e = thrownBy([&] { driver.writeAfe(AfeFrontend{{1, 2, 3}, {4, 5, 6}}); });
    EXPECT_EQ(e.message(), "pipe stalled");
    EXPECT_EQ(bench.controlOutCount(), 3u);
}

TEST_F(AfeCalibration, StripIsAnnouncedReadAndStopped) {
    driver.initialise();
    // Without this, the writes made by the boot would be mixed with those of the strip.
    bench.clearRecords();
    auto strip = acquireStrip(driver, afe::kNarrowBytes, 10979, 2, false, 5.0);
    // At three 16-bit samples, or 6 bytes, per pixel, 3072 bytes are 512 pixels.
    EXPECT_EQ(strip.size(), 3072u);
    ASSERT_EQ(bench.announcements.size(), 1u);
    EXPECT_EQ(bench.announcements[0].bytes, 3072u);
    EXPECT_EQ(bench.announcements[0].index, 0x00);
    EXPECT_EQ(starts(), 1);
    // Narrow programming with the given line period and timing.
    EXPECT_EQ(bench.lastMultiByte(0x28, 3), 10979);
    EXPECT_EQ(bench.valuesWrittenTo(0x2B).back(), 2);
    // 0x240 is 576, the 512 pixels of the strip plus 64. The wide strip keeps the same distance:
    // 0x28CA is 10442 for its 10378 pixels.
    EXPECT_EQ(bench.lastMultiByte(0x85, 3), 0x240);
    // The scan is stopped after the read: scan enable cleared last.
    EXPECT_EQ(bench.events.back(), "W 01=" + ScriptedAsic::hex("", bench.registers[0x01], 2));
    EXPECT_EQ(bench.registers[0x01] & 0x01, 0);
    EXPECT_EQ(bench.valuesWrittenTo(0x01).back() & 0x01, 0);
}

TEST_F(AfeCalibration, WideStripIsReadInChunksOf61440) {
    driver.initialise();
    bench.clearRecords();
    auto strip = acquireStrip(driver, afe::kWideBytes, 13445, 23, false, 5.0);
    EXPECT_EQ(strip.size(), 62268u);
    ASSERT_EQ(bench.bulkReads.size(), 2u);
    // The strip's 62268 bytes are split into one full chunk of 61440 and the remaining 828, so the
    // last read asks for no more than is still due.
    EXPECT_EQ(bench.bulkReads[0].first, 61440u);
    EXPECT_EQ(bench.bulkReads[1].first, 828u);
    EXPECT_EQ(bench.lastMultiByte(0x85, 3), 0x28CA);  // wide window
    const auto reads = bench.ofKind(testing::Transfer::Kind::bulkRead);
    for (const auto& t : reads) {
        EXPECT_DOUBLE_EQ(t.timeout, 5.0);
    }
}

TEST_F(AfeCalibration, StripDefaultsIgnoreTheGivenTiming) {
    driver.initialise();
    // With the flag set, the strip runs at its default line period and timing. The absurd 99999
    // and 77 would show up in the registers if they were used after all.
    acquireStrip(driver, afe::kNarrowBytes, 99999, 77, true, 5.0);
    EXPECT_EQ(bench.lastMultiByte(0x28, 3), 10979);
    EXPECT_EQ(bench.valuesWrittenTo(0x2B).back(), 2);
}

TEST_F(AfeCalibration, StripStartIsRetriedOnceWithAWarning) {
    LogCapture log;
    // The first START leaves the status at 0x48 until the wait runs out; the second one turns it
    // to 0x08, so the retry succeeds and leaves just a warning behind.
    dataReadyAfterStart(2);
    auto strip = acquireStrip(driver, afe::kNarrowBytes, 10979, 2, false, 5.0);
    EXPECT_EQ(strip.size(), 3072u);
    EXPECT_EQ(starts(), 2);
    auto warnings = log.startingWith("WARNING GL128 AFE strip START retry after: ");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0],
              "WARNING GL128 AFE strip START retry after: scan(\"AFE strip: no stationary data "
              "ready within 5s (last status=0x48)\")");
}

TEST_F(AfeCalibration, StripThatNeverDeliversFailsAfterTheSecondStart) {
    LogCapture log;
    // 99 is far beyond the number of starts the driver attempts, so the data never becomes ready.
    // The second timeout is thrown to the caller instead of leading to a third START.
    dataReadyAfterStart(99);
    auto e = thrownBy([&] { acquireStrip(driver, afe::kNarrowBytes, 10979, 2, false, 5.0); });
    EXPECT_EQ(e.kind(), ScannerError::Kind::scan);
    EXPECT_EQ(e.message(), "AFE strip: no stationary data ready within 5s (last status=0x48)");
    EXPECT_EQ(starts(), 2);
    EXPECT_EQ(log.startingWith("WARNING GL128 AFE strip START retry after: ").size(), 1u);
    // The announcement of the bulk read comes after the wait for data, so a strip that is never
    // ready must not announce one.
    EXPECT_TRUE(bench.announcements.empty());
}

TEST_F(AfeCalibration, StatusReadFailureDuringTheWaitIsNotRetried) {
    LogCapture log;
    driver.initialise();
    // Status reads are made to fail from the START onwards, not earlier, so that the programming
    // before it still works and the failure hits the wait itself. The payload is read as pairs of
    // register and value, hence the step of 2 and the check that a second byte exists.
    bench.onControlOut = [this](const ControlSetup&, std::span<const uint8_t> data) {
        for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
            if (data[i] == 0x0F && data[i + 1] == 0x01) {
                bench.failStatusReads = true;
            }
        }
    };
    auto e = thrownBy([&] { acquireStrip(driver, afe::kNarrowBytes, 10979, 2, false, 5.0); });
    // The retry is meant for a wait that ran out, which is a scan error. A failed status read
    // keeps its own kind and is passed on after the first START.
    EXPECT_EQ(e.kind(), ScannerError::Kind::asic);
    EXPECT_EQ(e.message().rfind("GL128 status read failed: ", 0), 0u) << e.message();
    EXPECT_EQ(starts(), 1);
    EXPECT_TRUE(log.startingWith("WARNING GL128 AFE strip START retry").empty());
}

TEST_F(AfeCalibration, EmptyChunkMidTransferIsAUsbError) {
    driver.initialise();
    // A read that succeeds with zero bytes makes no progress. It has to end the transfer with an
    // error, as a loop waiting for the rest would not finish.
    bench.bulkSource = [](std::span<uint8_t>) { return std::size_t{0}; };
    auto e = thrownBy([&] { acquireStrip(driver, afe::kNarrowBytes, 10979, 2, false, 5.0); });
    EXPECT_EQ(e.kind(), ScannerError::Kind::usb);
    EXPECT_EQ(e.message(),
              "The scanner stopped sending calibration data. Switch the scanner off and on again, "
              "then try again.");
}

TEST_F(AfeCalibration, SurplusBytesAreDropped) {
    // A transport that claims more than the buffer held must not grow the strip.
    driver.initialise();
    bench.bulkSource = [](std::span<uint8_t> out) {
        std::fill(out.begin(), out.end(), 0x11);
        // If this claim were believed, the first chunk would count as 61440 + 4096 = 65536 bytes,
        // more than the whole strip of 62268, and the second read would be left out. The two reads
        // expected below show that each chunk counts for no more than was asked.
        return out.size() + 4096;
    };
    auto strip = acquireStrip(driver, afe::kWideBytes, 13445, 23, false, 5.0);
    EXPECT_EQ(strip.size(), 62268u);
    EXPECT_EQ(bench.bulkReads.size(), 2u);
    EXPECT_TRUE(std::all_of(strip.begin(), strip.end(), [](uint8_t b) { return b == 0x11; }));
}

TEST_F(AfeCalibration, SearchOffsetsSolvesEachChannelAndFallsBackOnADeadOne) {
    LogCapture log;
    // Channel 1 does not respond to the offset at all.
    bench.unitsPerOffsetCode = {8.0, 0.0, 8.0};
    driver.initialise();
    bench.clearRecords();
    // The fallback codes are the same numbers as the solved ones, so it is the warning checked
    // below, not the result, that shows a fallback took place.
    auto codes = searchOffsets(driver, {0, 0, 0}, 10979, 2, {-95, -82, -81}, 48.0);
    // (48 − dark) / 8 on the live channels.
    EXPECT_EQ(codes, (std::array<int, 3>{-95, -82, -81}));
    EXPECT_EQ(bench.afeStrips, 2);
    // The probes: offsets 128 then 255, each read by one narrow strip.
    std::vector<int> offsetWrites;
    // A write to 0x5E means nothing without the address selected before it, so the last value
    // written to 0x51 is carried along; -1 stands for none yet. Address 5 is the offset of channel
    // 0. The low byte is enough here, as both probes fit into 8 bits.
    int address = -1;
    for (const auto& w : bench.writes) {
        if (w.reg == 0x51)
            address = w.value;
        if (w.reg == 0x5E && address == 5)
            offsetWrites.push_back(w.value);
    }
    EXPECT_EQ(offsetWrites, (std::vector<int>{128, 255}));
    auto warnings = log.startingWith("WARNING ");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0],
              "WARNING GL128 AFE: optical black barely moved; using SilverFast's codes [-95, -82, "
              "-81] on those channels");
}

TEST_F(AfeCalibration, SearchOffsetsSlopeLimitAndClamp) {
    struct Case {
        double dark;
        double unitsPerCode;
        double target;
        int code;
        bool warned;
    };
    // The code is (target - dark) / units per code, rounded with ties to even and clamped to
    // -255..255. For the first case that is (48 - 808) / 8 = -95, and for the second (48 - 808) /
    // 4 = -190. The units per code are not given to the search; it derives them from its two
    // probes.
    const Case cases[] = {
        {808, 8, 48, -95, false},
        {808, 4, 48, -190, false},   // exactly 4 units per code still counts as moving
        {808, 3.9, 48, 7, true},     // below 4: fallback
        {5000, 8, 48, -255, false},  // -619 clamped
        {10, 8, 4000, 255, false},   // 498.75 clamped
        {100, 8, 1280, 148, false},  // (1280 − 100) / 8 = 147.5, a tie, to even 148
        {108, 8, 1280, 146, false},  // 146.5 to 146
    };
    // Initialised first, as the calibration does: the boot resets the AFE.
    driver.initialise();
    for (const auto& c : cases) {
        // A new capture for each case, so that warnings from earlier cases are not counted again.
        LogCapture log;
        bench.darkLevel = {c.dark, c.dark, c.dark};
        bench.unitsPerOffsetCode = {c.unitsPerCode, c.unitsPerCode, c.unitsPerCode};
        // The fallback 7 is not the solution of any case, so a result of 7 can only come from the
        // fallback. All three channels falling back still give a single warning.
        auto codes = searchOffsets(driver, {0, 0, 0}, 10979, 2, {7, 7, 7}, c.target);
        EXPECT_EQ(codes, (std::array<int, 3>{c.code, c.code, c.code}))
            << c.dark << " " << c.unitsPerCode;
        EXPECT_EQ(log.startingWith("WARNING ").size(), c.warned ? 1u : 0u) << c.unitsPerCode;
    }
}

TEST_F(AfeCalibration, SearchOffsetsUsesTheGivenGains) {
    // At gain code 30 (x1.66) the black moves about 13 units per code; the solve must follow.
    bench.darkLevel = {500, 500, 500};
    driver.initialise();
    auto codes = searchOffsets(driver, {30, 30, 30}, 13445, 23, {0, 0, 0}, 1280.0);
    // The gain factor for a code is 75.6 / (75.6 - code), here about 1.658. The black before
    // amplification must then be 1280 / 1.658, about 772, which gives the code (772 - 500) / 8 =
    // 34.
    const double gain = 75.6 / (75.6 - 30);
    // The code whose black, amplified, is nearest the target.
    for (int c : codes) {
        const double black = (500 + 8.0 * c) * gain;
        // The nearest whole code can miss the target by half an amplified step, 8 x 1.658 / 2 or
        // about 6.6 units; one more unit is allowed on top.
        EXPECT_LE(std::abs(black - 1280), 8.0 * gain / 2 + 1) << c;
    }
    // The line period and timing passed in are used for the probes, unlike the strip defaults of
    // 10979 and 2.
    EXPECT_EQ(bench.lastMultiByte(0x28, 3), 13445);
    EXPECT_EQ(bench.valuesWrittenTo(0x2B).back(), 23);
}

TEST_F(AfeCalibration, CalibrateAfePutsBlackAndWhiteOnTheirTargets) {
    LogCapture log;
    driver.initialise();
    bench.clearRecords();  // the boot writes 0x2B too
    auto afe = calibrateAfe(driver, 1200);
    EXPECT_FALSE(driver.usbPlanarRGB);
    EXPECT_TRUE(bench.lampLit());

    // The AFE holds the result.
    const auto regs = bench.afe();
    // Gains sit at AFE addresses 2 to 4 and offsets at 5 to 7. The offsets are compared in their
    // encoded form, as the registers hold them.
    for (std::size_t c = 0; c < 3; ++c) {
        EXPECT_EQ(regs[2 + c], afe.gains[c]);
        EXPECT_EQ(regs[5 + c], afe.offsets[c]);
    }
    // Black on 1280 within half an amplified offset step; the wide strip's mean (its first
    // 130 pixels are masked) at the largest gain that stays at or below its target.
    std::array<int, 3> wideMeans{};
    for (int c = 0; c < 3; ++c) {
        const std::size_t i = static_cast<std::size_t>(c);
        const double gain = 75.6 / (75.6 - afe.gains[i]);
        EXPECT_NEAR(bench.afeSample(2, c), 1280.0, 8.0 * gain / 2 + 1) << c;
        // Measured at the pre-search offsets, which put the black on 48.
        const double masked = StripBench::kMaskedPixels;
        const double white =
            (masked * 48.0 + (10378 - masked) * (48.0 + bench.lampLevel[i])) / 10378;
        // The fraction is cut off, to match the whole numbers printed in the log line compared at
        // the end.
        wideMeans[i] = static_cast<int>(white);
        EXPECT_LE(white * gain, afe::kWhiteTargets[i]) << c;
        // One gain code more would exceed the target, so the chosen code is the largest that fits.
        // This holds as long as the code has not been clamped at its upper end.
        EXPECT_GT(white * 75.6 / (75.6 - afe.gains[i] - 1), afe::kWhiteTargets[i]) << c;
    }

    // Six strips: the discarded one, two pre-search probes, the wide one, two final probes.
    std::vector<uint32_t> sizes;
    for (const auto& a : bench.announcements)
        sizes.push_back(a.bytes);
    EXPECT_EQ(sizes, (std::vector<uint32_t>{3072, 3072, 3072, 62268, 3072, 3072}));
    // Line periods and timings of the six strips, in order.
    EXPECT_EQ(bench.valuesWrittenTo(0x2B), (std::vector<int>{2, 2, 2, 23, 23, 23}));

    auto lines = log.startingWith("INFO GL128 AFE colour ");
    ASSERT_EQ(lines.size(), 1u);
    // The result stores offsets with the sign in a separate bit, while the log prints signed
    // codes, so they are decoded before the comparison.
    std::array<int, 3> off{decodeOffset(afe.offsets[0]), decodeOffset(afe.offsets[1]),
                           decodeOffset(afe.offsets[2])};
    EXPECT_EQ(lines[0],
              "INFO GL128 AFE colour dpi=1200 pre_offsets=[-95, -82, -81] "
              "wide_means=" +
                  listText(wideMeans) + " gains=" + listText(afe.gains) +
                  " offsets=" + listText(off));
}

TEST_F(AfeCalibration, CalibrateAfeResolutionFloorAndDivisor) {
    struct Case {
        int requested;
        int stored;
        int narrow;
        int wide;
    };
    // Requests below 600 are stored as 600, as the 150 case shows. The line periods depend on
    // which side of 3600 the resolution lies.
    const Case cases[] = {{150, 600, 10979, 13445},
                          {2400, 2400, 10979, 13445},
                          {3600, 3600, 11107, 16040},
                          {7200, 7200, 11107, 16040}};
    for (const auto& c : cases) {
        VirtualClock caseClock;
        // Each case has its own clock, bench and driver, so neither recorded writes nor driver
        // state carry over from the previous resolution.
        StripBench caseBench(caseClock);
        Gl128 caseDriver(caseBench, makeOpticFilm8100V2(), caseClock);
        Calibrator calibrator(caseDriver);
        calibrator.useAfe(calibrateAfe(caseDriver, c.requested), c.requested);
        EXPECT_EQ(calibrator.afeResolution(), c.stored) << c.requested;
        // Line periods written for the strips (the boot writes none).
        std::vector<int64_t> periods;
        int64_t period = 0;
        int parts = 0;
        for (const auto& w : caseBench.writes) {
            if (w.reg >= 0x28 && w.reg <= 0x2A) {
                // The period is spread over registers 0x28 to 0x2A, highest byte first, and is
                // complete after three writes. 10979, for example, arrives as 00, 2A, E3.
                // Resetting both variables afterwards keeps one strip's bytes out of the next
                // period.
                period = (period << 8) | w.value;
                if (++parts == 3) {
                    periods.push_back(period);
                    period = 0;
                    parts = 0;
                }
            }
        }
        // The last two strips are narrow in size but run at the wide strip's period, so the final
        // offsets are solved under the same line period as the white measurement.
        std::vector<int64_t> expected{c.narrow, c.narrow, c.narrow, c.wide, c.wide, c.wide};
        EXPECT_EQ(periods, expected) << c.requested;
    }
}

TEST_F(AfeCalibration, CalibrateAfeReinitialisesAfterAnImagePassAndKeepsLampOnFirst) {
    LogCapture log;
    driver.initialise();
    // Set by hand to put the driver in the state it has after an image pass, without running one.
    // The calibration must clear it again by initialising the ASIC.
    driver.imagePassSinceInit = true;
    bench.clearRecords();
    calibrateAfe(driver, 600);
    EXPECT_TRUE(log.contains(
        "INFO GL128 re-initialising the ASIC before stationary strips (after an image pass)"));
    EXPECT_FALSE(driver.imagePassSinceInit);
    // Lamp on and a pause before the first strip.
    auto lamp = std::find(bench.events.begin(), bench.events.end(), "W 03=30");
    auto firstAnnounce = std::find_if(bench.events.begin(), bench.events.end(),
                                      [](const std::string& e) { return e.rfind("ANN", 0) == 0; });
    // Without a match the iterator would be the end of the list and the order check below would
    // say nothing useful.
    ASSERT_NE(lamp, bench.events.end());
    EXPECT_LT(lamp, firstAnnounce);
    std::vector<double> lampTimes;
    // A negative time means that no START has been seen; the virtual times compared here start at
    // zero or later, so only the first START is kept.
    double firstStart = -1;
    for (const auto& w : bench.writes) {
        if (w.reg == 0x03 && w.value == 0x30)
            lampTimes.push_back(w.time);
        if (w.reg == 0x0F && w.value == 0x01 && firstStart < 0)
            firstStart = w.time;
    }
    ASSERT_FALSE(lampTimes.empty());
    // The pause is measured from the earliest lamp write. Turning the lamp on again later does not
    // shorten it.
    EXPECT_GE(firstStart - lampTimes.front(), 0.3);
}

}  // namespace
}  // namespace lumivex
