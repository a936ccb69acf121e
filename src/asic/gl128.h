// Gl128: the driver of one opened OpticFilm 8100 (V2), built on the GL128 register
// protocol. It keeps a cache of the control registers it wrote, boots the ASIC, moves
// the carriage, programs and reads image passes, and programs the short strips the
// calibration reads. Its implementation is split by concern:
//   gl128_core.cpp         register cache, boot, clocks, lamp, motor table
//   gl128_motion.cpp       acceleration tables, feeds, parking, positioning
//   gl128_pass.cpp         register image of an image pass
//   gl128_acquisition.cpp  start and bulk reading of an image pass
//   gl128_strips.cpp       calibration strips and the waits around them
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "asic/afe_frontend.h"
#include "asic/gl128_model.h"
#include "asic/scan_geometry.h"
#include "base/cancel_flag.h"
#include "base/driver_clock.h"
#include "base/image_data_sink.h"
#include "genesys/genesys_protocol.h"

namespace lumivex {

// Registers and bits of the GL128 that more than one part of the driver uses.
namespace gl128 {
constexpr int kRegControl = 0x01;  // bit 0x01 scan enable, bit 0x20 DVDSET
constexpr int kRegMotor = 0x02;    // bit 0x10 motor power, bit 0x20 AGOHOME
constexpr int kRegLamp = 0x03;     // 0x30 lamp on, 0x20 off
constexpr int kRegClear = 0x0D;
constexpr int kRegStart = 0x0F;
constexpr int kRegLineSelect = 0x1D;
// A value held in consecutive registers, most significant byte first.
struct WideRegister {
    int first = 0;
    int bytes = 0;
};
constexpr WideRegister kRegLincnt{0x25, 3};
constexpr WideRegister kRegLinePeriod{0x28, 3};
constexpr int kRegTiming = 0x2B;
constexpr WideRegister kRegDpiset{0x2C, 2};
constexpr WideRegister kRegFeedl{0x3D, 3};
constexpr WideRegister kRegExposure{0x7D, 3};
constexpr WideRegister kRegStartPixel{0x82, 3};
constexpr WideRegister kRegEndPixel{0x85, 3};
constexpr int kRegMotorSpeed = 0xAF;
constexpr int kRegStatus = 0x101;

constexpr int kStatusMotorRunning = 0x01;
constexpr int kStatusLampOn = 0x04;
constexpr int kStatusAtHome = 0x08;
constexpr int kStatusFeedFinished = 0x20;
constexpr int kStatusNoData = 0x40;

constexpr int kLampOn = 0x30;
constexpr int kLampOff = 0x20;

constexpr int kMotorPower = 0x10;
constexpr int kMotorAgohome = 0x20;
constexpr int kControlScanEnable = 0x01;
constexpr int kControlDvdset = 0x20;

// AHB memory of the motor tables.
constexpr uint32_t kScanTableAddresses[] = {0x10000000, 0x10004000, 0x10008000};
constexpr uint32_t kSlopeTableAddresses[] = {0x1000C000, 0x10010000};
constexpr uint32_t kShadingTableAddress = 0x10014000;

// The motion probe: REQUEST_REGISTER index 0x21 answers 4 once a feed has ended.
constexpr int kMotionProbeIndex = 0x21;
constexpr int kMotionProbeEnded = 4;
}  // namespace gl128

// The two stepper acceleration tables, 256 step periods each, in the ASIC's units.
const std::array<uint16_t, 256>& fastSlopeTable();
const std::array<uint16_t, 256>& slowSlopeTable();
// The base register map of a feed.
const RegisterMap& feedRegisterSet();
// The fixed strip setup registers 0xA6-0xA9.
const RegisterMap& stripSetupRegs();
// The register map a feed writes: the base map, or the map of the pass that follows it
// less its line counts, FEEDL and control bytes; 0xAF set for a fast or slow feed.
RegisterMap feedRegisterMap(const RegisterMap* passRegisters, bool fast);
// 256 little-endian 16-bit words: exposure + 16, then 255 times the exposure.
std::vector<uint8_t> scanMotorTable(int exposure);

// Timing registers of a calibration strip.
struct StripTiming {
    int timing = 0;   // register 0x2B
    int clockA5 = 0;  // register 0xA5
    int clockAB = 0;  // register 0xAB
    bool operator==(const StripTiming&) const = default;
};
StripTiming stripTiming(const Gl128Model& model, int resolution, bool motorised,
                        int widthSensorPixels);

// The exposure of an image pass: `exposure`, or the model's short exposure when
// `shortExposure`; `longClock` picks the pixel clocks of the long exposure.
struct PassExposure {
    int exposure = 0;
    bool shortExposure = true;
    bool longClock = false;
};

// Everything an image pass writes, planned without touching the scanner.
struct ImagePassPlan {
    RegisterMap registers;            // the register image, written after positioning
    std::vector<uint8_t> motorTable;  // the scan motor table, into all three slots
    // Motor steps from home to the top of the window; none when the driver does not
    // position the carriage (motor moves off).
    std::optional<int> startSteps;
    int lincnt = 0;
    int exposure = 0;              // as programmed
    bool exposureClamped = false;  // the exposure asked for was above the hardware's maximum
};

// Plans the image pass of `geometry`; `asicShading`: the ASIC's shading correction may be
// on; `positioned`: the driver positions the carriage (and the pass must fit its travel).
// Throws ScannerError::scan for a resolution without register values, a window the
// geometry does not describe consistently, an exposure the motor table cannot hold, or a
// positioned pass that runs past the travel limit.
ImagePassPlan planImagePass(const Gl128Model& model, const ScanGeometry& geometry,
                            const PassExposure& exposure, bool asicShading, bool positioned);

// One feed of the carriage.
struct FeedOptions {
    bool requireMotion = false;  // the motor must be seen running before the end counts
    bool slowTable = false;      // upload the slow acceleration table instead of the fast
    bool fast = false;           // motor speed 0xFF instead of 0x7F
    bool skipProbe = false;      // do not watch the motion probe
    const RegisterMap* passRegisters = nullptr;  // feed with the next pass's registers
    double timeLimit = 60.0;                     // seconds
};

// The window and mode of a calibration strip.
struct StripRequest {
    int pixelCount = 0;
    int lincnt = 1;
    int resolution = 0;
    int startPixel = 0;
    bool startAt240 = false;  // start pixel 240 instead of startPixel
    int endPixel = 0;
    bool endFromPixelCount = false;  // end = start + pixelCount sensor pixels per DPISET
    int dpiset = 0;
    bool lookUpDpiset = true;  // DPISET from the model instead of `dpiset`
    bool motorised = false;
};

class Gl128 {
  public:
    // Drives the scanner through `proto`; the protocol and clock must outlive the driver.
    Gl128(GenesysProtocol& proto, Gl128Model model, DriverClock& clock);
    // Drives the scanner over `transport` with a protocol of its own.
    Gl128(USBTransport& transport, Gl128Model model, DriverClock& clock);
    Gl128(const Gl128&) = delete;
    Gl128& operator=(const Gl128&) = delete;

