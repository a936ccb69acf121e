// Tests of calibration strip programming and the waits around strips.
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

// Members are built in declaration order and destroyed in reverse: the clock comes first because
// the scripted device keeps a reference to it, and the driver is handed both. Waits in the driver
// advance this virtual clock, so timeouts of several seconds cost no real time and can be measured
// exactly.
class Gl128Strips : public ::testing::Test {
  protected:
    VirtualClock clock;
    ScriptedAsic asic{clock};
    Gl128 driver{asic, makeOpticFilm8100V2(), clock};
};

// The expected triple is timing, clockA5 and clockAB in that order. The same dpi and width can
// give different results by motion: 7200 dpi over 10368 pixels gives timing 16 when motorised and
// 23 when stationary. In the stationary rows clockAB is 0x30.
TEST(Gl128StripTiming, Values) {
    struct Case {
        int dpi;
        bool motorised;
        int width;
        StripTiming expected;
    };
    const Case cases[] = {
        {7200, true, 10368, {16, 1, 1}},  {7200, false, 10368, {23, 1, 0x30}},
        {3600, true, 10368, {8, 1, 1}},   {1200, false, 10368, {4, 1, 0x30}},
        {1200, true, 10368, {2, 2, 2}},   {600, true, 10368, {1, 2, 2}},
        {150, true, 10368, {1, 2, 2}},  // raised to 600
        {600, false, 4900, {1, 1, 0x30}},
    };
    Gl128Model m = makeOpticFilm8100V2();
    for (const auto& c : cases) {
        StripTiming t = stripTiming(m, c.dpi, c.motorised, c.width);
        EXPECT_EQ(t, c.expected) << c.dpi << (c.motorised ? " motorised " : " stationary ")
                                 << c.width << " -> " << t.timing << "," << t.clockA5 << ","
                                 << t.clockAB;
    }
    EXPECT_EQ(stripSetupRegs(),
              (RegisterMap{{0xA6, 0x00}, {0xA7, 0x01}, {0xA8, 0x00}, {0xA9, 0x01}}));
}

