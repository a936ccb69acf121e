// VirtualScanner: a software twin of the Plustek OpticFilm 8100 (V2) and its GL128 ASIC.
//
// It answers the vendor requests of the register protocol from its own register file (two
// banks, the AFE window, the status register), fills its AHB memory from the bulk-out pipe
// (motor and acceleration tables, the shading table), moves a carriage with the uploaded
// tables, switches a lamp, and delivers lines from a CCD looking at a film frame through an
// analog front end and the ASIC's shading correction. Every state change is a function of
// a VirtualClock shared with the driver: motion, data availability and the return home are
// evaluated lazily at each transfer, and reading image data advances the clock by the time
// the lines take, so a scan that takes minutes on the device runs in seconds.
//
// The twin decodes registers and memory itself and answers from its own physical constants
// (virtual_physics.h); it never consults the driver's model description. Faults can be
// switched on per test or from the command line.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/driver_clock.h"
#include "usb/usb_transport.h"
#include "virtual/virtual_film.h"
#include "virtual/virtual_line_renderer.h"
#include "virtual/virtual_motion.h"
#include "virtual/virtual_sensor.h"

namespace lumivex {

// Which acquisitions a data fault touches: image passes are motorised acquisitions that
// count their lines in half lines; strips are everything else (AFE and shading strips).
enum class FaultScope { all, imagePasses, strips };
enum class FaultRepeat { once, always };

struct BulkReadFault {
    FaultRepeat repeat = FaultRepeat::always;
    FaultScope scope = FaultScope::imagePasses;
    bool operator==(const BulkReadFault&) const = default;
};

// The stages of a job as the device tells them apart by what it is asked to do: the claim of
// its interface; the boot and the lamp before the first strip; the strips of a calibration;
// the feeds that position the carriage; the image pass; and what follows a pass until the next
// strip or feed (the return home, and between two passes the host's own work).
enum class DevicePhase { open, warmUp, calibration, positioning, imagePass, afterImagePass };

// What goes wrong in an aimed fault.
enum class DeviceFault {
    // The device disappears from the bus: the transfer that meets it and every later one fail.
    // In a calibration or an image pass it happens once data has begun to flow.
    unplug,
    // Another program holds the interface (open only).
    busy,
    // One transfer times out: the first write of the warm-up, the first bulk read of a
    // calibration or pass, or the first transfer of any other phase.
    transferTimeout,
    // One bulk read of a calibration or image pass returns no data.
    emptyRead,
    // The carriage jams where it stands when the phase begins: the motor stays energised
    // but the carriage moves no further until the scanner is switched off and on.
    motorStall,
    // The lamp gives no more light from the moment the phase begins until the scanner is
    // switched off and on (the lamp register still reads as commanded).
    lampFailure,
};

// A fault aimed at one moment of a job. It strikes once after being set, at the `occurrence`-th
// calibration, positioning, image pass or after-pass since the device was opened (1 = the
// first); open and warm-up happen once per opening.
struct AimedFault {
    DeviceFault fault = DeviceFault::unplug;
    DevicePhase phase = DevicePhase::imagePass;
    int occurrence = 1;
    bool operator==(const AimedFault&) const = default;
};

struct VirtualFaults {
    // The carriage stands VirtualPhysics::kAwayFromHomeSteps from home.
    bool carriageAwayFromHome = false;
    // The status reports the motor running whatever the motor power says; it never clears.
    bool stuckMotor = false;
    // START of an acquisition in this scope produces no data (status 0x40 stays set).
    std::optional<FaultScope> noDataAfterStart;
    // Bulk reads return about half of what was asked (the rest follows in later reads).
    std::optional<BulkReadFault> shortBulkReads;
    // Bulk reads return nothing.
    std::optional<BulkReadFault> emptyBulkReads;
    // Register reads carry this link-status byte instead of 0x55.
    std::optional<uint8_t> badLinkStatus;
    // Register 0x03 can switch the lamp on but never off again.
    bool lampStaysBright = false;
    // After this many bytes of image-pass data the device is unplugged: the read that
    // reaches the count delivers up to it, every later transfer fails.
    std::optional<std::size_t> unplugAfterImageBytes;
    // Motorised strips (the white shading strip) read black on every 126th pixel pair
    // (pixels 10 and 11 of each group of 126).
    bool whiteDropouts = false;
    // Faults aimed at a phase of the job.
    std::vector<AimedFault> aimed;

