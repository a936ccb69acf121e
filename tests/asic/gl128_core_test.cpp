// Tests of the GL128 core: register cache, boot sequence, clocks, lamp, motor table.
#include <gtest/gtest.h>

#include "asic/gl128.h"
#include "asic/scripted_asic.h"
#include "base/scanner_error.h"
#include "support/log_capture.h"

namespace lumivex {
namespace {

using testing::ScriptedAsic;

// Events are compared as text in the order they went out, so these tests fix the sequence of the
// traffic as well as its values. The driver refers to the clock and the ASIC, which must therefore
// be declared before it.
class Gl128Core : public ::testing::Test {
  protected:
    VirtualClock clock;
    ScriptedAsic asic{clock};
    Gl128 driver{asic, makeOpticFilm8100V2(), clock};

    // Spells a register write as the scripted ASIC records it: two hex digits for the register,
    // three from 0x100 up, as in "W 0D=07" and "W 114=80".
    static std::string w(int reg, int value) {
        return ScriptedAsic::hex("W ", reg, reg >= 0x100 ? 3 : 2) +
               ScriptedAsic::hex("=", value, 2);
    }
    static void addMap(std::vector<std::string>& out, const RegisterMap& map) {
        for (const auto& [reg, value] : map) {
            out.push_back(w(reg, value));
        }
    }
    // The register and memory traffic of one boot, built from the model's tables.
    static std::vector<std::string> bootEvents(const Gl128Model& m) {
        std::vector<std::string> e{"AHB 000FFF00 34", "AHB 000FFF01 34"};
        addMap(e, m.initRegs);
        // Register 0x0B is written twice on purpose: 0x84 first, then, after 0x13 is set, the same
        // value with bit 0x08 added, 0x8C. Merging the two writes would change the sequence.
        e.insert(e.end(), {"8C 10=0E", "8C 13=0E", w(0x0B, 0x84), w(0x13, 0x0F), w(0x0B, 0x8C)});
        addMap(e, m.memoryLayoutRegs);
        for (const auto& [address, value] : m.frontendRegs) {
            // A frontend register is reached through a window of three ASIC registers: the address
            // goes to 0x51, then the high byte to 0x5D and the low byte to 0x5E. A value of 0x1FF
            // is sent as 01 and FF.
            e.insert(e.end(), {w(0x51, address), w(0x5D, value >> 8), w(0x5E, value & 0xFF)});
        }
        addMap(e, m.gpoRegs);
        // Five motor tables of 512 bytes end the boot. With the two 34-byte blocks at the start
        // that makes the seven AHB blocks checked in the boot test.
        e.insert(e.end(), {"AHB 1000C000 512", "AHB 10010000 512", "AHB 10000000 512",
                           "AHB 10004000 512", "AHB 10008000 512"});
        return e;
    }
};

// A new driver has sent nothing and knows nothing about the registers, so the cache is empty.
// Motor moves and parking count as fine until something says otherwise; the shading table and the
// image pass count as absent.
TEST_F(Gl128Core, FreshDriverState) {
    EXPECT_FALSE(driver.initialized());
    EXPECT_TRUE(driver.regCache().empty());
    EXPECT_TRUE(driver.motorMovesEnabled);
    EXPECT_TRUE(driver.parkOK);
    EXPECT_FALSE(driver.asicShadingReady);
    EXPECT_FALSE(driver.imagePassSinceInit);
    EXPECT_EQ(driver.stripLperiod, 0);
    EXPECT_FALSE(driver.usbPlanarRGB);
}

TEST_F(Gl128Core, InitialiseRunsTheBootSequenceOnce) {
    testing::LogCapture log;
    driver.initialise();
    EXPECT_EQ(asic.events, bootEvents(driver.model()));
    EXPECT_TRUE(driver.initialized());
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"INFO GL128 initialised (OpticFilm 8100 (V2))"});
    // The tables themselves: the fast acceleration table twice, then the scan motor
    // table for 14000 three times.
    ASSERT_EQ(asic.ahbBlocks.size(), 7u);
    EXPECT_EQ(asic.ahbBlocks[0].bytes, std::vector<uint8_t>(34, 0));
    // The second block is zero up to its last two bytes, which hold 0x33 and 0x00.
    std::vector<uint8_t> second(32, 0);
    second.insert(second.end(), {0x33, 0x00});
    EXPECT_EQ(asic.ahbBlocks[1].bytes, second);
    EXPECT_EQ(asic.ahbBlocks[2].bytes.size(), 512u);
    // Table words are stored low byte first. The shift binds tighter than the OR, so this reads
    // low | (high << 8): 0xDE and 0x16 give 5854.
    EXPECT_EQ(asic.ahbBlocks[2].bytes[0] | asic.ahbBlocks[2].bytes[1] << 8, 5854);
    EXPECT_EQ(asic.ahbBlocks[3].bytes, asic.ahbBlocks[2].bytes);
    EXPECT_EQ(asic.ahbBlocks[4].bytes, scanMotorTable(14000));
    EXPECT_EQ(asic.ahbBlocks[6].bytes, scanMotorTable(14000));

