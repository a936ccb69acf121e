// End-to-end tests of the calibration on the virtual scanner: the whole driver stack over
// the twin's transport, with its clock, its sensor and front end, and its faults.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "asic/gl128.h"
#include "base/scanner_error.h"
#include "calibration/afe_calibration.h"
#include "calibration/calibrator.h"
#include "calibration/shading_calibration.h"
#include "support/log_capture.h"
#include "support/scanner_error_capture.h"
#include "virtual/virtual_scanner.h"
#include "virtual/virtual_transport.h"

namespace lumivex {
namespace {

using testing::LogCapture;
using testing::thrownBy;

// Passes every transfer to the twin, but rewrites the samples the twin delivers while the
// motor is armed for a motorised strip (register 0x02 = 0x30): during calibration that is
// the white shading strip alone. It stands in for a lamp whose light the twin cannot vary.
class WhiteStripRewrite final : public USBTransport {
  public:
    WhiteStripRewrite(USBTransport& inner, std::function<int(int)> rewrite)
        : inner_(inner), rewrite_(std::move(rewrite)) {}

    std::vector<uint8_t> controlTransfer(const ControlSetup& setup, std::span<const uint8_t> out,
                                         std::size_t inLength) override {
        if (!setup.isIn() && setup.request == 0x04 && setup.value == 0x83) {
            for (std::size_t i = 0; i + 1 < out.size(); i += 2) {
                if (out[i] == 0x02) {
                    motorisedStrip_ = out[i + 1] == 0x30;
                }
            }
        }
        return inner_.controlTransfer(setup, out, inLength);
    }
    std::size_t bulkRead(std::span<uint8_t> buffer, double timeoutSeconds) override {
        const std::size_t n = inner_.bulkRead(buffer, timeoutSeconds);
        if (motorisedStrip_) {
            for (std::size_t i = 0; i + 1 < n; i += 2) {
                const int v = std::clamp(rewrite_(buffer[i] | buffer[i + 1] << 8), 0, 65535);
                buffer[i] = static_cast<uint8_t>(v & 0xFF);
                buffer[i + 1] = static_cast<uint8_t>(v >> 8);
            }
        }
        return n;
    }
    std::size_t bulkWrite(std::span<const uint8_t> data) override { return inner_.bulkWrite(data); }
    std::size_t drainBulkStream() override { return inner_.drainBulkStream(); }
    void close() noexcept override { inner_.close(); }

  private:
    USBTransport& inner_;
    std::function<int(int)> rewrite_;
    bool motorisedStrip_ = false;
};

// A twin, its transport, the driver and an empty calibrator, as a scan job builds them.
struct TwinJob {
    explicit TwinJob(VirtualFaults faults = {}, std::function<int(int)> whiteRewrite = {})
        : twin(makeTwin(faults)), transport(twin) {
        USBTransport* wire = &transport;
        if (whiteRewrite) {
            rewrite = std::make_unique<WhiteStripRewrite>(transport, std::move(whiteRewrite));
            wire = rewrite.get();
        }
        driver = std::make_unique<Gl128>(*wire, makeOpticFilm8100V2(), *twin->clock());
        calibrator = std::make_unique<Calibrator>(*driver);
    }

    static std::shared_ptr<VirtualScanner> makeTwin(const VirtualFaults& faults) {
        VirtualScannerOptions options;
        options.faults = faults;
        return std::make_shared<VirtualScanner>(options);
    }

    // Byte counts of every bulk read the driver announced since the last clear.
    std::vector<uint32_t> announcedReads() const {
        std::vector<uint32_t> out;
        for (const auto& t : twin->transfers()) {
            if (t.kind == VirtualTransfer::Kind::controlOut && t.setup.request == 0x04 &&
                t.setup.value == 0x82 && t.setup.index == 0x00 && t.payload.size() == 8) {
                out.push_back(static_cast<uint32_t>(t.payload[4] | t.payload[5] << 8 |
                                                    t.payload[6] << 16 | t.payload[7] << 24));
            }
        }
        return out;
    }

