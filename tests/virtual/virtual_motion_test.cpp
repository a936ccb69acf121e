// The virtual carriage: feeds at the speeds of the uploaded tables with the status bits and
// the motion probe following them in time, the carriage moving with a motorised
// acquisition, the autonomous return home (AGOHOME), and the motion faults.
#include <gtest/gtest.h>

#include "virtual/twin_rig.h"

namespace lumivex {
namespace {

using testing::Acquire;
using testing::kFastFeedTable;
using testing::kSlowFeedTable;
using testing::TwinRig;

// A small image pass at 600 dpi: 100 delivered lines of 1/1200 inch each.
Acquire smallImagePass() {
    Acquire a;
    a.startPixel = 242;
    a.endPixel = 242 + 12 * 64;
    a.dpiset = 100;
    a.lincnt = 200;
    a.stripLines = false;
    a.motorised = true;
    return a;
}

TEST(VirtualMotion, FeedStatusAndProbeFollowTheClock) {
    struct Case {
        const char* name;
        const std::array<uint16_t, 256>* table;
        long steps;
        double atLeast;  // seconds
        double atMost;
    };
    // The reference feed must end inside the driver's 2.5 s limit for it, yet take a
    // realistic time; fast feeds are much quicker.
    const Case cases[] = {
        {"slow reference feed", &kSlowFeedTable, 28292, 1.0, 2.4},
        {"fast default scan feed", &kFastFeedTable, 13128, 0.05, 0.5},
        {"fast feed to the window end", &kFastFeedTable, 27636, 0.1, 1.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TwinRig rig;
        EXPECT_EQ(rig.protocol.probeRegister(0x21), 0);
        rig.uploadFeedTables(*c.table);
        rig.startFeed(c.steps);
        int moving = rig.status();
        EXPECT_EQ(moving & 0x29, 0x01) << "running, not home, not finished";
        EXPECT_NE(rig.protocol.probeRegister(0x21), 4);

        double t0 = rig.now();
        double half = -1;
        double done = -1;
        double last = 0;
        while (rig.now() - t0 < 5.0) {
            double position = rig.scanner->carriagePosition();
            EXPECT_GE(position, last) << "feeds only move forward";
            last = position;
            if (half < 0 && position >= c.steps / 2.0) {
                half = rig.now() - t0;
            }
            if ((rig.status() & 0x21) == 0x20) {
                done = rig.now() - t0;
                break;
            }
            rig.clock().sleep(0.002);
        }
        ASSERT_GT(done, 0) << "the feed never finished";
        EXPECT_GE(done, c.atLeast);
        EXPECT_LE(done, c.atMost);
        // The motor accelerates and cruises: half the steps take about half the time.
        EXPECT_NEAR(half / done, 0.5, 0.1);
        EXPECT_EQ(rig.protocol.probeRegister(0x21), 4);
        EXPECT_DOUBLE_EQ(rig.scanner->carriagePosition(), static_cast<double>(c.steps));
        EXPECT_EQ(rig.status() & 0x09, 0x00) << "stopped away from home";
        // Still idle after the feed: the probe keeps answering 4.
        rig.clock().sleep(1.0);
        EXPECT_EQ(rig.protocol.probeRegister(0x21), 4);
        EXPECT_EQ(rig.status() & 0x21, 0x20);
    }
}

TEST(VirtualMotion, PositioningAddsUpTheFeeds) {
    TwinRig rig;
    rig.positionFromHome(13128 + 7254);
    EXPECT_DOUBLE_EQ(rig.scanner->carriagePosition(), 28292.0 + 13128 + 7254);
    // A new START clears the finished bit until that motion ends.
    rig.uploadFeedTables(kFastFeedTable);
    rig.startFeed(100);
    EXPECT_EQ(rig.status() & 0x21, 0x01);
    EXPECT_GE(rig.waitMotorStopped(), 0.0);
    EXPECT_EQ(rig.status() & 0x21, 0x20);
}

TEST(VirtualMotion, FeedWithoutAnAccelerationTableNeverMoves) {
    TwinRig rig;
    rig.startFeed(28292);
    rig.clock().sleep(10.0);
    EXPECT_EQ(rig.status() & 0x29, 0x01) << "energised, not moving, never finished";
    EXPECT_DOUBLE_EQ(rig.scanner->carriagePosition(), 0.0);
    EXPECT_NE(rig.protocol.probeRegister(0x21), 4);
}

TEST(VirtualMotion, CuttingMotorPowerStopsAFeed) {
    TwinRig rig;
    rig.uploadFeedTables(kSlowFeedTable);
    rig.startFeed(28292);
    rig.clock().sleep(0.8);
    rig.write(0x02, 0x08);  // motor power (0x10) off
    double stoppedAt = rig.scanner->carriagePosition();
    EXPECT_GT(stoppedAt, 1000.0);
    EXPECT_LT(stoppedAt, 28292.0);
    rig.clock().sleep(5.0);
    EXPECT_DOUBLE_EQ(rig.scanner->carriagePosition(), stoppedAt);
    EXPECT_EQ(rig.status() & 0x29, 0x00) << "idle, away from home, not finished";
    EXPECT_NE(rig.protocol.probeRegister(0x21), 4);
}

TEST(VirtualMotion, PassMovesTheCarriageAndAgohomeBringsItBack) {
    for (bool goHome : {true, false}) {
        SCOPED_TRACE(goHome ? "AGOHOME set" : "AGOHOME clear");
        TwinRig rig;
        rig.setLamp(true);
        rig.positionFromHome(13128);
        const double top = 28292.0 + 13128;
        Acquire pass = smallImagePass();
        pass.goHome = goHome;
        rig.program(pass);
        rig.start();
        EXPECT_EQ(rig.status() & 0x09, 0x01) << "the motor runs with the pass";
        ASSERT_TRUE(rig.waitStatus([](int s) { return (s & 0x40) == 0; }, 0.02));
        auto bytes = rig.read(pass.lineBytes() * 100, 0x08);
        ASSERT_EQ(bytes.size(), pass.lineBytes() * 100);
        const double end = top + 100 * 12.0;  // 12 steps per delivered line at DPISET 100

        double t0 = rig.now();
        double home = -1;
        double furthest = 0;
        while (rig.now() - t0 < 30.0) {
            furthest = std::max(furthest, rig.scanner->carriagePosition());
            if ((rig.status() & 0x09) == 0x08) {
                home = rig.now() - t0;
                break;
            }
            rig.clock().sleep(0.05);
        }
        EXPECT_DOUBLE_EQ(furthest, end);
        if (goHome) {
            // One inch per second: about three seconds from the frame back home.
            EXPECT_GT(home, 2.0);
            EXPECT_LT(home, 4.0);
            EXPECT_DOUBLE_EQ(rig.scanner->carriagePosition(), 0.0);
        } else {
            EXPECT_LT(home, 0) << "without AGOHOME the carriage stays where the pass ended";
            EXPECT_DOUBLE_EQ(rig.scanner->carriagePosition(), end);
            EXPECT_EQ(rig.status() & 0x01, 0);
        }
    }
}

TEST(VirtualMotion, StoppingAPassEarlyReturnsHomeFromWhereItWas) {
    TwinRig rig;
    rig.setLamp(true);
    rig.positionFromHome(13128);
    Acquire pass = smallImagePass();
    pass.lincnt = 20000;  // 10000 lines, far more than will be read
    rig.program(pass);
    rig.start();
    ASSERT_TRUE(rig.waitStatus([](int s) { return (s & 0x40) == 0; }, 0.02));
    rig.read(pass.lineBytes() * 50, 0x08);
    double before = rig.scanner->carriagePosition();
    rig.stop();  // as the driver's stopMotor does: scan enable off with AGOHOME set
    EXPECT_EQ(rig.status() & 0x01, 0x01) << "returning";
    rig.clock().sleep(0.05);
    EXPECT_LT(rig.scanner->carriagePosition(), before);
    ASSERT_TRUE(rig.waitStatus([](int s) { return (s & 0x09) == 0x08; }, 0.05, 30.0));
    EXPECT_DOUBLE_EQ(rig.scanner->carriagePosition(), 0.0);
}

TEST(VirtualMotion, ReadingLinesTakesTheirLineTime) {
    struct Case {
        int exposure;
        int linePeriod;
        int lines;
    };
    // A line lasts the longer of the exposure and the line period.
    for (Case c : {Case{14000, 10979, 128}, Case{7000, 16035, 64}, Case{42000, 13445, 32}}) {
        TwinRig rig;
        rig.setLamp(true);
        Acquire strip;
        strip.exposure = c.exposure;
        strip.linePeriod = c.linePeriod;
        strip.lincnt = c.lines;
        rig.program(strip);
        double t0 = rig.now();
        rig.start();
        rig.read(strip.lineBytes() * c.lines, 0x00);
        const double line = std::max(c.exposure, c.linePeriod) * VirtualPhysics::kLineTickSeconds;
        EXPECT_NEAR(rig.now() - t0, c.lines * line, 1e-9) << "exposure " << c.exposure;
        EXPECT_EQ(rig.status() & 0x40, 0x40) << "all lines read";
    }
}

TEST(VirtualMotion, CarriageAwayFromHomeFault) {
    auto options = testing::quietOptions();
    options.faults.carriageAwayFromHome = true;
    TwinRig rig(options);
    EXPECT_EQ(rig.status() & 0x09, 0x00);
    EXPECT_DOUBLE_EQ(rig.scanner->carriagePosition(), 3000.0);
    // A stationary strip needs the carriage at home to report its data ready.
    rig.setLamp(true);
    rig.program(Acquire{});
    rig.start();
    EXPECT_FALSE(rig.waitStatus([](int s) { return (s & 0x48) == 0x08; }, 0.01, 2.0));
}

TEST(VirtualMotion, StuckMotorFaultReportsRunningWithPowerOff) {
    auto options = testing::quietOptions();
    options.faults.stuckMotor = true;
    TwinRig rig(options);
    rig.write(0x02, 0x00);
    for (int k = 0; k < 5; ++k) {
        EXPECT_EQ(rig.status() & 0x09, 0x09);
        rig.clock().sleep(1.0);
    }
    EXPECT_DOUBLE_EQ(rig.scanner->carriagePosition(), 0.0);
}

}  // namespace
}  // namespace lumivex