TEST_F(Gl128Strips, DataReadyRules) {
    struct Case {
        bool motorised;
        int status;
        bool ready;
    };
    // In these rows a status with bit 0x40 set is refused in either mode. A stationary strip also
    // needs bit 0x08: 0x00 is refused there but accepted when motorised, while 0xBD passes because
    // it has 0x08 set and 0x40 clear.
    const Case cases[] = {
        {false, 0x08, true}, {false, 0xBD, true}, {false, 0x48, false}, {false, 0x00, false},
        {true, 0x00, true},  {true, 0x08, true},  {true, 0x48, false},  {true, 0xC1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        // The status is copied into the lambda, which stays installed in the device after this
        // iteration ends.
        asic.status = [s = c.status] { return s; };
        double before = clock.now();
        if (c.ready) {
            EXPECT_EQ(driver.waitDataReady("AFE strip", c.motorised, 5), c.status);
            // A status that is ready on the first read must return without any sleep, so the clock
            // has not moved at all.
            EXPECT_EQ(clock.now(), before);
        } else {
            ScannerError e = thrownBy([&] { driver.waitDataReady("AFE strip", c.motorised, 5); });
            EXPECT_EQ(e.kind(), ScannerError::Kind::scan);
            EXPECT_EQ(e.message(),
                      formatText("AFE strip: no %s data ready within 5s (last status=0x%02x)",
                                 c.motorised ? "motorized" : "stationary", c.status));
            // The wait may not give up early, and it may overrun its 5 s limit by less than 20 ms.
            EXPECT_GE(clock.now() - before, 5.0);
            EXPECT_LT(clock.now() - before, 5.02);
        }
    }
    // Script times are absolute clock times. The four refused cases above have already moved the
    // clock past 20 s, so the change to ready has to be placed relative to now.
    asic.scriptStatus({{0, 0x48}, {clock.now() + 0.5, 0x08}});
    double before = clock.now();
    driver.waitDataReady("shading", false, 5);
    EXPECT_NEAR(clock.now() - before, 0.5, 0.011);

    // A failed status read must surface at once as an asic error and not be polled until it turns
    // into the scan error of a timeout.
    asic.failStatusReads = true;
    EXPECT_EQ(thrownBy([&] { driver.waitDataReady("x", false, 5); }).kind(),
              ScannerError::Kind::asic);
}

TEST_F(Gl128Strips, EngineIdleOnTheFirstPoll) {
    asic.registers = {{0x01, 0x22}, {0x02, 0x00}};
    asic.status = [] { return 0x08; };
    driver.ensureEngineIdle("AFE strip");
    // DVDSET reads back set, so the control register is rewritten without it.
    EXPECT_EQ(asic.events,
              (std::vector<std::string>{"W 0F=00", "W 01=22", "W 02=00", "W 0D=07", "W 01=02"}));
    // One status read and a clock still at zero show that an engine already idle costs no waiting.
    EXPECT_EQ(asic.statusReads, 1);
    EXPECT_EQ(driver.cached(0x01, -1), 0x02);
    EXPECT_EQ(driver.cached(0x02, -1), 0x00);
    EXPECT_EQ(clock.now(), 0.0);
}

// Follows the retry path of ensureEngineIdle: it keeps polling while either register reads busy
// and writes the idle values again, until both read clear.
TEST_F(Gl128Strips, EngineIdleClearsARunningEngine) {
    // The scan bit reads set for the first two polls, the motor reads engaged for three.
    int reads01 = 0;
    int reads02 = 0;
    // The init-capture copies the present handler before the assignment replaces it. Calling
    // asic.onControlIn from inside the lambda instead would make it call itself without end.
    asic.onControlIn = [&, base = asic.onControlIn](const ControlSetup& setup, std::size_t length) {
        auto reply = base(setup, length);
        // A register read carries the register number in the high byte of the index. Status
        // register 0x101 is read with value 0x18E, so it passes through to the base handler
        // unchanged.
        if (setup.request == 0x04 && setup.value == 0x8E && (setup.index >> 8) == 0x01) {
            reply[0] = ++reads01 <= 2 ? 0x03 : 0x02;
        }
        if (setup.request == 0x04 && setup.value == 0x8E && (setup.index >> 8) == 0x02) {
            reply[0] = ++reads02 <= 3 ? 0x30 : 0x00;
        }
        return reply;
    };
    asic.status = [] { return 0x08; };
    driver.ensureEngineIdle("AFE strip");
    EXPECT_EQ(asic.valuesWrittenTo(0x01), (std::vector<int>{0x22, 0x02, 0x02}));
    EXPECT_EQ(asic.valuesWrittenTo(0x02), (std::vector<int>{0x00, 0x00}));
    // Three polls find the motor engaged and the fourth finds it off. The three extra rounds take
    // 0.06 s together, 20 ms each on average.
    EXPECT_EQ(reads02, 4);
    EXPECT_NEAR(clock.now(), 0.06, 1e-9);
}

// Two ways of not settling end differently. A status that still shows the motor running is an
// error that stops the scan, while control registers that merely read back busy only leave a
// warning in the log.
TEST_F(Gl128Strips, EngineThatDoesNotSettle) {
    {
        // 0x09 is the idle-at-home value 0x08 with the motor bit 0x01 added, and it never changes,
        // so the wait has to run out its 2 s.
        asic.status = [] { return 0x09; };
        ScannerError e = thrownBy([&] { driver.ensureEngineIdle("AFE strip"); });
        EXPECT_EQ(e.kind(), ScannerError::Kind::stuck);
        EXPECT_EQ(
            e.message(),
            "The scanner reports its motor running (status 0x09) with motor power off, and it "
            "did not clear. Switch the scanner off and on, then retry the scan.");
        EXPECT_GE(clock.now(), 2.0);
        EXPECT_LT(clock.now(), 2.05);
    }
    {
        testing::LogCapture log;
        asic.status = [] { return 0x00; };
        // Forced reads take precedence over the register map, so nothing the driver writes can
        // make these two registers look idle.
        asic.forcedReads = {{0x01, 0x22}, {0x02, 0x08}};
        EXPECT_NO_THROW(driver.ensureEngineIdle("AFE strip"));
        EXPECT_EQ(log.lines(), std::vector<std::string>{
                                   "WARNING GL128 AFE strip: scan engine not idle (0x01=0x22 "
                                   "0x02=0x08 status=0x00)"});
    }
}

TEST_F(Gl128Strips, StartStationaryStrip) {
    driver.startStationaryStrip();
    // The order matters: motor power goes off first, the scan bit is set in 0x01 next, and the
    // start command to 0x0F comes last, when all else is in place.
    EXPECT_EQ(asic.events, (std::vector<std::string>{"W 02=00", "W 0D=07", "W 01=03", "W 0F=01"}));

    // Motor bits that read back engaged are cleared once more; an earlier control value
    // keeps its bits but loses shading correction.
    asic.clearRecords();
    asic.forcedReads[0x02] = 0x30;
    driver.cachedWrite(0x01, 0x26);
    // cachedWrite is itself recorded as an event, so the records are cleared again to leave just
    // those of the strip start. From the cached 0x26, dropping 0x20 gives 0x06 and adding the scan
    // bit gives 0x07.
    asic.clearRecords();
    driver.startStationaryStrip();
    EXPECT_EQ(asic.events,
              (std::vector<std::string>{"W 02=00", "W 02=00", "W 0D=07", "W 01=07", "W 0F=01"}));
}

TEST_F(Gl128Strips, AfeStrip) {
    struct Case {
        const char* name;
        bool wide;
        int period;
        int timing;
        bool defaults;
        int endPixel, expectedPeriod, expectedTiming;
    };
    // The default periods are a quarter of the window width plus 10851. Wide: 10442 - 64 = 10378
    // pixels, a quarter is 2594.5, giving 13445 after truncation. Narrow: 576 - 64 = 512 pixels, a
    // quarter is 128, giving 10979. Without defaults, the period and timing passed in are
    // programmed unchanged.
    const Case cases[] = {
        {"wide defaults", true, 0, 0, true, 10442, 13445, 23},
        {"narrow defaults", false, 0, 0, true, 0x240, 10979, 2},
        {"given values", false, 11107, 5, false, 0x240, 11107, 5},
        {"wide given", true, 16040, 23, false, 10442, 16040, 23},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // This empties the write records but not the register map. lastMultiByte reads the
        // records, so it sees writes of the present case alone and yields 0 for a register not
        // written in it.
        asic.clearRecords();
        driver.configureAfeStrip(c.wide, c.period, c.timing, c.defaults);
        EXPECT_EQ(asic.events.front(), "W D0=0A");  // memory layout first
        EXPECT_EQ(asic.lastMultiByte(0x85, 3), c.endPixel);
        EXPECT_EQ(asic.lastMultiByte(0x82, 3), 0x40);
        EXPECT_EQ(asic.lastMultiByte(0x28, 3), c.expectedPeriod);
        EXPECT_EQ(asic.registers[0x2B], c.expectedTiming);
        EXPECT_EQ(asic.lastMultiByte(0x25, 3), 1);
        EXPECT_EQ(asic.lastMultiByte(0x2C, 2), 1200);
        EXPECT_EQ(asic.lastMultiByte(0x3D, 3), 1);
        EXPECT_EQ(asic.lastMultiByte(0x7D, 3), 14000);
        EXPECT_EQ(asic.registers[0xA5], 0x01);
        EXPECT_EQ(asic.registers[0xAB], 0x30);
        EXPECT_EQ(asic.registers[0xA3], 0x00);
        EXPECT_EQ(asic.registers[0xA7], 0x01);
        EXPECT_EQ(asic.registers[0x33], 0x04);
        EXPECT_EQ(asic.registers[0xAF], 0x46);
        EXPECT_EQ(asic.registers[0x02], 0x00);
        EXPECT_TRUE(asic.valuesWrittenTo(0x03).empty());  // the lamp is left alone
    }
    // The control register: from the cache with bit 0x02 added, scan and DVDSET cleared.
    driver.cachedWrite(0x01, 0x25);
    driver.configureAfeStrip(false, 0, 0, true);
    // 0x25 with 0x02 added is 0x27; clearing 0x20 and 0x01 leaves 0x06.
    EXPECT_EQ(asic.registers[0x01], 0x06);
    // The device still holds 0x06 in register 0x01, yet a new driver with an empty cache must
    // write 0x02. The kept bits therefore come from the driver's own cache, not from reading the
    // device.
    Gl128 fresh{asic, makeOpticFilm8100V2(), clock};
    fresh.configureAfeStrip(false, 0, 0, true);
    EXPECT_EQ(asic.registers[0x01], 0x02);
}

TEST_F(Gl128Strips, MotorisedStripOverTheWholeSensor) {
    StripRequest s;
    s.pixelCount = 10368;
    s.lincnt = 64;
    s.resolution = 7200;
    s.startAt240 = true;
    s.endFromPixelCount = true;
    s.lookUpDpiset = true;
    s.motorised = true;
    driver.configureStrip(s);
    EXPECT_TRUE(asic.valuesWrittenTo(0xD0).empty());  // no sensor registers for motorised strips
    EXPECT_EQ(asic.registers[0x2B], 16);
    EXPECT_EQ(asic.registers[0xA5], 1);
    EXPECT_EQ(asic.registers[0xAB], 1);
    EXPECT_EQ(asic.registers[0x1D], 0x82);
    EXPECT_EQ(asic.lastMultiByte(0x25, 3), 64);
    EXPECT_EQ(asic.lastMultiByte(0x2C, 2), 1200);
    EXPECT_EQ(asic.lastMultiByte(0x82, 3), 240);
    EXPECT_EQ(asic.lastMultiByte(0x85, 3), 240 + 10368);
    EXPECT_EQ(asic.lastMultiByte(0x3D, 3), 1);
    // Here the period is half the pixel count plus 10851: 5184 + 10851 = 16035. The driver also
    // keeps it in stripLperiod, which must agree with the registers.
    EXPECT_EQ(asic.lastMultiByte(0x28, 3), 16035);
    EXPECT_EQ(driver.stripLperiod, 16035);
    EXPECT_EQ(asic.lastMultiByte(0x7D, 3), 14000);
    EXPECT_EQ(asic.registers[0x33], 0x04);
    EXPECT_EQ(asic.registers[0xAF], 0x46);
    EXPECT_EQ(asic.registers[0x02], 0x30);
    EXPECT_EQ(asic.registers[0x3B], 0x00);
    EXPECT_EQ(asic.registers[0xA3], 0x00);
    EXPECT_EQ(asic.registers[0x01], 0x22);
    EXPECT_EQ(driver.cached(0xA3, -1), 0x00);
    // Programming a strip does not poll the status; waiting is left to the separate wait methods.
    EXPECT_EQ(asic.statusReads, 0);
    // Nine registers read back after programming.
    EXPECT_EQ(asic.ofKind(testing::Transfer::Kind::controlIn).size(), 9u);
}

TEST_F(Gl128Strips, StationaryStripWithGivenWindow) {
    StripRequest s;
    s.lincnt = 128;
    s.resolution = 600;
    s.startPixel = 100;
    s.endPixel = 5000;
    // A lookup for 600 dpi would give 100, so 77 in the register proves that the given value was
    // used.
    s.dpiset = 77;
    s.lookUpDpiset = false;
    s.motorised = false;
    driver.cachedWrite(0x01, 0xFF);
    driver.configureStrip(s);
    // Index 1, because event 0 is the cachedWrite of 0x01 just above.
    EXPECT_EQ(asic.events[1], "W D0=0A");  // sensor registers with the memory layout
    EXPECT_EQ(asic.lastMultiByte(0x2C, 2), 77);
    EXPECT_EQ(asic.lastMultiByte(0x82, 3), 100);
    EXPECT_EQ(asic.lastMultiByte(0x85, 3), 5000);
    EXPECT_EQ(asic.registers[0x2B], 1);
    EXPECT_EQ(asic.registers[0xAB], 0x30);
    EXPECT_EQ(asic.registers[0x1D], 0x80);
    // 4900 sensor pixels at 600 dpi: 408.3 ASIC pixels, a quarter of them plus 10851.
    EXPECT_EQ(driver.stripLperiod, 10953);
    EXPECT_EQ(asic.registers[0x02], 0x00);
    EXPECT_EQ(asic.registers[0xA3], 0x01);
    // The mask 0xDC drops bits 0x20, 0x02 and 0x01 from the cached 0xFF, then 0x02 is put back,
    // giving 0xDE: scan and DVDSET are off and the other bits survive.
    EXPECT_EQ(asic.registers[0x01], 0x02 | (0xFF & 0xDC));
    EXPECT_TRUE(asic.ofKind(testing::Transfer::Kind::controlIn).empty());
}

TEST_F(Gl128Strips, DpisetLookupAndPixelCountScaling) {
    struct Case {
        int resolution;
        int dpiset;
        int end;
    };
    // End = 240 + 100 pixels x (7200 / (6 x DPISET)) sensor pixels per pixel.
    const Case cases[] = {
        {1200, 200, 240 + 100 * 6},
        {300, 100, 240 + 100 * 12},  // raised to 600
        {1000, 166, 240 + 100 * 7},  // not in the table: resolution / 6
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.resolution);
        asic.clearRecords();
        StripRequest s;
        s.pixelCount = 100;
        s.resolution = c.resolution;
        s.startAt240 = true;
        s.endFromPixelCount = true;
        s.motorised = true;
        driver.configureStrip(s);
        EXPECT_EQ(asic.lastMultiByte(0x2C, 2), c.dpiset);
        // The factor is truncated to a whole number before it is multiplied: for DPISET 166, 7200
        // / 996 is 7.2, so 100 pixels span 700 sensor pixels and the end is 940.
        EXPECT_EQ(asic.lastMultiByte(0x85, 3), c.end);
    }
    // The line selection keeps the high bits of the cached value.
    driver.cachedWrite(0x1D, 0x5F);
    StripRequest s;
    s.pixelCount = 100;
    s.resolution = 3600;
    s.startAt240 = true;
    s.endFromPixelCount = true;
    s.motorised = true;
    driver.configureStrip(s);
    // From 0x5F the bit 0x40 survives, and the low five bits are replaced by the selection 1 for
    // 3600 dpi.
    EXPECT_EQ(asic.registers[0x1D], 0x41);
}

TEST_F(Gl128Strips, WaitIdleAtHome) {
    // A single idle reading is not enough, since the carriage may be about to move. With polls 10
    // ms apart, the reads at 0, 10, 20 and 30 ms see 0x08, 0x01, 0x08 and 0x08, and the busy one
    // restarts the count.
    asic.scriptStatus({{0, 0x08}, {0.005, 0x01}, {0.015, 0x08}});
    driver.waitIdleAtHome("shading", 2);
    EXPECT_EQ(asic.statusReads, 4);  // 0x08, 0x01, then two in a row

    testing::LogCapture log;
    // At home but with the motor bit set never counts as idle. Unlike waitDataReady, this wait
    // logs a warning on timeout and returns normally.
    asic.status = [] { return 0x09; };
    double before = clock.now();
    EXPECT_NO_THROW(driver.waitIdleAtHome("shading", 3));
    EXPECT_GE(clock.now() - before, 3.0);
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               "WARNING GL128 shading: motor not idle at home (last status=0x09)"});
}

}  // namespace
}  // namespace lumivex