    std::shared_ptr<VirtualScanner> twin;
    VirtualTransport transport;
    std::unique_ptr<WhiteStripRewrite> rewrite;
    std::unique_ptr<Gl128> driver;
    std::unique_ptr<Calibrator> calibrator;
};

// A fault set with one fault switched on.
template <class Set>
VirtualFaults withFault(Set set) {
    VirtualFaults faults;
    set(faults);
    return faults;
}

// Small areas keep the strips short; the whole width exercises the full shading table.
const NormArea kCentre{0.45, 0.45, 0.5, 0.5};
const NormArea kFullWidth{0.0, 0.45, 1.0, 0.5};

TEST(TwinCalibration, HealthyDeviceCalibratesToAsicShadingFirstTime) {
    struct Case {
        int dpi;
        NormArea area;
    };
    const Case cases[] = {{600, kCentre}, {600, kFullWidth}, {3600, kCentre}, {7200, kFullWidth}};
    for (const auto& c : cases) {
        LogCapture log;
        TwinJob job;
        Gl128& driver = *job.driver;
        const ScanGeometry g = makeScanGeometry(c.dpi, driver.model(), c.area);
        auto entry = job.calibrator->prepare(g);

        ASSERT_TRUE(entry) << c.dpi;
        EXPECT_TRUE(entry->asicShading) << c.dpi;
        EXPECT_TRUE(driver.asicShadingReady) << c.dpi;
        EXPECT_TRUE(driver.motorMovesEnabled) << c.dpi;
        EXPECT_TRUE(job.twin->atHome()) << c.dpi;
        EXPECT_TRUE(job.twin->lampOn()) << c.dpi;
        EXPECT_TRUE(log.startingWith("WARNING").empty()) << c.dpi;
        EXPECT_EQ(log.startingWith("INFO GL128 running stationary AFE search (attempt 1)").size(),
                  1u);
        // The twin's shading memory holds the entry's table.
        ASSERT_TRUE(entry->shadingBlob);
        EXPECT_EQ(job.twin->memory(gl128::kShadingTableAddress, entry->shadingBlob->size()),
                  *entry->shadingBlob);
        for (std::size_t ch = 0; ch < 3; ++ch) {
            EXPECT_EQ(job.twin->afeRegister(2 + static_cast<int>(ch)), entry->afe.gains[ch]);
            EXPECT_EQ(job.twin->afeRegister(5 + static_cast<int>(ch)), entry->afe.offsets[ch]);
        }

        // Where the AFE put black and white: read a narrow and a wide strip with it.
        driver.writeAfe(entry->afe);
        const AfeStripPeriods periods = afeStripPeriods(std::max(600, c.dpi));
        const auto black =
            opticalBlackMeans(acquireStrip(driver, afe::kNarrowBytes, periods.narrow,
                                           afe::kNarrowTiming, false, afe::kStripTimeLimit));
        const auto wide = stripMeans(acquireStrip(driver, afe::kWideBytes, periods.wide,
                                                  afe::kWideTiming, false, afe::kStripTimeLimit),
                                     afe::kWidePixels, false);
        for (std::size_t ch = 0; ch < 3; ++ch) {
            const double gain = 75.6 / (75.6 - entry->afe.gains[ch]);
            const double nextGain = 75.6 / (75.6 - entry->afe.gains[ch] - 1);
            // Black on 1280, within one offset code after the gain (8 units per code).
            EXPECT_NEAR(black[ch], afe::kBlackTarget, 8 * gain) << c.dpi << " ch" << ch;
            // The lamp as the gain solve saw it (black at 48 instead of the final level),
            // at the largest gain that keeps it at or below the target.
            const double lamp = wide[ch] - black[ch] + 48 * gain;
            const double target = afe::kWhiteTargets[ch];
            EXPECT_LE(lamp, target * 1.003) << c.dpi << " ch" << ch;
            EXPECT_GT(lamp * nextGain / gain, target * 0.997) << c.dpi << " ch" << ch;
            EXPECT_LT(wide[ch], 65000) << c.dpi << " ch" << ch;
        }

        // The image pass of this window runs with the ASIC's shading correction on.
        driver.configureImagePass(g, 0, true, false, job.calibrator->afe());
        EXPECT_EQ(job.twin->registerValue(0x01) & 0x20, 0x20) << c.dpi;
        driver.stopMotor();
    }
}

TEST(TwinCalibration, LampThatStaysBrightFailsBeforeAnyDarkStrip) {
    TwinJob job(withFault([](VirtualFaults& f) { f.lampStaysBright = true; }));
    const ScanGeometry g = makeScanGeometry(600, job.driver->model(), kCentre);
    auto e = thrownBy([&] { job.calibrator->prepare(g); });
    EXPECT_EQ(e.kind(), ScannerError::Kind::scan);
    EXPECT_TRUE(std::regex_match(e.message(),
                                 std::regex("Calibration failed: with the lamp off the sensor "
                                            "still reads bright \\(mean [0-9]+\\)\\. Power-cycle "
                                            "the scanner and retry\\.")))
        << e.message();
    // Only AFE strips were read: six for the AFE, two for the lamp-off check.
    const auto reads = job.announcedReads();
    EXPECT_EQ(reads.size(), 8u);
    const uint32_t shadingStrip = static_cast<uint32_t>(g.pixels) * 768;
    EXPECT_EQ(std::count(reads.begin(), reads.end(), shadingStrip), 0);
    EXPECT_FALSE(job.driver->asicShadingReady);
    EXPECT_TRUE(job.driver->motorMovesEnabled);
    EXPECT_TRUE(job.calibrator->entries().empty());
}

TEST(TwinCalibration, PeriodicDropoutsAreRetriedOnceThenFail) {
    LogCapture log;
    TwinJob job(withFault([](VirtualFaults& f) { f.whiteDropouts = true; }));
    const ScanGeometry g = makeScanGeometry(600, job.driver->model(), kFullWidth);
    auto e = thrownBy([&] { job.calibrator->prepare(g); });
    EXPECT_EQ(e.kind(), ScannerError::Kind::calibration);
    EXPECT_TRUE(std::regex_match(e.message(),
                                 std::regex("Calibration failed \\(periodic white dropouts "
                                            "\\(n=[0-9]+\\)\\)\\. Retry the scan; power-cycle the "
                                            "scanner if it persists\\.")))
        << e.message();
    auto retries =
        log.startingWith("WARNING GL128 colour shading rejected (periodic white dropouts");
    ASSERT_EQ(retries.size(), 1u);
    EXPECT_NE(retries[0].find(") — retrying once"), std::string::npos);
    EXPECT_EQ(log.startingWith("INFO GL128 shading white strip parked at home").size(), 2u);
    EXPECT_EQ(log.startingWith("INFO GL128 running stationary AFE search").size(), 1u);
    // The ASIC is left with a dark-only table and no shading.
    EXPECT_FALSE(job.driver->asicShadingReady);
    EXPECT_TRUE(job.calibrator->entries().empty());
    EXPECT_TRUE(job.driver->motorMovesEnabled);
    EXPECT_TRUE(job.twin->atHome());
}

TEST(TwinCalibration, GainsOutsideTheMedianRangeEndWithHostReferences) {
    LogCapture log;
    // A white the front end already brings to full scale: every sample of the white strip
    // lifted into 64 100 … 64 700, keeping the twin's own variation, compressed.
    TwinJob job({}, [](int v) { return 61000 + v / 16; });
    const ScanGeometry g = makeScanGeometry(600, job.driver->model(), kCentre);
    auto entry = job.calibrator->prepare(g);

    ASSERT_TRUE(entry);
    EXPECT_FALSE(entry->asicShading);
    EXPECT_FALSE(entry->shadingBlob.has_value());
    ASSERT_TRUE(entry->hostDark && entry->hostWhite);
    EXPECT_EQ(entry->hostDark->size(), static_cast<std::size_t>(g.pixels));
    EXPECT_EQ(entry->hostWhite->size(), static_cast<std::size_t>(g.pixels));
    for (const auto& t : *entry->hostWhite) {
        EXPECT_GE(t[0], 64000);
    }
    for (const auto& t : *entry->hostDark) {
        EXPECT_NEAR(t[1], 1280, 100);
    }
    EXPECT_FALSE(job.driver->asicShadingReady);
    EXPECT_FALSE(job.calibrator->preferAsicShading());
    EXPECT_EQ(job.calibrator->active(), entry);
    auto rejected = log.startingWith("WARNING GL128 colour ASIC shading rejected (median gain ");
    ASSERT_EQ(rejected.size(), 1u);
    EXPECT_NE(rejected[0].find("(white already at target)); DVDSET left off, host_stretch=true"),
              std::string::npos);
    EXPECT_EQ(log.startingWith("INFO GL128 host dark/white calib dpi=600 (ASIC DVDSET off)").size(),
              1u);
    EXPECT_TRUE(log.startingWith("WARNING GL128 colour shading rejected").empty());

    // The pass runs without the ASIC's shading correction.
    job.driver->configureImagePass(g, 0, true, false, job.calibrator->afe());
    EXPECT_EQ(job.twin->registerValue(0x01) & 0x20, 0);
    job.driver->stopMotor();
}

TEST(TwinCalibration, StripThatNeverDeliversIsRetriedOnceThenFails) {
    LogCapture log;
    TwinJob job(withFault([](VirtualFaults& f) { f.noDataAfterStart = FaultScope::strips; }));
    const ScanGeometry g = makeScanGeometry(600, job.driver->model(), kCentre);
    auto e = thrownBy([&] { job.calibrator->prepare(g); });
    EXPECT_EQ(e.kind(), ScannerError::Kind::scan);
    EXPECT_TRUE(std::regex_match(
        e.message(),
        std::regex(
            "AFE strip: no stationary data ready within 5s \\(last status=0x[0-9a-f]{2}\\)")))
        << e.message();
    auto warnings = log.startingWith(
        "WARNING GL128 AFE strip START retry after: scan(\"AFE strip: "
        "no stationary data ready within 5s");
    EXPECT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(job.announcedReads().empty());
    EXPECT_TRUE(job.driver->motorMovesEnabled);
}

TEST(TwinCalibration, CarriageAwayFromHomeIsRefused) {
    TwinJob job(withFault([](VirtualFaults& f) { f.carriageAwayFromHome = true; }));
    const ScanGeometry g = makeScanGeometry(600, job.driver->model(), kCentre);
    auto e = thrownBy([&] { job.calibrator->prepare(g); });
    EXPECT_EQ(e.kind(), ScannerError::Kind::asic);
    EXPECT_EQ(e.message(), "Motor moves are disabled");
    EXPECT_TRUE(job.announcedReads().empty());
    EXPECT_TRUE(job.driver->motorMovesEnabled);
}

TEST(TwinCalibration, CachedWindowIsReusedAndReloadedAfterReinitialisation) {
    TwinJob job;
    Gl128& driver = *job.driver;
    const ScanGeometry g = makeScanGeometry(1200, driver.model(), kCentre);
    auto entry = job.calibrator->prepare(g);
    ASSERT_TRUE(entry && entry->asicShading);

    // Same window again with the table still loaded: not one transfer.
    job.twin->clearTransfers();
    EXPECT_EQ(job.calibrator->prepare(g), entry);
    EXPECT_TRUE(job.twin->transfers().empty());

    // Re-initialised ASIC: the AFE and the table are reloaded, nothing is measured.
    driver.initialise(true);
    EXPECT_FALSE(driver.asicShadingReady);
    // Scribble over the shading memory so the reload has to put the table back.
    std::vector<uint8_t> junk(entry->shadingBlob->size(), 0xA5);
    driver.proto().ahbWrite(gl128::kShadingTableAddress, junk);
    job.twin->clearTransfers();
    EXPECT_EQ(job.calibrator->prepare(g), entry);
    EXPECT_TRUE(job.announcedReads().empty());
    EXPECT_TRUE(driver.asicShadingReady);
    EXPECT_EQ(job.twin->afeRegister(2), entry->afe.gains[0]);
    EXPECT_EQ(job.twin->afeRegister(5), entry->afe.offsets[0]);
    EXPECT_EQ(job.calibrator->afe(), entry->afe);
    EXPECT_EQ(job.calibrator->afeResolution(), 1200);
    EXPECT_EQ(job.twin->memory(gl128::kShadingTableAddress, entry->shadingBlob->size()),
              *entry->shadingBlob);
    for (std::size_t ch = 0; ch < 3; ++ch) {
        EXPECT_EQ(job.twin->afeRegister(2 + static_cast<int>(ch)), entry->afe.gains[ch]);
        EXPECT_EQ(job.twin->afeRegister(5 + static_cast<int>(ch)), entry->afe.offsets[ch]);
    }
    EXPECT_TRUE(driver.motorMovesEnabled);
}

TEST(TwinCalibration, ShadingAfterAnImagePassReinitialisesAndCalibratesANewWindow) {
    LogCapture log;
    TwinJob job;
    Gl128& driver = *job.driver;
    const ScanGeometry first = makeScanGeometry(600, driver.model(), kCentre);
    job.calibrator->prepare(first);
    driver.configureImagePass(first, 0, true, false, job.calibrator->afe());
    driver.startImagePass();
    bool streamOpen = false;
    auto bytes = driver.readImagePass(first, streamOpen);
    EXPECT_EQ(bytes.size(), static_cast<std::size_t>(first.opticalLineCount) *
                                static_cast<std::size_t>(first.lineBytes));
    driver.stopMotor();
    ASSERT_TRUE(driver.imagePassSinceInit);
    ASSERT_TRUE(job.twin->atHome());

    // A second window at a resolution whose AFE still fits: shading only, after a re-boot.
    const ScanGeometry second = makeScanGeometry(1200, driver.model(), kCentre);
    auto entry = job.calibrator->prepare(second);
    EXPECT_TRUE(entry->asicShading);
    EXPECT_EQ(
        log.startingWith("INFO GL128 re-initialising the ASIC before stationary strips").size(),
        1u);
    EXPECT_EQ(log.startingWith("INFO GL128 running stationary AFE search").size(), 1u);
    EXPECT_EQ(job.calibrator->entries().size(), 2u);
}

}  // namespace
}  // namespace lumivex
