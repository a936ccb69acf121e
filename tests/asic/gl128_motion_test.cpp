// Tests of carriage motion against the scripted ASIC: feed programming, the waits and
// their time limits on the virtual clock, parking, and positioning from home.
#include <gtest/gtest.h>

#include "asic/gl128.h"
#include "asic/scripted_asic.h"
#include "base/scanner_error.h"
#include "support/log_capture.h"
#include "support/scanner_error_capture.h"

namespace lumivex {
namespace {

using testing::ScriptedAsic;
using testing::thrownBy;

// Builds the text that ScriptedAsic records for one register write, so that expected sequences can
// be compared with asic.events. The register takes two hex digits below 0x100 and three from there
// on: w(0x02, 0x18) gives "W 02=18" and w(0x114, 0x80) gives "W 114=80".
std::string w(int reg, int value) {
    return ScriptedAsic::hex("W ", reg, reg >= 0x100 ? 3 : 2) + ScriptedAsic::hex("=", value, 2);
}

// Lays a slope table out as it is uploaded, low byte first: 5854 is 0x16DE and becomes DE 16. The
// 256 words make the 512 bytes named in the AHB events.
std::vector<uint8_t> tableBytes(const std::array<uint16_t, 256>& table) {
    std::vector<uint8_t> bytes;
    for (uint16_t word : table) {
        bytes.push_back(static_cast<uint8_t>(word & 0xFF));
        bytes.push_back(static_cast<uint8_t>(word >> 8));
    }
    return bytes;
}

// Driver and scripted ASIC share one virtual clock, so a 60 s time limit runs out without real
// waiting and elapsed times can be checked closely. The member order matters: members are built in
// declaration order, and the ASIC needs the clock while the driver needs both.
class Gl128Motion : public ::testing::Test {
  protected:
    VirtualClock clock;
    ScriptedAsic asic{clock};
    Gl128 driver{asic, makeOpticFilm8100V2(), clock};

