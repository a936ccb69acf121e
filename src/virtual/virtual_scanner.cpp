#include "virtual/virtual_scanner.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "base/log.h"
#include "base/scanner_error.h"
#include "virtual/virtual_physics.h"

namespace lumivex {
namespace {

using P = VirtualPhysics;

// Descriptions of libusb errors, as the hardware transport reports them.
constexpr const char* kNoDevice = "No such device (it may have been disconnected)";
constexpr const char* kPipeError = "Pipe error";
constexpr const char* kTimedOut = "Operation timed out";

constexpr uint8_t kTypeOut = 0x40;
constexpr uint8_t kTypeIn = 0xC0;
constexpr uint8_t kRequestBuffer = 0x04;
constexpr uint8_t kRequestRegister = 0x0C;
constexpr uint8_t kLinkStatusOK = 0x55;

// Registers with side effects.
constexpr int kRegControl = 0x01;  // bit 0x01 scan enable, bit 0x20 DVDSET
constexpr int kRegMotor = 0x02;    // bit 0x10 motor power, bit 0x20 AGOHOME
constexpr int kRegLamp = 0x03;     // bit 0x10 lamp
constexpr int kRegStart = 0x0F;
constexpr int kRegAfeAddress = 0x51;
constexpr int kRegAfeHigh = 0x5D;
constexpr int kRegAfeLow = 0x5E;
constexpr int kRegStripSetup = 0xA7;  // bit 0x01: strip line counting (whole lines)
constexpr int kRegStatus = 0x101;

constexpr uint8_t kScanEnable = 0x01;
constexpr uint8_t kShadingOn = 0x20;
constexpr uint8_t kMotorPower = 0x10;
constexpr uint8_t kAutoGoHome = 0x20;
constexpr uint8_t kLampBit = 0x10;

constexpr uint8_t kStatusMotorRunning = 0x01;
constexpr uint8_t kStatusLamp = 0x04;
constexpr uint8_t kStatusHome = 0x08;
constexpr uint8_t kStatusFeedFinished = 0x20;
constexpr uint8_t kStatusNoData = 0x40;
constexpr uint8_t kProbeFeedEnded = 4;
constexpr int kProbeMotion = 0x21;

constexpr std::size_t kPageBytes = 4096;
// Lines are rendered ahead in batches of about this size (at most kMaxBatchLines lines).
constexpr std::size_t kBatchBytes = std::size_t{4} << 20;
constexpr int kMaxBatchLines = 64;

bool scopeMatches(FaultScope scope, bool imagePass) {
    switch (scope) {
        case FaultScope::all:
            return true;
        case FaultScope::imagePasses:
            return imagePass;
        case FaultScope::strips:
            return !imagePass;
    }
    return false;
}

std::string controlFailure(const ControlSetup& s, const char* reason) {
    return formatText(
        "USB control transfer failed (type=0x%02x req=0x%02x val=0x%04x idx=0x%04x): %s",
        s.requestType, s.request, s.value, s.index, reason);
}

uint32_t littleEndian32(std::span<const uint8_t> bytes, std::size_t at) {
    return static_cast<uint32_t>(bytes[at]) | static_cast<uint32_t>(bytes[at + 1]) << 8 |
           static_cast<uint32_t>(bytes[at + 2]) << 16 | static_cast<uint32_t>(bytes[at + 3]) << 24;
}

}  // namespace

struct VirtualScanner::Acquisition {
    std::unique_ptr<VirtualLineRenderer> renderer;
    bool imagePass = false;
    bool motorised = false;
    bool producesData = false;
    bool running = true;
    double start = 0;
    double lineTime = 1;
    int lines = 0;
    double startSteps = 0;
    double stepsPerLine = 0;
    std::size_t lineBytes = 0;
    std::size_t consumed = 0;
    std::vector<uint16_t> batch;  // rendered lines, in the byte order of the stream
    int batchFirst = 0;
    int batchLines = 0;