    // Registers written through maps and cached writes are cached, the AFE window is too
    // (it goes through register writes), clock bytes are not registers.
    EXPECT_EQ(driver.cached(0x01, -1), 0x22);
    // Of the two boot writes to 0x0B the cache keeps the later one, 0x8C.
    EXPECT_EQ(driver.cached(0x0B, -1), 0x8C);
    EXPECT_EQ(driver.cached(0x13, -1), 0x0F);
    EXPECT_EQ(driver.cached(0xF8, -1), 0x05);

    asic.clearRecords();
    // A second call on a booted driver must send nothing at all, so callers may ask for
    // initialisation whenever they need it.
    driver.initialise();
    EXPECT_TRUE(asic.events.empty());
}

TEST_F(Gl128Core, ForcedInitialiseForgetsTheShadingTableAndPassState) {
    driver.initialise();
    // The three flags are set by hand to stand for a driver that has been in use. A forced boot
    // sends the whole sequence again and must clear them, or later code would rely on a shading
    // table loaded before the reboot.
    driver.asicShadingReady = true;
    driver.imagePassSinceInit = true;
    driver.usbPlanarRGB = true;
    asic.clearRecords();
    driver.initialise(true);
    EXPECT_EQ(asic.events, bootEvents(driver.model()));
    EXPECT_FALSE(driver.asicShadingReady);
    EXPECT_FALSE(driver.imagePassSinceInit);
    EXPECT_FALSE(driver.usbPlanarRGB);
}

TEST_F(Gl128Core, FailedInitialiseStartsOverNextTime) {
    int outs = 0;
    asic.onControlOut = [&](const ControlSetup&, std::span<const uint8_t>) {
        // The fifth outgoing transfer fails, in the middle of the boot. The driver must not count
        // as initialised then, and the next call has to send everything from the first block on
        // instead of resuming where it broke off.
        if (++outs == 5) {
            throw ScannerError::usb("unplugged");
        }
    };
    EXPECT_THROW(driver.initialise(), ScannerError);
    EXPECT_FALSE(driver.initialized());
    asic.onControlOut = nullptr;
    asic.clearRecords();
    driver.initialise();
    EXPECT_EQ(asic.events, bootEvents(driver.model()));
}

// After an image pass this amounts to a forced boot followed by the scan clock: the six events
// added below are the same ones that setScanClock sends. Without a pass since the last boot it
// does nothing, so it can be called before every strip.
TEST_F(Gl128Core, ReinitialiseAfterImagePassRebootsAndForgetsTheShadingTable) {
    testing::LogCapture log;
    driver.initialise();
    asic.clearRecords();
    driver.reinitialiseAfterImagePass();  // no image pass yet: nothing happens
    EXPECT_TRUE(asic.events.empty());

    driver.imagePassSinceInit = true;
    driver.asicShadingReady = true;
    driver.reinitialiseAfterImagePass();
    auto expected = bootEvents(driver.model());
    expected.insert(expected.end(),
                    {"8C 10=0E", "8C 13=0E", "8C 10=0C", "8C 13=0C", w(0x0B, 0x4C), w(0x13, 0x08)});
    EXPECT_EQ(asic.events, expected);
    EXPECT_FALSE(driver.imagePassSinceInit);
    EXPECT_FALSE(driver.asicShadingReady);
    EXPECT_TRUE(log.contains(
        "INFO GL128 re-initialising the ASIC before stationary strips (after an image pass)"));
}