    bool operator==(const VirtualFaults&) const = default;
};

// Switches on the fault named `text` as the command line spells it (for example
// "stuck-motor", "short-read-once", "unplug-after=5000000", or an aimed fault
// "KIND@PHASE[#N]" such as "unplug@image-pass#2" or "stall@positioning"); false for an
// unknown name or a bad value. virtualFaultNames lists the accepted spellings for usage texts.
bool applyVirtualFault(VirtualFaults& faults, std::string_view text);
std::vector<std::string> virtualFaultNames();
// The spellings of aimed faults: "unplug", "busy", "timeout", "empty-read", "stall",
// "lamp-failure"; "open", "warm-up", "calibration", "positioning", "image-pass", "after-pass".
std::string_view deviceFaultName(DeviceFault fault) noexcept;
std::string_view devicePhaseName(DevicePhase phase) noexcept;

// How the film sits in every image pass after the first since the device was opened,
// relative to the first: shifted by dxPixels to the right and dyPixels down (pixels at
// 7200 ppi, frame orientation as the user sees it), the vertical shift growing by
// driftPixels from the top of the frame to its bottom.
struct PassMisalignment {
    double dxPixels = 0.37;
    double dyPixels = -0.61;
    double driftPixels = 0.8;

    double dyPixelsAt(double frameY) const { return dyPixels + driftPixels * frameY; }
    bool operator==(const PassMisalignment&) const = default;
};

struct VirtualScannerOptions {
    uint64_t seed = 8100;
    // Temporal noise (photon and read noise) of every sample.
    bool noise = true;
    // Per-photosite response non-uniformity and dark offsets.
    bool fixedPatternNoise = true;
    bool interPassMisalignment = true;
    PassMisalignment misalignment;
    std::string serialNumber = "VX8100-00001";
    bool recordTransfers = true;
    VirtualFaults faults;
};

// One transfer as the device saw it. Payloads are kept for control transfers only (at
// most 64 bytes); bulk transfers record their lengths.
struct VirtualTransfer {
    enum class Kind { controlIn, controlOut, bulkRead, bulkWrite, drain };
    Kind kind = Kind::controlOut;
    ControlSetup setup{};
    std::size_t length = 0;       // bytes sent (OUT, bulk write) or asked for (IN, bulk read)
    std::size_t transferred = 0;  // bytes moved
    std::vector<uint8_t> payload;
    double time = 0;  // virtual clock at the start of the transfer
    bool failed = false;
};

class VirtualScanner {
  public:
    static constexpr uint32_t kShadingTableAddress = 0x10014000;
    static constexpr uint32_t kAccelerationTableAddress = 0x1000C000;
    static constexpr uint32_t kDecelerationTableAddress = 0x10010000;
    static constexpr uint32_t kBulkReadAddress = 0x10000000;
    static constexpr std::size_t kDrainLimitBytes = 245760;

    explicit VirtualScanner(VirtualScannerOptions options = {},
                            std::shared_ptr<VirtualClock> clock = nullptr);
    ~VirtualScanner();
    VirtualScanner(const VirtualScanner&) = delete;
    VirtualScanner& operator=(const VirtualScanner&) = delete;

    const VirtualScannerOptions& options() const { return options_; }
    const std::shared_ptr<VirtualClock>& clock() const { return clock_; }
    VirtualFaults faults() const;
    void setFaults(const VirtualFaults& faults);

    // --- The USB side (VirtualTransport) ------------------------------------------------
    // Claims the interface; throws ScannerError::usb when it is already claimed.
    void claim();
    // Releases the interface; with `reset` the device's USB state is reset (pending
    // announcements and AHB writes and the unread stream are dropped).
    void release(bool reset) noexcept;
    std::vector<uint8_t> controlTransfer(const ControlSetup& setup, std::span<const uint8_t> out,
                                         std::size_t inLength);
    std::size_t bulkRead(std::span<uint8_t> buffer, double timeoutSeconds);
    std::size_t bulkWrite(std::span<const uint8_t> data);
    std::size_t drainBulkStream() noexcept;

    // --- Inspection -----------------------------------------------------------------------
    uint8_t status();
    // The register file as the device holds it; 0x101 gives the live status.
    int registerValue(int reg);
    // AFE registers 0…7 (gains at 2–4, offsets at 5–7, as written through 0x51/0x5D/0x5E).
    int afeRegister(int address) const;
    std::vector<uint8_t> memory(uint32_t address, std::size_t length) const;
    // Carriage position now, in motor steps from home.
    double carriagePosition();
    bool atHome();
    bool motorRunning();
    bool lampOn();
    bool interfaceClaimed() const;
    int openCount() const;
    // Closes after a drained stream: the resets the host asked for.
    int resetCount() const;
    bool unplugged() const;
    // Plugs an unplugged device back in (the unplug fault is cleared).
    void replug();
    // The user switches the scanner off and on: it is back on the bus, the ASIC forgets its
    // registers and memory, the lamp is off, a jam is freed and a failed lamp replaced, and
    // the carriage returns home as the scanner does when it powers up.
    void powerCycle();
    // The phase the device is in now, and which occurrence of it.
    DevicePhase phase() const;
    int phaseOccurrence() const;
    // Whether the carriage is jammed (a motor stall struck and no power cycle followed).
    bool carriageJammed() const;
    // Image passes started since the device was last opened.
    int imagePassesSinceOpen() const;
    std::size_t imageBytesSinceOpen() const;
    std::vector<VirtualTransfer> transfers() const;
    void clearTransfers();