    double endTime() const { return start + lines * lineTime; }
    // Lines completely read out by time t.
    int completedAt(double t) const {
        if (t <= start) {
            return 0;
        }
        double done = std::floor((t - start) / lineTime + 1e-9);
        return static_cast<int>(std::min(done, static_cast<double>(lines)));
    }
    std::size_t availableAt(double t) const {
        if (!producesData) {
            return 0;
        }
        std::size_t produced = static_cast<std::size_t>(completedAt(t)) * lineBytes;
        return produced > consumed ? produced - consumed : 0;
    }
    std::size_t remaining() const {
        std::size_t total = producesData ? static_cast<std::size_t>(lines) * lineBytes : 0;
        return total > consumed ? total - consumed : 0;
    }
    double positionAt(double t) const {
        double travelled =
            std::clamp((t - start) / lineTime, 0.0, static_cast<double>(lines)) * stepsPerLine;
        return std::clamp(startSteps + travelled, 0.0, P::kTravelLimitSteps);
    }
};

// --- Faults from the command line -----------------------------------------------------------

bool applyVirtualFault(VirtualFaults& faults, std::string_view text) {
    auto [name, value] = [&]() -> std::pair<std::string_view, std::string_view> {
        auto eq = text.find('=');
        if (eq == std::string_view::npos) {
            return {text, {}};
        }
        return {text.substr(0, eq), text.substr(eq + 1)};
    }();
    auto parseNumber = [](std::string_view digits, unsigned long long& out) {
        int base = 10;
        if (digits.starts_with("0x") || digits.starts_with("0X")) {
            digits.remove_prefix(2);
            base = 16;
        }
        auto result = std::from_chars(digits.data(), digits.data() + digits.size(), out, base);
        return !digits.empty() && result.ec == std::errc() &&
               result.ptr == digits.data() + digits.size();
    };
    if (!value.empty() && name != "bad-link" && name != "unplug-after") {
        return false;
    }
    if (name == "carriage-away") {
        faults.carriageAwayFromHome = true;
    } else if (name == "stuck-motor") {
        faults.stuckMotor = true;
    } else if (name == "no-data") {
        faults.noDataAfterStart = FaultScope::all;
    } else if (name == "no-data-image") {
        faults.noDataAfterStart = FaultScope::imagePasses;
    } else if (name == "no-data-strip") {
        faults.noDataAfterStart = FaultScope::strips;
    } else if (name == "short-read" || name == "short-read-once") {
        faults.shortBulkReads =
            BulkReadFault{name == "short-read" ? FaultRepeat::always : FaultRepeat::once,
                          FaultScope::imagePasses};
    } else if (name == "empty-read" || name == "empty-read-once") {
        faults.emptyBulkReads =
            BulkReadFault{name == "empty-read" ? FaultRepeat::always : FaultRepeat::once,
                          FaultScope::imagePasses};
    } else if (name == "bad-link") {
        unsigned long long byte = 0;
        if (!value.empty() && (!parseNumber(value, byte) || byte > 0xFF || byte == kLinkStatusOK)) {
            return false;
        }
        faults.badLinkStatus = static_cast<uint8_t>(byte);
    } else if (name == "lamp-stays-bright") {
        faults.lampStaysBright = true;
    } else if (name == "unplug-after") {
        unsigned long long bytes = 0;
        if (!parseNumber(value, bytes)) {
            return false;
        }
        faults.unplugAfterImageBytes = static_cast<std::size_t>(bytes);
    } else if (name == "white-dropouts") {
        faults.whiteDropouts = true;
    } else {
        return false;
    }
    return true;
}

std::vector<std::string> virtualFaultNames() {
    return {"carriage-away",   "stuck-motor",     "no-data",           "no-data-image",
            "no-data-strip",   "short-read",      "short-read-once",   "empty-read",
            "empty-read-once", "bad-link[=BYTE]", "lamp-stays-bright", "unplug-after=BYTES",
            "white-dropouts"};
}

// --- Construction and options ---------------------------------------------------------------

VirtualScanner::VirtualScanner(VirtualScannerOptions options, std::shared_ptr<VirtualClock> clock)
    : options_(std::move(options)),
      clock_(clock ? std::move(clock) : std::make_shared<VirtualClock>()),
      film_(VirtualFilm::standard()),
      sensor_(options_.seed, options_.fixedPatternNoise) {
    if (options_.faults.carriageAwayFromHome) {
        position_ = P::kAwayFromHomeSteps;
    }
}

VirtualScanner::~VirtualScanner() = default;

VirtualFaults VirtualScanner::faults() const {
    std::lock_guard lock(mutex_);
    return options_.faults;
}

void VirtualScanner::setFaults(const VirtualFaults& faults) {
    std::lock_guard lock(mutex_);
    advanceTo(clock_->now());
    bool wasAway = options_.faults.carriageAwayFromHome;
    options_.faults = faults;
    if (faults.carriageAwayFromHome && !wasAway && motion_ == Motion::idle && position_ == 0) {
        position_ = P::kAwayFromHomeSteps;
    }
    shortReadUsed_ = false;
    emptyReadUsed_ = false;
}

// --- Time -----------------------------------------------------------------------------------

void VirtualScanner::advanceTo(double now) {
    for (;;) {
        if (motion_ == Motion::feed) {
            if (motionStart_ + feed_.duration() > now) {
                break;
            }
            position_ = std::clamp(motionFrom_ + static_cast<double>(feed_.steps()), 0.0,
                                   P::kTravelLimitSteps);
            motion_ = Motion::idle;
            feedFinished_ = true;
        } else if (motion_ == Motion::scan) {
            double end = acquisition_->endTime();
            if (end > now) {
                break;
            }
            finishScanMotion(end);
        } else if (motion_ == Motion::home) {
            if (motionStart_ + motionFrom_ / P::kReturnStepsPerSecond > now) {
                break;
            }
            position_ = 0;
            motion_ = Motion::idle;
        } else {
            break;
        }
    }
    if (acquisition_ && acquisition_->running && !acquisition_->motorised &&
        acquisition_->endTime() <= now) {
        acquisition_->running = false;
    }
}

// The motorised acquisition has ended: the carriage stops, and goes home by itself when
// AGOHOME is set at that moment.
void VirtualScanner::finishScanMotion(double at) {
    acquisition_->running = false;
    position_ = acquisition_->positionAt(at);
    if ((registers_[kRegMotor] & kAutoGoHome) != 0 && position_ > 0) {
        motion_ = Motion::home;
        motionStart_ = at;
        motionFrom_ = position_;
    } else {
        motion_ = Motion::idle;
    }
}

double VirtualScanner::positionAt(double now) const {
    switch (motion_) {
        case Motion::idle:
            return position_;
        case Motion::feed:
            return std::clamp(motionFrom_ + feed_.stepsAt(now - motionStart_), 0.0,
                              P::kTravelLimitSteps);
        case Motion::scan:
            return acquisition_->positionAt(now);
        case Motion::home:
            return std::max(0.0, motionFrom_ - P::kReturnStepsPerSecond * (now - motionStart_));
    }
    return position_;
}

bool VirtualScanner::dataReady(double now) const {
    return acquisition_ && acquisition_->availableAt(now) > 0;
}

uint8_t VirtualScanner::statusAt(double now) const {
    uint8_t status = 0;
    if (options_.faults.stuckMotor || motion_ != Motion::idle) {
        status |= kStatusMotorRunning;
    }
    if (lamp_) {
        status |= kStatusLamp;
    }
    if (motion_ == Motion::idle && position_ <= 0) {
        status |= kStatusHome;
    }
    if (feedFinished_ && motion_ == Motion::idle) {
        status |= kStatusFeedFinished;
    }
    if (!dataReady(now)) {
        status |= kStatusNoData;
    }
    return status;
}

// --- Registers --------------------------------------------------------------------------------

uint32_t VirtualScanner::registerWord(int first, int bytes) const {
    uint32_t value = 0;
    for (int k = 0; k < bytes; ++k) {
        value = value << 8 | registers_[static_cast<std::size_t>(first + k)];
    }
    return value;
}

int VirtualScanner::readRegisterLocked(int reg) {
    if (reg == kRegStatus) {
        return statusAt(clock_->now());
    }
    return registers_[static_cast<std::size_t>(reg & 0x1FF)];
}

void VirtualScanner::writeRegisterLocked(int reg, uint8_t value) {
    const double now = clock_->now();
    const auto index = static_cast<std::size_t>(reg & 0x1FF);
    switch (reg) {
        case kRegControl: {
            uint8_t old = registers_[index];
            registers_[index] = value;
            if ((old & kScanEnable) != 0 && (value & kScanEnable) == 0) {
                stopAcquisition(now, true);
            }
            return;
        }
        case kRegMotor: {
            uint8_t old = registers_[index];
            registers_[index] = value;
            if ((old & kMotorPower) != 0 && (value & kMotorPower) == 0) {
                stopFeed(now);
                if (acquisition_ && acquisition_->motorised) {
                    stopAcquisition(now, false);
                }
            }
            return;
        }
        case kRegLamp: {
            bool on = (value & kLampBit) != 0;
            if (on || !(options_.faults.lampStaysBright && lamp_)) {
                lamp_ = on;
            }
            registers_[index] = value;
            return;
        }
        case kRegStart:
            registers_[index] = value;
            if ((value & 0x01) != 0) {
                start(now);
            } else {
                stopFeed(now);
                stopAcquisition(now, true);
            }
            return;
        case kRegAfeLow:
            registers_[index] = value;
            afe_[registers_[kRegAfeAddress] & 0x3F] =
                static_cast<uint16_t>(registers_[kRegAfeHigh] << 8 | value);
            return;
        case kRegStatus:
            return;  // read only
        default:
            registers_[index] = value;
    }
}

// --- Motion and acquisition -------------------------------------------------------------------

void VirtualScanner::start(double now) {
    if (motion_ != Motion::idle) {
        // The engine is still moving the carriage; the ASIC ignores the START.
        return;
    }
    feedFinished_ = false;
    acquisition_.reset();
    bool scan = (registers_[kRegControl] & kScanEnable) != 0;
    bool power = (registers_[kRegMotor] & kMotorPower) != 0;
    if (!scan) {
        if (power) {
            startFeed(now);
        }
        return;
    }
    startAcquisition(now, power);
}

void VirtualScanner::startFeed(double now) {
    long steps = static_cast<long>(registerWord(0x3D, 3));
    if (steps <= 0) {
        return;
    }
    std::array<uint16_t, FeedProfile::kTableEntries> up{};
    std::array<uint16_t, FeedProfile::kTableEntries> down{};
    for (std::size_t k = 0; k < up.size(); ++k) {
        up[k] = memoryWord(kAccelerationTableAddress + 2 * static_cast<uint32_t>(k));
        down[k] = memoryWord(kDecelerationTableAddress + 2 * static_cast<uint32_t>(k));
    }
    feed_ = FeedProfile(up, down, steps);
    motion_ = Motion::feed;
    motionStart_ = now;
    motionFrom_ = position_;
}

void VirtualScanner::startAcquisition(double now, bool motorised) {
    auto acq = std::make_unique<Acquisition>();
    const int dpiset = static_cast<int>(registerWord(0x2C, 2));
    const auto startPixel = static_cast<long>(registerWord(0x82, 3));
    const auto endPixel = static_cast<long>(registerWord(0x85, 3));
    // DPISET × 6 is the output resolution; each output pixel averages the sensor pixels
    // of its share of the window.
    const int factor = dpiset > 0 ? std::max(1, P::kSensorDpi / (6 * dpiset)) : 1;
    const int pixels =
        endPixel > startPixel ? static_cast<int>((endPixel - startPixel) / factor) : 0;
    // Strips count LINCNT in lines; the 16-bit image path counts it in half lines.
    const auto lincnt = static_cast<int>(registerWord(0x25, 3));
    const bool stripLines = (registers_[kRegStripSetup] & 0x01) != 0;
    const double exposure = registerWord(0x7D, 3);
    const double period = registerWord(0x28, 3);

    acq->motorised = motorised;
    acq->imagePass = motorised && !stripLines;
    acq->start = now;
    acq->lineTime = std::max({exposure, period, 1.0}) * P::kLineTickSeconds;
    acq->lines = stripLines ? lincnt : lincnt / 2;
    acq->startSteps = position_;
    // One delivered line is 1/(2 × 6 × DPISET) inch of travel.
    acq->stepsPerLine = motorised && dpiset > 0 ? P::kStepsPerInch / (12.0 * dpiset) : 0.0;
    acq->lineBytes = static_cast<std::size_t>(pixels) * 6;
    const int passIndex = acq->imagePass ? imagePasses_++ : -1;
    const bool noData = options_.faults.noDataAfterStart &&
                        scopeMatches(*options_.faults.noDataAfterStart, acq->imagePass);
    acq->producesData = !noData && pixels > 0 && acq->lines > 0;

    if (acq->producesData) {
        AcquisitionSetup setup;
        setup.startPixel = static_cast<int>(startPixel);
        setup.pixelFactor = factor;
        setup.pixels = pixels;
        setup.lines = acq->lines;
        setup.motorised = motorised;
        setup.startSteps = acq->startSteps;
        setup.stepsPerLine = acq->stepsPerLine;
        setup.exposureScale = exposure / P::kReferenceExposure;
        setup.lampOn = lamp_;
        for (int c = 0; c < 3; ++c) {
            setup.gainCodes[c] = afe_[static_cast<std::size_t>(2 + c)] & 0x3F;
            int code = afe_[static_cast<std::size_t>(5 + c)] & 0x1FF;
            setup.offsetCodes[c] = (code & 0x100) != 0 ? -(code & 0xFF) : code;
        }
        setup.shading = (registers_[kRegControl] & kShadingOn) != 0;
        if (setup.shading) {
            // Entries of 4 bytes (dark, gain) per pixel and channel; every block of 126
            // entries is followed by two padding entries.
            const std::size_t entries = 3 * static_cast<std::size_t>(pixels);
            const std::size_t span = 4 * (entries + 2 * (entries / P::kShadingEntriesPerBlock) + 2);
            std::vector<uint8_t> table = memory(kShadingTableAddress, span);
            setup.shadingDark.resize(entries);
            setup.shadingGain.resize(entries);
            for (std::size_t w = 0; w < entries; ++w) {
                std::size_t at = 4 * (w + 2 * (w / P::kShadingEntriesPerBlock));
                setup.shadingDark[w] = static_cast<uint16_t>(table[at] | table[at + 1] << 8);
                setup.shadingGain[w] = static_cast<uint16_t>(table[at + 2] | table[at + 3] << 8);
            }
        }
        setup.deadPixelPairs = options_.faults.whiteDropouts && motorised && stripLines;
        setup.noise = options_.noise;
        setup.noiseKey = mixBits64(options_.seed ^ mixBits64(++acquisitionCount_));
        setup.placement = placementOfPass(passIndex);
        acq->renderer = std::make_unique<VirtualLineRenderer>(std::move(setup), sensor_, film_);
    }
    acquisition_ = std::move(acq);
    if (motorised) {
        motion_ = Motion::scan;
        motionStart_ = now;
        motionFrom_ = position_;
    }
}

void VirtualScanner::stopAcquisition(double now, bool returnHome) {
    if (!acquisition_ || !acquisition_->running) {
        return;
    }
    Acquisition& acq = *acquisition_;
    acq.lines = acq.completedAt(now);
    acq.running = false;
    if (motion_ == Motion::scan) {
        position_ = acq.positionAt(now);
        if (returnHome && (registers_[kRegMotor] & kAutoGoHome) != 0 && position_ > 0) {
            motion_ = Motion::home;
            motionStart_ = now;
            motionFrom_ = position_;
        } else {
            motion_ = Motion::idle;
        }
    }
}

void VirtualScanner::stopFeed(double now) {
    if (motion_ != Motion::feed) {
        return;
    }
    position_ = positionAt(now);
    motion_ = Motion::idle;
}

FilmPlacement VirtualScanner::placementOfPass(int passIndex) const {
    if (passIndex < 1 || !options_.interPassMisalignment) {
        return {};
    }
    // One pixel at 7200 ppi is one sensor pixel across and two motor steps along.
    const PassMisalignment& m = options_.misalignment;
    return {m.dxPixels / P::kFrameWidthSensorPixels, 2.0 * m.dyPixels / P::kFrameHeightSteps,
            2.0 * m.driftPixels / P::kFrameHeightSteps};
}

// --- AHB memory -------------------------------------------------------------------------------

uint16_t VirtualScanner::memoryWord(uint32_t address) const {
    auto byteAt = [&](uint32_t a) -> uint8_t {
        auto it = pages_.find(a / kPageBytes);
        return it == pages_.end() ? 0 : it->second[a % kPageBytes];
    };
    return static_cast<uint16_t>(byteAt(address) | byteAt(address + 1) << 8);
}

void VirtualScanner::writeMemory(uint32_t address, std::span<const uint8_t> data) {
    std::size_t done = 0;
    while (done < data.size()) {
        uint32_t a = address + static_cast<uint32_t>(done);
        auto& page = pages_[a / kPageBytes];
        if (page.empty()) {
            page.assign(kPageBytes, 0);
        }
        std::size_t offset = a % kPageBytes;
        std::size_t take = std::min(kPageBytes - offset, data.size() - done);
        std::memcpy(page.data() + offset, data.data() + done, take);
        done += take;
    }
}

std::vector<uint8_t> VirtualScanner::memory(uint32_t address, std::size_t length) const {
    std::vector<uint8_t> out(length, 0);
    std::size_t done = 0;
    while (done < length) {
        uint32_t a = address + static_cast<uint32_t>(done);
        std::size_t offset = a % kPageBytes;
        std::size_t take = std::min(kPageBytes - offset, length - done);
        auto it = pages_.find(a / kPageBytes);
        if (it != pages_.end()) {
            std::memcpy(out.data() + done, it->second.data() + offset, take);
        }
        done += take;
    }
    return out;
}

// --- USB --------------------------------------------------------------------------------------

void VirtualScanner::record(VirtualTransfer transfer) {
    if (options_.recordTransfers) {
        transfers_.push_back(std::move(transfer));
    }
}

void VirtualScanner::failControl(const ControlSetup& setup, const char* reason) {
    throw ScannerError::usb(controlFailure(setup, reason));
}

void VirtualScanner::failBulkReadTimeout(std::size_t length, double timeoutSeconds) {
    clock_->advance(timeoutSeconds);
    throw ScannerError::usb(concatText("USB bulk read of ", length, " bytes failed: ", kTimedOut));
}

void VirtualScanner::claim() {
    std::lock_guard lock(mutex_);
    if (claimed_) {
        throw ScannerError::usb(
            "The scanner is in use by another app (the virtual scanner is already open). Quit "
            "VueScan or any other scanning app and try again.");
    }
    claimed_ = true;
    ++openCount_;
    imagePasses_ = 0;
    imageBytes_ = 0;
    shortReadUsed_ = false;
    emptyReadUsed_ = false;
}

void VirtualScanner::release(bool reset) noexcept {
    std::lock_guard lock(mutex_);
    claimed_ = false;
    if (!reset) {
        return;
    }
    // The host's reset request is recorded even when the device is gone; only a present
    // device has USB state to reset.
    ++resetCount_;
    if (unplugged_) {
        return;
    }
    const double now = clock_->now();
    advanceTo(now);
    announced_ = 0;
    ahbWrite_.reset();
    if (acquisition_) {
        // The reset empties the ASIC's buffer; a running pass stops (and goes home when
        // AGOHOME is set).
        stopAcquisition(now, true);
        acquisition_.reset();
    }
}

std::vector<uint8_t> VirtualScanner::controlTransfer(const ControlSetup& setup,
                                                     std::span<const uint8_t> out,
                                                     std::size_t inLength) {
    std::lock_guard lock(mutex_);
    VirtualTransfer t;
    t.kind = setup.isIn() ? VirtualTransfer::Kind::controlIn : VirtualTransfer::Kind::controlOut;
    t.setup = setup;
    t.length = setup.isIn() ? inLength : out.size();
    t.time = clock_->now();
    if (!setup.isIn()) {
        t.payload.assign(out.begin(),
                         out.begin() + static_cast<long>(std::min<std::size_t>(out.size(), 64)));
    }
    auto fail = [&](const char* reason) {
        t.failed = true;
        record(std::move(t));
        failControl(setup, reason);
    };
    if (unplugged_) {
        fail(kNoDevice);
    }
    advanceTo(t.time);

    std::vector<uint8_t> reply;
    bool handled = false;
    if (setup.requestType == kTypeIn) {
        if (setup.request == kRequestBuffer && (setup.value == 0x008E || setup.value == 0x018E) &&
            (setup.index & 0xFF) == 0x22 && inLength == 2) {
            int reg = (setup.index >> 8) | (setup.value == 0x018E ? 0x100 : 0);
            reply = {static_cast<uint8_t>(readRegisterLocked(reg)),
                     options_.faults.badLinkStatus.value_or(kLinkStatusOK)};
            handled = true;
        } else if (setup.request == kRequestRegister && setup.value == 0x008E && inLength == 1) {
            bool feedEnded =
                (setup.index & 0xFF) == kProbeMotion && feedFinished_ && motion_ == Motion::idle;
            reply = {static_cast<uint8_t>(feedEnded ? kProbeFeedEnded : 0)};
            handled = true;
        }
    } else if (setup.requestType == kTypeOut) {
        if (setup.request == kRequestBuffer && setup.value == 0x0083 && setup.index == 0 &&
            out.size() >= 2 && out.size() % 2 == 0) {
            for (std::size_t k = 0; k < out.size(); k += 2) {
                writeRegisterLocked(out[k], out[k + 1]);
            }
            handled = true;
        } else if (setup.request == kRequestBuffer && setup.value == 0x0183 && setup.index == 0 &&
                   out.size() == 2) {
            writeRegisterLocked(0x100 | out[0], out[1]);
            handled = true;
        } else if (setup.request == kRequestBuffer && setup.value == 0x0082 && out.size() == 8) {
            uint32_t address = littleEndian32(out, 0);
            uint32_t count = littleEndian32(out, 4);
            if (setup.index == 0x01) {
                ahbWrite_.reset();
                if (count > 0) {
                    ahbWrite_ = PendingAhbWrite{address, count};
                }
                handled = true;
            } else if ((setup.index == 0x00 || setup.index == 0x08) &&
                       address == kBulkReadAddress) {
                announced_ = count;
                handled = true;
            }
        } else if (setup.request == kRequestRegister && setup.value == 0x008C && out.size() == 1) {
            clockRegisters_[setup.index & 0xFF] = out[0];
            handled = true;
        }
    }
    if (!handled) {
        fail(kPipeError);
    }
    t.transferred = setup.isIn() ? reply.size() : out.size();
    if (setup.isIn()) {
        t.payload = reply;
    }
    record(std::move(t));
    return reply;
}

bool VirtualScanner::faultApplies(const std::optional<BulkReadFault>& fault, bool& usedOnce) const {
    if (!fault || !acquisition_ || !scopeMatches(fault->scope, acquisition_->imagePass)) {
        return false;
    }
    if (fault->repeat == FaultRepeat::once) {
        if (usedOnce) {
            return false;
        }
        usedOnce = true;
    }
    return true;
}

void VirtualScanner::copyStream(Acquisition& acq, uint8_t* out, std::size_t count) {
    std::size_t pos = acq.consumed;
    while (count > 0) {
        int line = static_cast<int>(pos / acq.lineBytes);
        if (line < acq.batchFirst || line >= acq.batchFirst + acq.batchLines) {
            int perBatch = static_cast<int>(
                std::clamp<std::size_t>(kBatchBytes / acq.lineBytes, 1, kMaxBatchLines));
            int n = std::min(perBatch, acq.lines - line);
            acq.batch.resize(static_cast<std::size_t>(n) * acq.lineBytes / 2);
            acq.renderer->render(line, n, acq.batch.data());
            acq.batchFirst = line;
            acq.batchLines = n;
        }
        std::size_t offset = pos - static_cast<std::size_t>(acq.batchFirst) * acq.lineBytes;
        std::size_t take =
            std::min(count, static_cast<std::size_t>(acq.batchLines) * acq.lineBytes - offset);
        std::memcpy(out, reinterpret_cast<const uint8_t*>(acq.batch.data()) + offset, take);
        out += take;
        pos += take;
        count -= take;
    }
    acq.consumed = pos;
}

std::size_t VirtualScanner::bulkRead(std::span<uint8_t> buffer, double timeoutSeconds) {
    std::lock_guard lock(mutex_);
    VirtualTransfer t;
    t.kind = VirtualTransfer::Kind::bulkRead;
    t.length = buffer.size();
    t.time = clock_->now();
    auto failWith = [&](auto&& thrower) {
        t.failed = true;
        record(std::move(t));
        thrower();
    };
    if (unplugged_) {
        failWith([&] {
            throw ScannerError::usb(
                concatText("USB bulk read of ", buffer.size(), " bytes failed: ", kNoDevice));
        });
    }
    advanceTo(t.time);
    if (announced_ == 0 || !acquisition_ || buffer.empty()) {
        failWith([&] { failBulkReadTimeout(buffer.size(), timeoutSeconds); });
    }
    if (faultApplies(options_.faults.emptyBulkReads, emptyReadUsed_)) {
        record(std::move(t));
        return 0;
    }
    Acquisition& acq = *acquisition_;
    std::size_t want = std::min(buffer.size(), announced_);
    if (faultApplies(options_.faults.shortBulkReads, shortReadUsed_)) {
        // A short packet: about half, in whole 512-byte packets when there are several.
        want = want > 1024 ? (want / 2) & ~std::size_t{511} : std::max<std::size_t>(want / 2, 1);
    }
    want = std::min(want, acq.remaining());
    if (want == 0) {
        failWith([&] { failBulkReadTimeout(buffer.size(), timeoutSeconds); });
    }
    // The read blocks until the lines it needs have been read out of the sensor.
    const std::size_t lastLine = (acq.consumed + want - 1) / acq.lineBytes;
    const double ready = acq.start + static_cast<double>(lastLine + 1) * acq.lineTime;
    double now = clock_->now();
    if (ready > now) {
        if (ready - now <= timeoutSeconds) {
            clock_->advance(ready - now);
        } else {
            clock_->advance(timeoutSeconds);
            want = std::min(want, acq.availableAt(clock_->now()));
            if (want == 0) {
                t.failed = true;
                record(std::move(t));
                throw ScannerError::usb(
                    concatText("USB bulk read of ", buffer.size(), " bytes failed: ", kTimedOut));
            }
        }
        advanceTo(clock_->now());
    }
    bool unplugNow = false;
    if (acq.imagePass && options_.faults.unplugAfterImageBytes) {
        std::size_t limit = *options_.faults.unplugAfterImageBytes;
        std::size_t left = limit > imageBytes_ ? limit - imageBytes_ : 0;
        if (want >= left) {
            want = left;
            unplugNow = true;
        }
    }
    if (want > 0) {
        copyStream(acq, buffer.data(), want);
    }
    announced_ -= want;
    if (acq.imagePass) {
        imageBytes_ += want;
    }
    if (unplugNow) {
        unplugged_ = true;
        if (want == 0) {
            failWith([&] {
                throw ScannerError::usb(
                    concatText("USB bulk read of ", buffer.size(), " bytes failed: ", kNoDevice));
            });
        }
    }
    t.transferred = want;
    record(std::move(t));
    return want;
}

std::size_t VirtualScanner::bulkWrite(std::span<const uint8_t> data) {
    std::lock_guard lock(mutex_);
    VirtualTransfer t;
    t.kind = VirtualTransfer::Kind::bulkWrite;
    t.length = data.size();
    t.time = clock_->now();
    const char* reason = nullptr;
    if (unplugged_) {
        reason = kNoDevice;
    } else if (!ahbWrite_) {
        // Nothing announced: the device does not take the data.
        clock_->advance(USBTransport::kTransferTimeoutSeconds);
        reason = kTimedOut;
    }
    if (reason != nullptr) {
        t.failed = true;
        record(std::move(t));
        throw ScannerError::usb(
            concatText("USB bulk write of ", data.size(), " bytes failed: ", reason));
    }
    std::size_t n = std::min(data.size(), ahbWrite_->remaining);
    writeMemory(ahbWrite_->address, data.first(n));
    ahbWrite_->address += static_cast<uint32_t>(n);
    ahbWrite_->remaining -= n;
    if (ahbWrite_->remaining == 0) {
        ahbWrite_.reset();
    }
    t.transferred = n;
    record(std::move(t));
    return n;
}

std::size_t VirtualScanner::drainBulkStream() noexcept {
    std::lock_guard lock(mutex_);
    VirtualTransfer t;
    t.kind = VirtualTransfer::Kind::drain;
    t.time = clock_->now();
    std::size_t drained = 0;
    if (!unplugged_) {
        advanceTo(t.time);
        if (acquisition_ && announced_ > 0) {
            Acquisition& acq = *acquisition_;
            drained = std::min({announced_, acq.availableAt(t.time), kDrainLimitBytes});
            acq.consumed += drained;
        }
        announced_ = 0;
    }
    // The drain ends with a read that times out after 0.05 s.
    clock_->advance(0.05);
    t.transferred = drained;
    try {
        record(std::move(t));
    } catch (...) {
        // Recording is best effort here: draining never throws.
    }
    return drained;
}

// --- Inspection -------------------------------------------------------------------------------

uint8_t VirtualScanner::status() {
    std::lock_guard lock(mutex_);
    advanceTo(clock_->now());
    return statusAt(clock_->now());
}

int VirtualScanner::registerValue(int reg) {
    std::lock_guard lock(mutex_);
    advanceTo(clock_->now());
    return readRegisterLocked(reg);
}

int VirtualScanner::afeRegister(int address) const {
    std::lock_guard lock(mutex_);
    return afe_[static_cast<std::size_t>(address & 0x3F)];
}

double VirtualScanner::carriagePosition() {
    std::lock_guard lock(mutex_);
    advanceTo(clock_->now());
    return positionAt(clock_->now());
}

bool VirtualScanner::atHome() {
    return (status() & kStatusHome) != 0;
}

bool VirtualScanner::motorRunning() {
    std::lock_guard lock(mutex_);
    advanceTo(clock_->now());
    return motion_ != Motion::idle;
}

bool VirtualScanner::lampOn() {
    std::lock_guard lock(mutex_);
    return lamp_;
}

bool VirtualScanner::interfaceClaimed() const {
    std::lock_guard lock(mutex_);
    return claimed_;
}

int VirtualScanner::openCount() const {
    std::lock_guard lock(mutex_);
    return openCount_;
}

int VirtualScanner::resetCount() const {
    std::lock_guard lock(mutex_);
    return resetCount_;
}

bool VirtualScanner::unplugged() const {
    std::lock_guard lock(mutex_);
    return unplugged_;
}

void VirtualScanner::replug() {
    std::lock_guard lock(mutex_);
    unplugged_ = false;
    options_.faults.unplugAfterImageBytes.reset();
}

int VirtualScanner::imagePassesSinceOpen() const {
    std::lock_guard lock(mutex_);
    return imagePasses_;
}

std::size_t VirtualScanner::imageBytesSinceOpen() const {
    std::lock_guard lock(mutex_);
    return imageBytes_;
}

std::vector<VirtualTransfer> VirtualScanner::transfers() const {
    std::lock_guard lock(mutex_);
    return transfers_;
}

void VirtualScanner::clearTransfers() {
    std::lock_guard lock(mutex_);
    transfers_.clear();
}

FilmImage VirtualScanner::renderGroundTruth(const FrameRect& selection, int dpi) const {
    return film_.render(selection, dpi);
}

double VirtualScanner::frameXOfSensorPixel(double sensorPixel) {
    return 1.0 - (sensorPixel - P::kFrameFirstSensorPixel) / P::kFrameWidthSensorPixels;
}

double VirtualScanner::frameYOfCarriageSteps(double steps) {
    return (steps - P::kFrameTopSteps) / P::kFrameHeightSteps;
}

}  // namespace lumivex