// Called on a fresh driver, the clock switch boots first, since it changes registers the boot
// sets: 0x0B goes from 0x8C to 0x4C and 0x13 from 0x0F to 0x08. Both clock bytes are sent as 0E
// and then again as 0C, which drops bit 0x02.
TEST_F(Gl128Core, SetScanClockInitialisesFirst) {
    driver.setScanClock();
    auto expected = bootEvents(driver.model());
    expected.insert(expected.end(),
                    {"8C 10=0E", "8C 13=0E", "8C 10=0C", "8C 13=0C", w(0x0B, 0x4C), w(0x13, 0x08)});
    EXPECT_EQ(asic.events, expected);
    EXPECT_EQ(driver.cached(0x0B, -1), 0x4C);
    EXPECT_EQ(driver.cached(0x13, -1), 0x08);
}

// The first of the 256 words is the exposure plus 16, the other 255 are the exposure itself:
// 14016, then 14000 throughout.
TEST(Gl128ScanMotorTable, WordsAndLimits) {
    auto table = scanMotorTable(14000);
    ASSERT_EQ(table.size(), 512u);
    EXPECT_EQ(table[0] | table[1] << 8, 14016);
    for (std::size_t i = 1; i < 256; ++i) {
        ASSERT_EQ(table[2 * i] | table[2 * i + 1] << 8, 14000) << i;
    }
    EXPECT_EQ(scanMotorTable(65519)[0] | scanMotorTable(65519)[1] << 8, 65535);
    // The first word sets the upper limit: 65519 + 16 = 65535 still fits, while 65520 + 16 = 65536
    // does not, although 65520 alone would. A negative exposure is refused as well, even though -1
    // + 16 would give a word that fits.
    for (int exposure : {65536, 100000, 65520, -1}) {
        try {
            scanMotorTable(exposure);
            // Reached when no exception was thrown. It records the failure and lets the loop go on
            // to the remaining exposures.
            ADD_FAILURE() << exposure;
        } catch (const ScannerError& e) {
            EXPECT_EQ(e.kind(), ScannerError::Kind::asic);
            EXPECT_EQ(e.message(), "channel exposure " + std::to_string(exposure) +
                                       " does not fit the AHB scan motor table's 16-bit words");
        }
    }
}

TEST_F(Gl128Core, CacheRecordsSuccessfulWritesOnly) {
    // A register holds one byte, so the cache keeps the low byte of what was passed: 0x185 becomes
    // 0x85.
    driver.cachedWrite(0x1D, 0x185);
    EXPECT_EQ(driver.cached(0x1D, -1), 0x85);
    asic.onControlOut = [](const ControlSetup&, std::span<const uint8_t>) {
        throw ScannerError::usb("gone");
    };
    EXPECT_THROW(driver.cachedWrite(0x1D, 0x11), ScannerError);
    // The cache is updated after a write has gone through, so a failed one leaves the last value
    // known to be in the ASIC.
    EXPECT_EQ(driver.cached(0x1D, -1), 0x85);
    asic.onControlOut = nullptr;
    // Reads never fill the cache; uncached writes leave it alone.
    asic.registers[0x02] = 0x30;
    driver.readRegister(0x02);
    driver.writeRegister(0x25, 0x01);
    EXPECT_FALSE(driver.regCache().contains(0x02));
    EXPECT_FALSE(driver.regCache().contains(0x25));
}

TEST_F(Gl128Core, RegisterMapGoesOutAscendingAndIsCached) {
    // The entries are given out of order to show that the map sorts them. The record lists one
    // event per register even where several share a transfer, so the transfers are counted
    // separately.
    driver.writeRegisterMap({{0x115, 0x80}, {0x05, 0x48}, {0x01, 0x22}, {0x114, 0x80}});
    EXPECT_EQ(asic.events, (std::vector<std::string>{w(0x01, 0x22), w(0x05, 0x48), w(0x114, 0x80),
                                                     w(0x115, 0x80)}));
    // The two low registers share one transfer; the high bank goes singly.
    EXPECT_EQ(asic.controlOutCount(), 3u);
    EXPECT_EQ(driver.cached(0x114, -1), 0x80);
}

