// Calibration strips: short acquisitions with the carriage standing at home (AFE and
// shading strips) or with the motor running over the clear home field, and the status
// waits around them.
#include <algorithm>
#include <cmath>

#include "asic/gl128.h"
#include "base/log.h"
#include "base/scanner_error.h"

namespace lumivex {

// Both strip configurations write this same table, so a change here affects AFE and shading strips
// alike. It is built once on first use and returned by reference.
const RegisterMap& stripSetupRegs() {
    static const RegisterMap table{{0xA6, 0x00}, {0xA7, 0x01}, {0xA8, 0x00}, {0xA9, 0x01}};
    return table;
}

// The width is first scaled to pixels at the working resolution and multiplied by 6, then
// expressed in units of 8192, rounded up. With an optical resolution of 7200, 7200 sensor pixels
// at 1200 dpi give w = 7200: a motorised strip gets ceil(7200 / 8192) = 1, a stationary one
// ceil(21600 / 8192) = 3. From 3600 dpi upwards the motorised value is based on twice w.
StripTiming stripTiming(const Gl128Model& model, int resolution, bool motorised,
                        int widthSensorPixels) {
    const int a = std::max(resolution, model.minAsicDpi);
    const double w = static_cast<double>(widthSensorPixels) * a / model.opticalResolution * 6;
    StripTiming timing;
    if (motorised) {
        timing.timing = static_cast<int>(std::ceil((a < 3600 ? 1 : 2) * w / 8192));
        timing.clockA5 = a < 3600 ? 2 : 1;
        timing.clockAB = timing.clockA5;
    } else {
        timing.timing = static_cast<int>(std::ceil(3 * w / 8192));
        timing.clockA5 = 1;
        timing.clockAB = 0x30;
    }
    return timing;
}

// Programs a single-line strip with the motor off, without starting it. With useDefaults set, the
// caller's timing and linePeriod are ignored and replaced by values chosen from the strip width
// and the sensor's optical resolution.
void Gl128::configureAfeStrip(bool wide, int linePeriod, int timing, bool useDefaults) {
    writeSensorRegs(true);
    if (useDefaults) {
        const bool fineSensor = model_.opticalResolution > 21599;
        timing = wide ? 23 : 2;
        linePeriod = wide ? (fineSensor ? 16040 : 13445) : (fineSensor ? 11107 : 10979);
    }
    cachedWrite(gl128::kRegTiming, timing);
    cachedWrite(0xA5, 0x01);
    cachedWrite(0xAB, 0x30);
    cachedWrite(0xA3, 0x00);
    writeRegisterMap(stripSetupRegs());
    writeMultiByte(gl128::kRegLincnt, 1);
    writeMultiByte(gl128::kRegDpiset, static_cast<uint32_t>(model_.opticalResolution / 6));
    writeMultiByte(gl128::kRegStartPixel, 0x40);
    // Together with the start at 0x40 this gives a window of 10378 sensor pixels when wide and 512
    // otherwise.
    writeMultiByte(gl128::kRegEndPixel, wide ? 0x28CA : 0x240);
    writeMultiByte(gl128::kRegFeedl, 1);
    writeMultiByte(gl128::kRegLinePeriod, static_cast<uint32_t>(linePeriod));
    writeMultiByte(gl128::kRegExposure, static_cast<uint32_t>(model_.exposureLperiod));
    cachedWrite(0x33, 0x04);
    cachedWrite(gl128::kRegMotorSpeed, 0x46);
    cachedWrite(gl128::kRegMotor, 0x00);
    int control =
        regCache_.contains(gl128::kRegControl) ? regCache_[gl128::kRegControl] | 0x02 : 0x22;
    // The mask clears scan enable (0x01) and shading correction (0x20), so programming the
    // registers cannot start a scan. The fallback 0x22 becomes 0x02.
    cachedWrite(gl128::kRegControl, control & 0xDE);
}

// Turns a request into register values and leaves the engine stopped; one of the start methods
// must follow. The order of the first steps matters, because the end pixel depends on dpiset and
// the timing depends on the final window width.
void Gl128::configureStrip(const StripRequest& s) {
    int dpiset = s.dpiset;
    if (s.lookUpDpiset) {
        auto found = lookupByDpi(model_, model_.registerDpisetByDpi, s.resolution);
        // Without a table entry dpiset is a sixth of the resolution, held at 1 or more so that the
        // register never receives zero.
        dpiset = found ? *found : (s.resolution < 6 ? 1 : s.resolution / 6);
    }
    const int start = s.startAt240 ? 240 : s.startPixel;
    // A pixel count is converted to sensor pixels through dpiset. With an optical resolution of
    // 7200 and dpiset 200, each pixel spans 7200 / 1200 = 6 sensor pixels, so 1000 pixels end 6000
    // after the start.
    const int end =
        s.endFromPixelCount
            ? start + s.pixelCount * std::max(model_.opticalResolution / std::max(6 * dpiset, 1), 1)
            : s.endPixel;
    const int a = std::max(s.resolution, model_.minAsicDpi);

    if (!s.motorised) {
        writeSensorRegs(true);
    }
    StripTiming timing = stripTiming(s.resolution, s.motorised, end - start);
    cachedWrite(gl128::kRegTiming, timing.timing);
    cachedWrite(0xA5, timing.clockA5);
    cachedWrite(0xAB, timing.clockAB);

    // Only the low five bits belong to the line selection. The upper bits are carried over from
    // the cache, and a resolution without a table entry selects 0.
    int lineSelect =
        regCache_.contains(gl128::kRegLineSelect) ? regCache_[gl128::kRegLineSelect] & ~0x1F : 0x80;
    auto linesel = model_.shadingLineselByDpi.find(a);
    cachedWrite(gl128::kRegLineSelect,
                lineSelect | (linesel == model_.shadingLineselByDpi.end() ? 0 : linesel->second));

    writeRegisterMap(stripSetupRegs());
    writeMultiByte(gl128::kRegLincnt, static_cast<uint32_t>(s.lincnt));
    writeMultiByte(gl128::kRegDpiset, static_cast<uint32_t>(dpiset));
    writeMultiByte(gl128::kRegStartPixel, static_cast<uint32_t>(start));
    writeMultiByte(gl128::kRegEndPixel, static_cast<uint32_t>(end));
    writeMultiByte(gl128::kRegFeedl, 1);

    // The same formula as the line period of an image pass, kept in a member as well as written. A
    // window of 7200 sensor pixels at 1200 dpi on a 7200 dpi sensor gives 1200 / 4 + 10851 =
    // 11151.
    stripLperiod = static_cast<int>(std::floor(static_cast<double>(end - start) * a /
                                                   model_.opticalResolution / (a < 3600 ? 4 : 2) +
                                               10851));
    writeMultiByte(gl128::kRegLinePeriod, static_cast<uint32_t>(stripLperiod));
    writeMultiByte(gl128::kRegExposure, static_cast<uint32_t>(model_.exposureLperiod));
    cachedWrite(0x33, 0x04);
    cachedWrite(gl128::kRegMotorSpeed, 0x46);

    int control = 0;
    if (s.motorised) {
        cachedWrite(gl128::kRegMotor, 0x30);
        cachedWrite(0x3B, 0x00);
        cachedWrite(0xA3, 0x00);
        control = 0x22;
    } else {
        cachedWrite(gl128::kRegMotor, 0x00);
        cachedWrite(0xA3, 0x01);
        control = 0x02;
    }
    // The mask 0xDC drops the old scan enable, 0x02 and shading bits before the new ones are
    // merged in. A cached 0x23 thus becomes 0x22 for a motorised strip and 0x02 for a stationary
    // one.
    cachedWrite(gl128::kRegControl, control | (cached(gl128::kRegControl, 0) & 0xDC));

    if (s.motorised) {
        // Reading these back settles the ASIC's motor set-up before START; the values
        // themselves are not needed.
        for (int reg : {0x01, 0x02, 0x3B, 0xA3, 0x04, 0x05, 0x2B, 0xA5, 0xAB}) {
            readRegister(reg);
        }
    }
}

// Expects the strip to be configured already. The clear register is written first and START last,
// once scan enable and the shading bit are in place. From a cached control value of 0x22, a shaded
// start writes 0x23 and an unshaded one 0x03.
void Gl128::startStripEngine(bool shaded) {
    cachedWrite(gl128::kRegClear, 0x07);
    const int control = cached(gl128::kRegControl, 0x23);
    cachedWrite(gl128::kRegControl, shaded ? control | 0x23 : (control | 0x03) & 0xDF);
    cachedWrite(gl128::kRegStart, 0x01);
}

void Gl128::startStationaryStrip() {
    motorPowerOff();
    // The motor register is read back from the device rather than the cache, and the power-off is
    // repeated if any of the bits 0x38 is still set.
    if ((readRegister(gl128::kRegMotor) & 0x38) != 0) {
        motorPowerOff();
    }
    startStationaryStripAtRest();
}

// Skips the motor power-off and its read-back, so the motor must already be off when this is
// called.
void Gl128::startStationaryStripAtRest() {
    // Scan enabled, shading correction off.
    startStripEngine(false);
}

void Gl128::startMotorisedStrip() {
    cachedWrite(gl128::kRegMotor, gl128::kMotorPower | gl128::kMotorAgohome);
    startStripEngine(true);
}

// Prepares the shading bit while keeping the scan stopped. An unshaded start clears that bit
// again, so the setting only lasts into a shaded start.
void Gl128::enableShadingCorrection() {
    cachedWrite(gl128::kRegControl,
                (cached(gl128::kRegControl, 0x22) | 0x22) & ~gl128::kControlScanEnable);
}

void Gl128::motorPowerOff() {
    cachedWrite(gl128::kRegMotor, 0x00);
}

// The full byte count is announced once, then collected in pieces. Short reads are accepted and
// the loop asks for the rest; an empty read throws, so a partly filled strip is never returned.
std::vector<uint8_t> Gl128::readStrip(std::size_t byteCount) {
    proto_.announceBulkRead(static_cast<uint32_t>(byteCount), GenesysProtocol::kAnnounceStrip);
    std::vector<uint8_t> data(byteCount);
    std::size_t received = 0;
    while (received < byteCount) {
        const std::size_t piece = std::min(GenesysProtocol::kBulkChunkBytes, byteCount - received);
        const std::size_t n =
            proto_.transport().bulkRead(std::span<uint8_t>(data.data() + received, piece),
                                        USBTransport::kTransferTimeoutSeconds);
        if (n == 0) {
            logError("GL128 strip: bulk_read returned empty after ", received, " of ", byteCount,
                     " bytes");
            throw ScannerError::usb(
                "The scanner stopped sending calibration data. Switch the scanner off and on "
                "again, then try again.");
        }
        // A transport that reports more than it was asked for cannot have delivered it
        // into this buffer; only the requested piece counts.
        received += std::min(n, piece);
    }
    return data;
}

// Acts on the control register only; motor power has to be switched off separately.
void Gl128::stopStrip() {
    modifyRegister(gl128::kRegControl, 0, gl128::kControlScanEnable);
}

// Writes the stop values first, then polls for up to two seconds until the registers and the
// status agree. Idle means scan enable clear, motor bits 0x38 clear, and the status showing home
// with bit 0x01 clear. A normal return does not prove this, since most timeouts end in a warning.
void Gl128::ensureEngineIdle(const std::string& name) {
    constexpr double kLimit = 2.0;
    constexpr double kPoll = 0.02;
    cachedWrite(gl128::kRegStart, 0x00);
    cachedWrite(gl128::kRegControl, 0x22);
    cachedWrite(gl128::kRegMotor, 0x00);
    cachedWrite(gl128::kRegClear, 0x07);

    const double start = clock_.now();
    int r1 = 0;
    int r2 = 0;
    int status = 0;
    while (true) {
        r1 = readRegister(gl128::kRegControl);
        r2 = readRegister(gl128::kRegMotor);
        status = readStatus();
        // A scan enable bit that still reads as set is dealt with before anything else; the motor
        // bits are looked at only in a later poll.
        if ((r1 & gl128::kControlScanEnable) != 0) {
            cachedWrite(gl128::kRegControl, (r1 & 0xDC) | 0x02);
        } else {
            if ((r2 & 0x38) == 0 && (status & 0x09) == gl128::kStatusAtHome) {
                // The cache takes over what the device reported, because later configuration calls
                // build their values from cached bits.
                regCache_[gl128::kRegControl] = r1 & 0xFE;
                regCache_[gl128::kRegMotor] = r2 & 0xC7;
                // The stop value 0x22 written above still carries the shading bit, so it is
                // removed here, leaving 0x02 from 0x22.
                if ((r1 & gl128::kControlDvdset) != 0) {
                    cachedWrite(gl128::kRegControl, (r1 & 0xDC) | 0x02);
                }
                return;
            }
            if ((r2 & 0x38) != 0) {
                cachedWrite(gl128::kRegMotor, 0x00);
            }
        }
        if (clock_.now() - start >= kLimit) {
            break;
        }
        clock_.sleep(kPoll);
    }
    // Only this combination is treated as fatal: motor power reads as off, yet the status still
    // shows the motor running at home. Other timeouts fall through to the warning and the caller
    // carries on.
    if ((r2 & 0x38) == 0 && (status & 0x09) == 0x09) {
        throw ScannerError::stuck(formatText(
            "The scanner reports its motor running (status 0x%02x) with motor power off, and it "
            "did not clear. Switch the scanner off and on, then retry the scan.",
            status));
    }
    logWarningF("GL128 %s: scan engine not idle (0x01=%#04x 0x02=%#04x status=0x%02x)",
                name.c_str(), r1, r2, status);
}

// Returns the status that met the condition and throws on timeout. The first status read is
// discarded, so the decision rests on the reads inside the loop.
int Gl128::waitDataReady(const std::string& name, bool motorised, double timeLimit) {
    constexpr double kPoll = 0.01;
    readStatus();
    const double start = clock_.now();
    int last = -1;
    while (clock_.now() - start < timeLimit) {
        last = readStatus();
        // A moving carriage may have left home, so a motorised strip only needs the no-data bit
        // clear. A stationary one must also report home: 0x08 is ready, 0x48 is not.
        bool ready =
            motorised ? (last & gl128::kStatusNoData) == 0 : (last & 0x48) == gl128::kStatusAtHome;
        if (ready) {
            return last;
        }
        clock_.sleep(kPoll);
    }
    throw ScannerError::scan(formatText("%s: no %s data ready within %.0fs (last status=0x%02x)",
                                        name.c_str(), motorised ? "motorized" : "stationary",
                                        timeLimit, static_cast<unsigned>(last)));
}

// Unlike waitDataReady, a timeout here is only logged, so callers continue either way. The limit
// is tested after the read, so the status is polled at least once even with a limit of zero.
void Gl128::waitIdleAtHome(const std::string& name, double timeLimit) {
    constexpr double kPoll = 0.01;
    const double start = clock_.now();
    int consecutive = 0;
    int last = -1;
    while (true) {
        last = readStatus();
        // Two idle readings in a row are required, and a busy one restarts the count. The sequence
        // 0x08, 0x09, 0x08, 0x08 therefore returns at the fourth reading.
        consecutive = (last & 0x09) == gl128::kStatusAtHome ? consecutive + 1 : 0;
        if (consecutive >= 2) {
            return;
        }
        if (clock_.now() - start >= timeLimit) {
            break;
        }
        clock_.sleep(kPoll);
    }
    logWarningF("GL128 %s: motor not idle at home (last status=0x%02x)", name.c_str(),
                static_cast<unsigned>(last));
}

}  // namespace lumivex