    // Clears the records after initialising, so that a test sees just the writes of the call it
    // examines.
    void initialiseQuietly() {
        driver.initialise();
        asic.clearRecords();
    }
};

TEST(Gl128MotionTables, SlopeTablesAndFeedMap) {
    EXPECT_EQ(fastSlopeTable()[0], 5854);
    EXPECT_EQ(fastSlopeTable()[127], 272);
    EXPECT_EQ(fastSlopeTable()[255], 208);
    EXPECT_EQ(slowSlopeTable()[0], 8116);
    EXPECT_EQ(slowSlopeTable()[128], 1261);
    EXPECT_EQ(slowSlopeTable()[255], 1041);
    // Step periods only ever shorten as the motor accelerates.
    for (const auto* table : {&fastSlopeTable(), &slowSlopeTable()}) {
        // Equal neighbours are allowed, so a table may hold a constant speed for several steps; a
        // period that grew again would fail.
        for (std::size_t i = 1; i < 256; ++i) {
            ASSERT_LE((*table)[i], (*table)[i - 1]) << i;
        }
    }
    EXPECT_EQ(feedRegisterSet().size(), 28u);
    EXPECT_EQ(feedRegisterSet().at(0x87), 0x72);
    EXPECT_EQ(feedRegisterMap(nullptr, true).at(0xAF), 0xFF);
    EXPECT_EQ(feedRegisterMap(nullptr, false), feedRegisterSet());
}

// When pass registers are supplied, the feed takes its map from them and not from feedRegisterSet.
// Registers that the feed controls itself (0x02, 0x0D, 0x0F, 0x25 to 0x27 and 0x3D to 0x3F) are
// dropped. 0x01 gains bit 0x20 (0x02 becomes 0x22), 0x05 gains 0x08 (0x40 becomes 0x48), and 0xAF
// loses 0x80 unless the flag is true. The other registers pass through unchanged.
TEST(Gl128MotionTables, FeedWithPassRegisters) {
    RegisterMap pass{{0x01, 0x02}, {0x02, 0x30}, {0x05, 0x40}, {0x0D, 0x07}, {0x0F, 0x01},
                     {0x25, 0x00}, {0x26, 0x71}, {0x27, 0x54}, {0x2B, 0x10}, {0x3D, 0x00},
                     {0x3E, 0x00}, {0x3F, 0x01}, {0xAF, 0xFF}, {0x114, 0x80}};
    RegisterMap expected{{0x01, 0x22}, {0x05, 0x48}, {0x2B, 0x10}, {0xAF, 0x7F}, {0x114, 0x80}};
    EXPECT_EQ(feedRegisterMap(&pass, false), expected);
    expected[0xAF] = 0xFF;
    EXPECT_EQ(feedRegisterMap(&pass, true), expected);
}

TEST_F(Gl128Motion, FeedWritesItsRegistersInOrder) {
    testing::LogCapture log;
    asic.simulateFeeds(0.12);
    FeedOptions options;
    options.slowTable = true;
    driver.feed(1000, options);

    std::vector<std::string> expected;
    for (const auto& [reg, value] : feedRegisterSet()) {
        expected.push_back(w(reg, value));
    }
    // 1000 steps are 0x03E8, spread over 0x3D to 0x3F with the high byte first. Both tables are
    // uploaded before 0x0F starts the motor, so the ramp is in place when it moves. Afterwards
    // 0x02 loses bit 0x10 and the step count returns to 1.
    expected.insert(expected.end(), {w(0x3D, 0x00), w(0x3E, 0x03), w(0x3F, 0xE8), w(0x02, 0x18),
                                     "AHB 1000C000 512", "AHB 10010000 512", w(0x0F, 0x01),
                                     w(0x02, 0x08), w(0x3D, 0), w(0x3E, 0), w(0x3F, 1)});
    EXPECT_EQ(asic.events, expected);
    ASSERT_EQ(asic.ahbBlocks.size(), 2u);
    EXPECT_EQ(asic.ahbBlocks[0].bytes, tableBytes(slowSlopeTable()));
    EXPECT_EQ(asic.ahbBlocks[1].bytes, tableBytes(slowSlopeTable()));
    // -1 cannot be a register value, so it would reveal a register that the driver had not cached.
    EXPECT_EQ(driver.cached(0x02, -1), 0x08);
    EXPECT_EQ(driver.cached(0x0F, -1), 0x01);
    EXPECT_FALSE(driver.regCache().contains(0x3D));  // FEEDL is a pass parameter
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{
                  "INFO GL128 feed of 1000 steps complete in 0.15s (status 0x08 -> 0x20)"});
}

// Zero and negative step counts return quietly, while 28293, one step above the model's maximum,
// throws. Checking transfers and not just writes shows that no bus traffic takes place in either
// case.
TEST_F(Gl128Motion, FeedRefusalsWriteNothing) {
    driver.feed(0, {});
    driver.feed(-5, {});
    EXPECT_TRUE(asic.transfers.empty());

    ScannerError e = thrownBy([&] { driver.feed(28293, {}); });
    EXPECT_EQ(e.kind(), ScannerError::Kind::asic);
    EXPECT_EQ(e.message(), "Refusing FEEDL=28293: larger than any captured feed (28292).");
    EXPECT_TRUE(asic.transfers.empty());
}

TEST_F(Gl128Motion, FeedEndsThroughTheProbe) {
    // The status never shows the feed finished; only the motion probe does.
    asic.status = [this] { return asic.lastStartTime ? 0x01 : 0x08; };
    // The probe reports 4 once 0.3 s have passed since START and 0 before that, which ends the
    // feed although the status still shows the motor running.
    asic.probe = [this] {
        return std::optional<int>(
            asic.lastStartTime && clock.now() >= *asic.lastStartTime + 0.3 ? 4 : 0);
    };
    FeedOptions options;
    options.requireMotion = true;
    options.timeLimit = 5;
    // After the feed the motor must read as stopped again.
    auto running = asic.status;
    // Matches a two-byte payload of register 0x02 and value 0x08, the write that ends the feed.
    // From then on the status is 0x20, motor bit clear, so the driver's last check can succeed.
    // The earlier write of 0x18 does not match.
    asic.onControlOut = [&](const ControlSetup&, std::span<const uint8_t> data) {
        if (data.size() == 2 && data[0] == 0x02 && data[1] == 0x08) {
            asic.status = [] { return 0x20; };
        }
    };
    driver.feed(500, options);
    ASSERT_TRUE(asic.lastStartTime.has_value());
    // Phase 2 reads the status no more than once per 50 ms while it polls the probe
    // every 2 ms; the feed ended 0.3 s after START.
    EXPECT_GE(asic.probeReads, 100);
    // In 0.3 s there is room for about 150 probe reads at 2 ms but about 6 status reads at 50 ms.
    // The limits of 100 and 40 leave a margin for the reads before START and after the stop.
    EXPECT_LE(asic.statusReads, 40);
    EXPECT_EQ(asic.valuesWrittenTo(0x02), (std::vector<int>{0x18, 0x08}));
}

// Status bit 0x01 means that the motor is on, and here it never clears. The driver must give up
// after 2 s, before it arms the feed, so 0x0F is not reached.
TEST_F(Gl128Motion, MotorThatStaysOnCutsPowerAndFails) {
    asic.status = [] { return 0x01; };
    asic.registers[0x02] = 0x38;
    ScannerError e = thrownBy([&] { driver.feed(100, {}); });
    EXPECT_EQ(e.kind(), ScannerError::Kind::motorTimeout);
    EXPECT_EQ(e.message(),
              "The scanner motor stayed on before arming a 100-step feed (status 0x01). Check that "
              "the film holder moves freely.");
    // Power is cut by clearing bit 0x10 and keeping the other bits as read: 0x38 becomes 0x28.
    EXPECT_EQ(asic.valuesWrittenTo(0x02), std::vector<int>{0x28});
    EXPECT_GE(clock.now(), 2.0);
    EXPECT_LT(clock.now(), 2.1);
}

// Each case breaks one precondition and keeps the other two satisfied, so the message shows which
// check refused. 0x20 lacks the home bit 0x08. Only writes and table uploads must be absent here,
// because the home check has to read the status.
TEST_F(Gl128Motion, PositioningRefusesBeforeAnyRegisterWrite) {
    struct Case {
        const char* name;
        bool movesEnabled;
        bool parkOK;
        int status;
        const char* message;
    };
    const Case cases[] = {
        {"moves disabled", false, true, 0x08, "Motor moves are disabled"},
        {"failed park", true, false, 0x08,
         "The carriage did not park after the previous scan. Power-cycle the scanner before "
         "scanning again."},
        {"away from home", true, true, 0x20,
         "The scanner's carriage is not at home, and it cannot be sent home by software. Switch "
         "the scanner off and on again."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asic.clearRecords();
        driver.motorMovesEnabled = c.movesEnabled;
        driver.parkOK = c.parkOK;
        asic.status = [s = c.status] { return s; };
        ScannerError e = thrownBy([&] { driver.positionFromHome(0, true, nullptr, 60); });
        EXPECT_EQ(e.kind(), ScannerError::Kind::asic);
        EXPECT_EQ(e.message(), c.message);
        EXPECT_TRUE(asic.writes.empty());
        EXPECT_TRUE(asic.ahbBlocks.empty());
    }
}

// Positioning makes two feeds: a slow reference feed of 28292 steps, then a fast one to the
// requested position. The true or false argument chooses between the model's own scan start and
// the step count passed in.
TEST_F(Gl128Motion, PositioningFromHome) {
    testing::LogCapture log;
    initialiseQuietly();
    asic.simulateFeeds(0.2);
    RegisterMap pass{{0x01, 0x02}, {0x02, 0x30}, {0x2B, 0x10}, {0xAF, 0xFF}};
    driver.positionFromHome(9000, false, &pass, 60);

    EXPECT_EQ(asic.valuesWrittenTo(0x01), (std::vector<int>{0x22, 0x22, 0x22}));
    // The first value is written before any feed; after it, each feed writes 0x18 to arm and 0x08
    // to stop. The pass value 0x30 is absent because a feed sets this register itself.
    EXPECT_EQ(asic.valuesWrittenTo(0x02), (std::vector<int>{0x78, 0x18, 0x08, 0x18, 0x08}));
    EXPECT_EQ(asic.valuesWrittenTo(0xAF), (std::vector<int>{0x7F, 0xFF}));
    EXPECT_EQ(asic.valuesWrittenTo(0x2B), (std::vector<int>{0x10, 0x10}));
    // FEEDL: 28292 for the reference feed, back to 1, then the requested steps, back to 1.
    auto high = asic.valuesWrittenTo(0x3E);
    auto low = asic.valuesWrittenTo(0x3F);
    ASSERT_EQ(high.size(), 4u);
    // The shift binds tighter than the OR, so this joins high and low byte: 0x6E and 0x84 give
    // 28292. 0x3D can be ignored because these counts fit in 16 bits.
    EXPECT_EQ(high[0] << 8 | low[0], 28292);
    EXPECT_EQ(high[1] << 8 | low[1], 1);
    EXPECT_EQ(high[2] << 8 | low[2], 9000);
    EXPECT_EQ(high[3] << 8 | low[3], 1);
    ASSERT_EQ(asic.ahbBlocks.size(), 4u);
    EXPECT_EQ(asic.ahbBlocks[0].bytes, tableBytes(slowSlopeTable()));
    // Each feed uploads two tables, so index 2 is the first table of the second feed.
    EXPECT_EQ(asic.ahbBlocks[2].bytes, tableBytes(fastSlopeTable()));
    EXPECT_TRUE(
        log.contains("INFO GL128 positioning from home (status 0x08): 28292 then 9000 steps"));
    EXPECT_EQ(log.startingWith("INFO GL128 feed of").size(), 2u);

    // With the default steps the second feed is the model's feed to the scan start.
    asic.clearRecords();
    // Forgets the earlier START, so that the simulated carriage is at home again; positioning
    // refuses to begin anywhere else.
    asic.lastStartTime.reset();
    driver.positionFromHome(1, true, nullptr, 60);
    high = asic.valuesWrittenTo(0x3E);
    low = asic.valuesWrittenTo(0x3F);
    // The requested single step is ignored because the flag asks for the default.
    EXPECT_EQ(high[2] << 8 | low[2], 13128);
}

// A constant status stands for a carriage that does not respond. With 0x28 the finished bit 0x20
// is already set before START and no motion is seen, so the driver reports that nothing moved;
// with 0x08 the finish never shows. Both fail 2.5 s after START, despite the 60 passed as the
// limit.
TEST_F(Gl128Motion, ReferenceFeedWhoseMotorNeverStarts) {
    struct Case {
        int status;
        const char* message;
    };
    const Case cases[] = {
        // The ASIC already reports the previous feed finished: nothing shows this one ran.
        {0x28,
         "The scanner's carriage did not start moving (a feed of 28292 steps). Check that the "
         "film holder moves freely, then switch the scanner off and on again."},
        {0x08,
         "The scanner's carriage did not reach its position (a feed of 28292 steps did not "
         "finish within 2.5 s). Check that the film holder moves freely, then switch the "
         "scanner off and on again."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        initialiseQuietly();
        asic.status = [s = c.status] { return s; };
        double before = clock.now();
        ScannerError e = thrownBy([&] { driver.positionFromHome(0, true, nullptr, 60); });
        EXPECT_EQ(e.kind(), ScannerError::Kind::motorTimeout);
        EXPECT_EQ(e.message(), c.message);
        ASSERT_TRUE(asic.lastStartTime.has_value());
        EXPECT_GE(clock.now() - *asic.lastStartTime, 2.5);
        EXPECT_LT(clock.now() - before, 2.7);
        // Only one START: the second feed never ran. The motor lost its power, and the
        // scan bit was cleared by the stop (AGOHOME is clear during a feed).
        EXPECT_EQ(asic.valuesWrittenTo(0x0F), std::vector<int>{0x01});
        EXPECT_EQ(asic.registers[0x02] & 0x10, 0);
        // Cutting motor power has to be the last write of the failure path, after the scan bit in
        // 0x01 is cleared.
        EXPECT_EQ(asic.writes.back().reg, 0x02);
        EXPECT_EQ(asic.valuesWrittenTo(0x01).back() & 0x01, 0);
        // The next case must see its own START, not the one left by this case.
        asic.lastStartTime.reset();
    }
}

// The status shows the motor running for 0.1 s after each START and then finished, which satisfies
// both feeds. Home bit 0x08 stays set throughout, so the check after the second feed is what
// fails; two writes to 0x0F confirm that both feeds ran.
TEST_F(Gl128Motion, PositioningThatLeavesTheCarriageAtHome) {
    initialiseQuietly();
    // The motor runs and the feeds finish, but the home sensor never clears.
    asic.status = [this] {
        if (!asic.lastStartTime) {
            return 0x08;
        }
        return clock.now() < *asic.lastStartTime + 0.1 ? 0x09 : 0x28;
    };
    ScannerError e = thrownBy([&] { driver.positionFromHome(0, true, nullptr, 60); });
    EXPECT_EQ(e.kind(), ScannerError::Kind::asic);
    EXPECT_EQ(e.message(),
              "The scanner still reads at-home after positioning; the carriage did not move.");
    EXPECT_EQ(asic.valuesWrittenTo(0x0F).size(), 2u);
}

TEST_F(Gl128Motion, WaitHome) {
    // Home alone is not enough: at 1.0 s the status is 0x09, at home with the motor still on. The
    // wait ends at 2.0 s, when 0x08 shows the motor off as well, and then marks the carriage as
    // parked.
    asic.scriptStatus({{0, 0x01}, {1.0, 0x09}, {2.0, 0x08}});
    driver.parkOK = false;
    driver.waitHome(30);
    EXPECT_TRUE(driver.parkOK);
    EXPECT_GE(clock.now(), 2.0);
    EXPECT_LT(clock.now(), 2.1);

    asic.status = [] { return 0x09; };
    double before = clock.now();
    ScannerError e = thrownBy([&] { driver.waitHome(60); });
    EXPECT_EQ(e.kind(), ScannerError::Kind::motorTimeout);
    EXPECT_EQ(e.message(), "Carriage did not reach home within 60s");
    EXPECT_GE(clock.now() - before, 60.0);
    EXPECT_LT(clock.now() - before, 60.1);
}

// With 0x02 at 0x18 no return home is armed, so there is nothing to wait for. One write clears bit
// 0x01 of register 0x01 (0x23 becomes 0x22), and parkOK keeps whatever value it had, so an earlier
// failed park is not forgotten.
TEST_F(Gl128Motion, StopMotorWithoutAgohomeOnlyClearsTheScanBit) {
    for (bool parkOK : {true, false}) {
        initialiseQuietly();
        driver.cachedWrite(0x02, 0x18);
        asic.registers[0x01] = 0x23;
        asic.clearRecords();
        driver.parkOK = parkOK;
        driver.stopMotor();
        EXPECT_EQ(asic.events, std::vector<std::string>{w(0x01, 0x22)});
        EXPECT_EQ(driver.parkOK, parkOK);
    }
}

TEST_F(Gl128Motion, StopMotorParks) {
    initialiseQuietly();
    testing::LogCapture log;
    driver.cachedWrite(0x02, 0x78);
    asic.clearRecords();
    // Script times are absolute on the virtual clock, so the moment of arrival is set relative to
    // now, after whatever time initialising took.
    asic.scriptStatus({{0, 0x01}, {clock.now() + 3, 0x08}});
    driver.parkOK = false;
    driver.stopMotor();
    EXPECT_EQ(asic.events, (std::vector<std::string>{w(0x03, 0x30), w(0x03, 0x20), w(0x01, 0x22),
                                                     w(0x03, 0x10), w(0x03, 0x00), w(0x03, 0x20),
                                                     w(0x03, 0x30), w(0x03, 0x20), w(0x03, 0x30)}));
    EXPECT_TRUE(driver.parkOK);
    // The cached value loses bit 0x20 (0x78 becomes 0x58) although the events above hold no write
    // to 0x02, so the change is made in the cache alone.
    EXPECT_EQ(driver.cached(0x02, -1), 0x58);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"INFO GL128 parked at home after the scan"});
}

// stopMotor must not throw, even when the carriage never arrives or the transfer itself fails. It
// logs the reason and clears parkOK, which makes the next positioning refuse to move.
TEST_F(Gl128Motion, StopMotorFailuresOnlyReachTheLog) {
    {
        initialiseQuietly();
        testing::LogCapture log;
        driver.cachedWrite(0x02, 0x78);
        asic.status = [] { return 0x01; };
        driver.stopMotor();
        EXPECT_FALSE(driver.parkOK);
        EXPECT_EQ(log.lines(), std::vector<std::string>{
                                   "ERROR GL128 did not park at home: Carriage did not reach home "
                                   "within 60s"});
    }
    {
        testing::LogCapture log;
        // Set back to true, so that the check below proves this failure clears it and not the one
        // before.
        driver.parkOK = true;
        asic.onControlOut = [](const ControlSetup&, std::span<const uint8_t>) {
            throw ScannerError::usb("pipe error");
        };
        driver.stopMotor();
        EXPECT_FALSE(driver.parkOK);
        EXPECT_EQ(log.lines(),
                  std::vector<std::string>{
                      "ERROR GL128 stop_motor: pipe error (carriage position unknown)"});
    }
    {
        // Not initialised: nothing to stop.
        Gl128 fresh{asic, makeOpticFilm8100V2(), clock};
        asic.clearRecords();
        fresh.stopMotor();
        EXPECT_TRUE(asic.transfers.empty());
    }
}

TEST_F(Gl128Motion, StopMotorReadsMotorControlWhenNotCached) {
    initialiseQuietly();
    // initialise cached 0x02 from the init image (0x78, AGOHOME set); forget it by
    // making a fresh driver that is initialised without that map.
    Gl128 other{asic, makeOpticFilm8100V2(), clock};
    // The register has to be removed before initialise, which would otherwise cache it.
    other.model().initRegs.erase(0x02);
    other.initialise();
    asic.clearRecords();
    // Without a cached value the driver must use what the ASIC holds. 0x18 means no return home,
    // so the single write below is expected; assuming the init value 0x78 would have led to the
    // parking sequence.
    asic.registers[0x02] = 0x18;
    asic.registers[0x01] = 0x23;
    other.stopMotor();
    EXPECT_EQ(asic.events, std::vector<std::string>{w(0x01, 0x22)});
}

// The caller's label opens the message, so the log shows which stage found the carriage away from
// home. The error kind is scan here, unlike the asic kind that positioning uses.
TEST_F(Gl128Motion, RequireAtHome) {
    asic.status = [] { return 0x08; };
    EXPECT_NO_THROW(driver.requireAtHome("ASIC shading start"));
    asic.status = [] { return 0x20; };
    ScannerError e = thrownBy([&] { driver.requireAtHome("ASIC shading end"); });
    EXPECT_EQ(e.kind(), ScannerError::Kind::scan);
    EXPECT_EQ(e.message(),
              "ASIC shading end: carriage is not at home - refusing to avoid grinding. Power-cycle "
              "the scanner.");
}

}  // namespace
}  // namespace lumivex