    GenesysProtocol& proto() { return proto_; }
    DriverClock& clock() { return clock_; }
    Gl128Model& model() { return model_; }
    const Gl128Model& model() const { return model_; }
    bool initialized() const { return initialized_; }
    const std::map<int, int>& regCache() const { return regCache_; }
    // The cached value of a register, or `fallback` when it was never written.
    int cached(int reg, int fallback) const;

    // State that the calibration, the session and the job read and write.
    bool motorMovesEnabled = true;
    bool parkOK = true;
    // The shading table in ASIC memory is a calibrated one the pass may apply (DVDSET);
    // cleared by every boot, which loses the table.
    bool asicShadingReady = false;
    bool imagePassSinceInit = false;
    int stripLperiod = 0;
    bool usbPlanarRGB = false;

    // --- Registers -------------------------------------------------------------------
    int readRegister(int reg) { return proto_.readRegister(reg); }
    // Uncached write of one register.
    void writeRegister(int reg, int value) { proto_.writeRegister(reg, value); }
    // Writes one register and, on success, records its low 8 bits in the cache.
    void cachedWrite(int reg, int value);
    // Uncached write of a value to its consecutive registers, most significant byte first.
    void writeMultiByte(gl128::WideRegister reg, uint32_t value);
    // Reads the status register 0x101; failures become ScannerError::asic.
    int readStatus();
    // Writes the map in ascending register order (32 pairs per transfer) and caches it.
    void writeRegisterMap(const RegisterMap& map);
    // Read-modify-write: (old & ~clearMask) | setBits, cached.
    void modifyRegister(int reg, int setBits, int clearMask);
    // Writes AFE registers through the window 0x51 (address), 0x5D/0x5E (value).
    void writeFrontend(const RegisterMap& afeRegisters);
    // Writes the six AFE registers of a setting (gains at 2, 3, 4, offsets at 5, 6, 7);
    // stops at the first failing write. Uncached: the AFE window registers hold whatever
    // the last AFE access left there, never a control value worth remembering.
    void writeAfe(const AfeFrontend& afe);
    void writeFrontendDefaults();
    void writeSensorRegs(bool withMemoryLayout);