TEST_F(Gl128Core, ModifyRegisterAndFrontend) {
    asic.registers[0x02] = 0x7B;
    // The second argument holds the bits to set and the third those to clear, with the other bits
    // kept: 0x7B | 0x04 is 0x7F, and without 0x10 that is 0x6F. The old value comes from the ASIC,
    // as nothing has been cached yet.
    driver.modifyRegister(0x02, 0x04, 0x10);
    EXPECT_EQ(asic.valuesWrittenTo(0x02), std::vector<int>{0x6F});
    EXPECT_EQ(driver.cached(0x02, -1), 0x6F);

    asic.clearRecords();
    driver.writeFrontend({{6, 0x1FF}, {2, 0x3F}});
    EXPECT_EQ(asic.events, (std::vector<std::string>{w(0x51, 2), w(0x5D, 0), w(0x5E, 0x3F),
                                                     w(0x51, 6), w(0x5D, 1), w(0x5E, 0xFF)}));
    // The first three values go to frontend registers 5 to 7 and the second three to 2 to 4, so
    // the order in the struct is not the order of the addresses.
    EXPECT_EQ(frontendRegisters(AfeFrontend{{257, 0, 511}, {1, 2, 63}}),
              (RegisterMap{{2, 1}, {3, 2}, {4, 63}, {5, 257}, {6, 0}, {7, 511}}));
}

TEST_F(Gl128Core, SensorRegsSkipLampAndRegister37) {
    // Both registers are put into the sensor table here so that skipping them can be observed.
    // They are the two that lampOff writes, and loading sensor settings must not switch the lamp
    // as a side effect.
    driver.model().sensorCustomRegs[0x03] = 0x30;
    driver.model().sensorCustomRegs[0x37] = 0x00;
    driver.writeSensorRegs(false);
    EXPECT_TRUE(asic.valuesWrittenTo(0x03).empty());
    EXPECT_TRUE(asic.valuesWrittenTo(0x37).empty());
    EXPECT_EQ(asic.writes.size(), 32u);
    EXPECT_TRUE(asic.valuesWrittenTo(0xD0).empty());
    asic.clearRecords();
    driver.writeSensorRegs(true);
    // Passing true puts 28 more writes, starting with 0xD0, ahead of the same 32 sensor registers.
    EXPECT_EQ(asic.writes.size(), 28u + 32u);
    EXPECT_EQ(asic.writes.front().reg, 0xD0);
}

TEST_F(Gl128Core, StatusReadFailureBecomesAsicError) {
    asic.failStatusReads = true;
    try {
        driver.readStatus();
        FAIL();
    } catch (const ScannerError& e) {
        // The transport error is turned into an ASIC error, with its text kept behind a prefix
        // that tells which operation failed.
        EXPECT_EQ(e.kind(), ScannerError::Kind::asic);
        EXPECT_EQ(e.message(),
                  "GL128 status read failed: Invalid USB link status 0x00 (expected 0x55); "
                  "scanner unplugged?");
    }
}

TEST_F(Gl128Core, LampOffOnlyWhenInitialised) {
    // Before the boot the call is silently ignored: no traffic and no exception, so clean-up code
    // may call it in any state.
    driver.lampOff();
    EXPECT_TRUE(asic.events.empty());
    driver.initialise();
    asic.clearRecords();
    driver.lampOff();
    EXPECT_EQ(asic.events, (std::vector<std::string>{w(0x03, 0x20), w(0x37, 0xC0)}));
}

TEST_F(Gl128Core, LogLampState) {
    struct Case {
        int lamp;
        int status;
        const char* line;
    };
    // The lamp text comes from status bit 0x04, set in 0x0C and clear in 0x08, while the register
    // value is printed as read.
    const Case cases[] = {
        {0x30, 0x0C, "INFO GL128 lamp state 0x03=0x30 LAMPSTS=on"},
        {0x20, 0x08, "INFO GL128 lamp state 0x03=0x20 LAMPSTS=off"},
    };
    for (const auto& c : cases) {
        // A new capture for each case keeps the previous case's line out of the comparison.
        testing::LogCapture log;
        asic.registers[0x03] = c.lamp;
        // The lambda is stored in the fixture and outlives this loop, so it takes a copy of the
        // status instead of a reference to the case.
        asic.status = [s = c.status] { return s; };
        driver.logLampState();
        EXPECT_EQ(log.lines(), std::vector<std::string>{c.line});
    }
}

}  // namespace
}  // namespace lumivex