    // --- Film and ground truth --------------------------------------------------------------
    const VirtualFilm& film() const { return film_; }
    const VirtualSensor& sensor() const { return sensor_; }
    // Film placement of image pass `passIndex` since the device was opened (0 = first).
    FilmPlacement placementOfPass(int passIndex) const;
    // The linear transmittance of the first pass's film over `selection` (frame units,
    // unmirrored) at `dpi`: what a perfect scan of that selection would show.
    FilmImage renderGroundTruth(const FrameRect& selection, int dpi) const;
    // Where the reference photosites (R row, odd pixels) look: frame x of a sensor
    // position and frame y of a carriage position.
    static double frameXOfSensorPixel(double sensorPixel);
    static double frameYOfCarriageSteps(double steps);

  private:
    struct Acquisition;
    enum class Motion { idle, feed, scan, home };

    void advanceTo(double now);
    double positionAt(double now) const;
    uint8_t statusAt(double now) const;
    bool dataReady(double now) const;
    void finishScanMotion(double at);
    int readRegisterLocked(int reg);
    void writeRegisterLocked(int reg, uint8_t value);
    void start(double now);
    void startFeed(double now);
    void startAcquisition(double now, bool motorised);
    void stopAcquisition(double now, bool returnHome);
    void stopFeed(double now);
    uint32_t registerWord(int first, int bytes) const;
    uint16_t memoryWord(uint32_t address) const;
    void writeMemory(uint32_t address, std::span<const uint8_t> data);
    bool faultApplies(const std::optional<BulkReadFault>& fault, bool& usedOnce) const;
    // Aimed faults: the phase begins (faults that strike on entry act now), and whether an
    // unspent fault of `kind` is aimed at the current phase (it is then spent).
    void enterPhase(DevicePhase phase, int occurrence, double now);
    bool strikes(DeviceFault kind);
    void strikeOnTransfer(bool bulk, bool write, const ControlSetup* setup, std::size_t length,
                          VirtualTransfer& t);
    void jamCarriage(double now);
    bool inScope(FaultScope scope) const;
    void copyStream(Acquisition& acq, uint8_t* out, std::size_t count);
    [[noreturn]] void failControl(const ControlSetup& setup, const char* reason);
    [[noreturn]] void failBulkReadTimeout(std::size_t length, double timeoutSeconds);
    void record(VirtualTransfer transfer);

    VirtualScannerOptions options_;
    std::shared_ptr<VirtualClock> clock_;
    VirtualFilm film_;
    VirtualSensor sensor_;
    mutable std::mutex mutex_;

    std::array<uint8_t, 0x200> registers_{};
    std::array<uint16_t, 64> afe_{};
    std::array<uint8_t, 256> clockRegisters_{};
    std::map<uint32_t, std::vector<uint8_t>> pages_;  // AHB memory in 4 KiB pages

    struct PendingAhbWrite {
        uint32_t address = 0;
        std::size_t remaining = 0;
    };
    std::optional<PendingAhbWrite> ahbWrite_;
    std::size_t announced_ = 0;

    Motion motion_ = Motion::idle;
    double position_ = 0;     // carriage position while idle, in steps
    double motionStart_ = 0;  // clock time the current motion began
    double motionFrom_ = 0;   // position it began at
    FeedProfile feed_;
    bool feedFinished_ = false;  // the last motion was a feed that ran to its end
    bool lamp_ = false;
    std::unique_ptr<Acquisition> acquisition_;
    uint64_t acquisitionCount_ = 0;

    bool claimed_ = false;
    int openCount_ = 0;
    int resetCount_ = 0;
    bool unplugged_ = false;
    int imagePasses_ = 0;
    std::size_t imageBytes_ = 0;
    bool shortReadUsed_ = false;
    bool emptyReadUsed_ = false;
    std::vector<VirtualTransfer> transfers_;

    DevicePhase phase_ = DevicePhase::open;
    int phaseOccurrence_ = 1;
    bool phaseTransferSeen_ = false;  // a transfer that could be struck has happened
    std::vector<bool> aimedSpent_;    // parallel to options_.faults.aimed
    bool jammed_ = false;
    double jamPosition_ = 0;
    bool lampDead_ = false;
};

}  // namespace lumivex