    // --- Boot, clocks, lamp ----------------------------------------------------------
    void initialise(bool force = false);
    void reinitialiseAfterImagePass();
    void setScanClock();
    void restoreReg37();
    void lampOn();
    // Does nothing before the ASIC was booted.
    void lampOff();
    // Whether the driver last left the lamp switched on (from the register cache).
    bool lampSwitchedOn() const;
    void logLampState();

    // --- Tables in ASIC memory ---------------------------------------------------------
    // The motor table of an image pass or motorised strip, into all three table slots.
    void uploadScanMotorTable(const std::vector<uint8_t>& table);
    // The shading table; an empty table is ScannerError::calibration.
    void uploadShadingTable(std::span<const uint8_t> table);

    // --- Carriage motion -------------------------------------------------------------
    void feed(int steps, const FeedOptions& options);
    int waitMotorStopped(const std::string& context);
    int waitFeedDone(int steps, bool finishedBeforeStart, bool requireMotion, bool skipProbe,
                     double timeLimit);
    // Ends a pass and parks the carriage; reports problems only in the log and parkOK.
    void stopMotor() noexcept;
    void positionFromHome(int steps, bool useDefaultSteps, const RegisterMap* passRegisters,
                          double timeLimit);
    void waitHome(double timeLimit);
    void requireAtHome(const std::string& context);

    // --- Image pass ------------------------------------------------------------------
    // Writes the plan of the pass: positions the carriage at its top (with motor moves on),
    // uploads the tables, writes `afe` (the calibrated AFE setting) when there is one, the
    // register image, and switches the lamp on.
    void configureImagePass(const ScanGeometry& geometry, int exposure, bool shortExposure,
                            bool longClock, const std::optional<AfeFrontend>& afe);
    void startImagePass();
    int waitForScanData(const CancelFlag* cancel);
    // Reads the whole pass; `bulkStreamActive` is true while an announced request is open.
    RawPassBytes readImagePass(const ScanGeometry& geometry, bool& bulkStreamActive,
                               const std::function<void(double)>& progress = {},
                               const CancelFlag* cancel = nullptr);
    // The same, handing each request of whole lines to `sink` as soon as it is read.
    void readImagePass(const ScanGeometry& geometry, ImageDataSink& sink, bool& bulkStreamActive,
                       const std::function<void(double)>& progress = {},
                       const CancelFlag* cancel = nullptr);

    // --- Calibration strips ----------------------------------------------------------
    StripTiming stripTiming(int resolution, bool motorised, int widthSensorPixels) const {
        return lumivex::stripTiming(model_, resolution, motorised, widthSensorPixels);
    }
    void configureAfeStrip(bool wide, int linePeriod, int timing, bool useDefaults);
    void configureStrip(const StripRequest& request);
    // Motor off (and seen off), then the strip start.
    void startStationaryStrip();
    // A stationary strip whose motor the caller already switched off and saw idle at home.
    void startStationaryStripAtRest();
    // Motor armed with automatic return home (the ASIC brings the carriage back by itself),
    // then the strip start with the shading correction on.
    void startMotorisedStrip();
    // The shading correction on and the scan off: a motorised strip read through a table
    // is programmed this way before it starts.
    void enableShadingCorrection();
    // Motor power and AGOHOME off, cached.
    void motorPowerOff();
    // Reads `byteCount` bytes of strip data after announcing them: chunks of at most
    // 61440 bytes, 5 s each. An empty chunk is a usb error. Returns exactly `byteCount`.
    std::vector<uint8_t> readStrip(std::size_t byteCount);
    // Clears the scan enable bit; how every strip read ends.
    void stopStrip();
    void ensureEngineIdle(const std::string& name);
    int waitDataReady(const std::string& name, bool motorised, double timeLimit);
    void waitIdleAtHome(const std::string& name, double timeLimit);

  private:
    void bootAndUploadTables();
    void uploadSlopeTable(const std::array<uint16_t, 256>& table);
    // Clear, scan enable (with the shading correction when `shaded`), START.
    void startStripEngine(bool shaded);
    // Status as the motion code reads it: two reads in a row, the second one counts.
    int motionStatus();
    std::optional<int> tryProbe();

    std::unique_ptr<GenesysProtocol> ownedProto_;
    GenesysProtocol& proto_;
    Gl128Model model_;
    DriverClock& clock_;
    bool initialized_ = false;
    std::map<int, int> regCache_;
};

}  // namespace lumivex
