// The ASIC driver against the virtual scanner: boot, positioning, image passes read to their
// end and the return home, with no calibration in between.
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "asic/gl128.h"
#include "asic/scan_geometry.h"
#include "base/cancel_flag.h"
#include "genesys/genesys_protocol.h"
#include "virtual/virtual_scanner.h"
#include "virtual/virtual_transport.h"

namespace lumivex {
namespace {

constexpr double kFrameTopSteps = 28292 + 13128;

struct DriverOnTwin {
    std::shared_ptr<VirtualScanner> twin =
        std::make_shared<VirtualScanner>(VirtualScannerOptions{});
    VirtualTransport transport{twin};
    GenesysProtocol protocol{transport};
    Gl128 asic{protocol, makeOpticFilm8100V2(), *twin->clock()};
};

TEST(DriverOnTwin, InitialisesWithTheLampOffAndTheCarriageHome) {
    DriverOnTwin rig;
    rig.asic.initialise();
    EXPECT_TRUE(rig.asic.initialized());
    EXPECT_TRUE(rig.twin->atHome());
    EXPECT_FALSE(rig.twin->lampOn());
    rig.asic.requireAtHome("test");
    rig.asic.setScanClock();
    EXPECT_EQ(rig.asic.readRegister(0x0B), 0x4C);
}

TEST(DriverOnTwin, PositioningFeedsTheCarriageToTheFrameTop) {
    DriverOnTwin rig;
    rig.asic.initialise();
    rig.asic.positionFromHome(0, true, nullptr, 60.0);
    EXPECT_FALSE(rig.twin->atHome());
    EXPECT_NEAR(rig.twin->carriagePosition(), kFrameTopSteps, 1.0);
    EXPECT_FALSE(rig.twin->motorRunning());
}

// A pass programmed, started and read completely; AGOHOME brings the carriage back and the
// driver sees it parked.
TEST(DriverOnTwin, ImagePassesReadCompletelyAndReturnHome) {
    struct Case {
        int dpi;
        std::optional<NormArea> area;
    };
    const Case cases[] = {
        {600, std::nullopt},
        {7200, NormArea{0.40, 0.45, 0.43, 0.47}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dpi);
        DriverOnTwin rig;
        rig.asic.initialise();
        rig.asic.setScanClock();
        const ScanGeometry g = makeScanGeometry(c.dpi, rig.asic.model(), c.area);
        rig.asic.configureImagePass(g, 0, true, false, std::nullopt);
        EXPECT_TRUE(rig.twin->lampOn());
        rig.asic.startImagePass();

        bool streamActive = false;
        double lastProgress = 0;
        int progressCalls = 0;
        CancelFlag cancel;
        RawPassBytes bytes = rig.asic.readImagePass(
            g, streamActive,
            [&](double fraction) {
                EXPECT_GE(fraction, lastProgress);
                lastProgress = fraction;
                ++progressCalls;
            },
            &cancel);
        EXPECT_EQ(bytes.size(), static_cast<std::size_t>(g.opticalLineCount) * g.lineBytes);
        EXPECT_FALSE(streamActive);
        EXPECT_DOUBLE_EQ(lastProgress, 1.0);
        EXPECT_GT(progressCalls, 1);

        // The frame is lit: the samples are far from the optical black and below the rail.
        uint64_t sum = 0;
        for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
            sum += bytes[i] | (bytes[i + 1] << 8);
        }
        EXPECT_GT(sum / (bytes.size() / 2), 500u);

        rig.asic.stopMotor();
        EXPECT_TRUE(rig.asic.parkOK);
        EXPECT_TRUE(rig.twin->atHome());
        EXPECT_FALSE(rig.twin->motorRunning());
    }
}

}  // namespace
}  // namespace lumivex
