// The virtual scanner's state machine: construction, time, carriage motion, acquisitions
// and what a test may inspect. The USB endpoint, the register file and memory, and the
// fault injection live in virtual_usb_endpoint.cpp, virtual_register_file.cpp and
// virtual_faults.cpp.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "base/log.h"
#include "base/scanner_error.h"
#include "virtual/virtual_scanner.h"
#include "virtual/virtual_scanner_internals.h"

namespace lumivex {

using namespace virtual_device;

// --- Construction and options ---------------------------------------------------------------

VirtualScanner::VirtualScanner(VirtualScannerOptions options, std::shared_ptr<VirtualClock> clock)
    : options_(std::move(options)),
      clock_(clock ? std::move(clock) : std::make_shared<VirtualClock>()),
      film_(VirtualFilm::standard()),
      sensor_(options_.seed, options_.fixedPatternNoise) {
    // With a position above zero and the motion idle, the home status bit stays clear from the
    // first read.
    if (options_.faults.carriageAwayFromHome) {
        position_ = P::kAwayFromHomeSteps;
    }
}

VirtualScanner::~VirtualScanner() = default;

// --- Time -----------------------------------------------------------------------------------

void VirtualScanner::advanceTo(double now) {
    // Each turn settles at most one ended motion. The loop is needed because the end of a scan can
    // start a return home that may itself be over by `now`.
    for (;;) {
        if (jammed_ && motion_ != Motion::scan) {
            // A jammed carriage never ends a feed or its way home.
            break;
        }
        if (motion_ == Motion::feed) {
            // A stalled feed has an infinite duration, so it never ends here; stopFeed has to end
            // it.
            if (motionStart_ + feed_.duration() > now) {
                break;
            }
            // The end stop limits the distance but not the time: 20000 steps from 41420 would
            // reach 61420, so the carriage rests at 56400 after the full duration.
            position_ = std::clamp(motionFrom_ + static_cast<double>(feed_.steps()), 0.0,
                                   P::kTravelLimitSteps);
            motion_ = Motion::idle;
            feedFinished_ = true;
        } else if (motion_ == Motion::scan) {
            double end = acquisition_->endTime();
            if (end > now) {
                break;
            }
            // The scan's own end is passed on, not `now`, so a late poll does not delay the
            // return. A pass that ends at 60 s on step 43200 is home at 63 s, whenever it is
            // polled.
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
    // An acquisition without the motor leaves motion_ idle, so the loop above never sees it end;
    // its running flag is cleared here instead.
    if (acquisition_ && acquisition_->running && !acquisition_->motorised &&
        acquisition_->endTime() <= now) {
        acquisition_->running = false;
    }
}

// The motorised acquisition has ended: the carriage stops, and goes home by itself when
// AGOHOME is set at that moment.
void VirtualScanner::finishScanMotion(double at) {
    // Only the running flag goes down. The acquisition object is kept, and dataReady continues to
    // ask it for lines the host has not read yet.
    acquisition_->running = false;
    position_ = jammed_ ? jamPosition_ : acquisition_->positionAt(at);
    if ((registers_[kRegMotor] & kAutoGoHome) != 0 && position_ > 0) {
        motion_ = Motion::home;
        motionStart_ = at;
        motionFrom_ = position_;
    } else {
        motion_ = Motion::idle;
    }
}

double VirtualScanner::positionAt(double now) const {
    // A jam overrides the formulas of all three motions; once idle, position_ holds the resting
    // place.
    if (jammed_ && motion_ != Motion::idle) {
        return jamPosition_;
    }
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

// Expects advanceTo(now) to have run: the bits below trust motion_ and position_ and do not check
// whether a motion has already passed its end.
uint8_t VirtualScanner::statusAt(double now) const {
    uint8_t status = 0;
    if (options_.faults.stuckMotor || motion_ != Motion::idle) {
        status |= kStatusMotorRunning;
    }
    if (lamp_) {
        status |= kStatusLamp;
    }
    // Home needs the carriage to be at rest on zero, so it never appears together with a motion
    // still in progress.
    if (motion_ == Motion::idle && position_ <= 0) {
        status |= kStatusHome;
    }
    // Set only by a feed that ran to its end; one cut short by stopFeed does not count, and the
    // next accepted START clears it.
    if (feedFinished_ && motion_ == Motion::idle) {
        status |= kStatusFeedFinished;
    }
    // This bit is inverted: it is set while there is nothing to read, including when no
    // acquisition exists.
    if (!dataReady(now)) {
        status |= kStatusNoData;
    }
    return status;
}

// --- Motion and acquisition -------------------------------------------------------------------

void VirtualScanner::start(double now) {
    if (motion_ != Motion::idle) {
        // The engine is still moving the carriage; the ASIC ignores the START.
        return;
    }
    // From here the START is accepted: the finished mark and the previous acquisition, with any
    // unread lines, are dropped. An ignored START leaves both alone.
    feedFinished_ = false;
    acquisition_.reset();
    // Scan enable selects an acquisition, and motor power then decides whether the carriage moves
    // with it. Without scan enable, motor power alone means a feed, and neither bit means no
    // action.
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
    // A zero step count begins no motion, and the finished mark that start() cleared stays clear.
    if (steps <= 0) {
        return;
    }
    std::array<uint16_t, FeedProfile::kTableEntries> up{};
    std::array<uint16_t, FeedProfile::kTableEntries> down{};
    // Both tables are copied at START, so later memory writes do not change a feed under way. A
    // table never uploaded reads as zeros, and a zero period stalls the motor.
    for (std::size_t k = 0; k < up.size(); ++k) {
        up[k] = memoryWord(kAccelerationTableAddress + 2 * static_cast<uint32_t>(k));
        down[k] = memoryWord(kDecelerationTableAddress + 2 * static_cast<uint32_t>(k));
    }
    feed_ = FeedProfile(up, down, steps);
    // The phase begins while motion_ is still idle, so a fault striking on entry finds the
    // carriage at its resting position_. Feeds are numbered with the pass they prepare: before the
    // first pass the occurrence is 0 + 1 = 1.
    enterPhase(DevicePhase::positioning, imagePasses_ + 1, now);
    motion_ = Motion::feed;
    motionStart_ = now;
    motionFrom_ = position_;
}

void VirtualScanner::startAcquisition(double now, bool motorised) {
    auto acq = std::make_unique<Acquisition>();
    // DPISET 600 means 3600 dpi and a factor of 2. Zero falls back to a factor of 1 and, further
    // down, to no travel per line.
    const int dpiset = static_cast<int>(registerWord(0x2C, 2));
    const auto startPixel = static_cast<long>(registerWord(0x82, 3));
    const auto endPixel = static_cast<long>(registerWord(0x85, 3));
    // DPISET × 6 is the output resolution; each output pixel averages the sensor pixels
    // of its share of the window.
    const int factor = dpiset > 0 ? std::max(1, P::kSensorDpi / (6 * dpiset)) : 1;
    // Sensor pixels that do not fill a whole output pixel are dropped: a window of 10369 at factor
    // 2 gives 5184. An empty or reversed window gives zero pixels and so no data.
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
    // The floor of one tick keeps the line time above zero when both registers are zero. An
    // exposure of 14000 with a period of 20000 lasts 20000 ticks, or 5 ms.
    acq->lineTime = std::max({exposure, period, 1.0}) * P::kLineTickSeconds;
    // Halving rounds down, so a LINCNT of 1 outside strip mode gives no lines and no data.
    acq->lines = stripLines ? lincnt : lincnt / 2;
    // position_ is current because start() lets nothing through unless the motion is idle. With
    // DPISET 600 each line then moves the carriage 14400 / 7200 = 2 steps.
    acq->startSteps = position_;
    // One delivered line is 1/(2 × 6 × DPISET) inch of travel.
    acq->stepsPerLine = motorised && dpiset > 0 ? P::kStepsPerInch / (12.0 * dpiset) : 0.0;
    // Six bytes per pixel are three channels of 16 bits.
    acq->lineBytes = static_cast<std::size_t>(pixels) * 6;
    // The first image pass gets index 0 and leaves the counter at 1, which is why the occurrence
    // below adds nothing for a pass but 1 for a calibration. Strips get -1, which placementOfPass
    // treats as unshifted.
    const int passIndex = acq->imagePass ? imagePasses_++ : -1;
    // This must come before the setup reads lampDead_, so that a lamp failure striking as the
    // phase begins already darkens this acquisition.
    enterPhase(acq->imagePass ? DevicePhase::imagePass : DevicePhase::calibration,
               imagePasses_ + (acq->imagePass ? 0 : 1), now);
    const bool noData = options_.faults.noDataAfterStart &&
                        scopeMatches(*options_.faults.noDataAfterStart, acq->imagePass);
    acq->producesData = !noData && pixels > 0 && acq->lines > 0;

    // The setup is a snapshot taken at START: later writes to gains, offsets, lamp or shading
    // table do not alter it. Without data there is no renderer, though a motorised carriage still
    // travels.
    if (acq->producesData) {
        AcquisitionSetup setup;
        setup.startPixel = static_cast<int>(startPixel);
        setup.pixelFactor = factor;
        setup.pixels = pixels;
        setup.lines = acq->lines;
        setup.motorised = motorised;
        setup.startSteps = acq->startSteps;
        setup.stepsPerLine = acq->stepsPerLine;
        // Light follows the exposure alone; a longer line period slows the line without
        // brightening it. An exposure of 28000 gives a scale of 2.
        setup.exposureScale = exposure / P::kReferenceExposure;
        setup.lampOn = lamp_ && !lampDead_;
        for (int c = 0; c < 3; ++c) {
            setup.gainCodes[c] = afe_[static_cast<std::size_t>(2 + c)] & 0x3F;
            // Offsets are sign and magnitude, not two's complement: 0x05F is +95 and 0x15F is -95.
            int code = afe_[static_cast<std::size_t>(5 + c)] & 0x1FF;
            setup.offsetCodes[c] = (code & 0x100) != 0 ? -(code & 0xFF) : code;
        }
        setup.shading = (registers_[kRegControl] & kShadingOn) != 0;
        if (setup.shading) {
            // Entries of 4 bytes (dark, gain) per pixel and channel; every block of 126
            // entries is followed by two padding entries.
            const std::size_t entries = 3 * static_cast<std::size_t>(pixels);
            // The span covers the entries, their padding and a small reserve. For 84 pixels, 252
            // entries give 4 × (252 + 4 + 2) = 1032 bytes, while the last entry ends at byte 1016.
            const std::size_t span = 4 * (entries + 2 * (entries / P::kShadingEntriesPerBlock) + 2);
            std::vector<uint8_t> table = memory(kShadingTableAddress, span);
            setup.shadingDark.resize(entries);
            setup.shadingGain.resize(entries);
            for (std::size_t w = 0; w < entries; ++w) {
                // Two slots are skipped for each full block before entry w: entry 125 lies at byte
                // 500, and entry 126 at 4 × (126 + 2) = 512, the start of the next block.
                std::size_t at = 4 * (w + 2 * (w / P::kShadingEntriesPerBlock));
                setup.shadingDark[w] = static_cast<uint16_t>(table[at] | table[at + 1] << 8);
                setup.shadingGain[w] = static_cast<uint16_t>(table[at + 2] | table[at + 3] << 8);
            }
        }
        setup.deadPixelPairs = options_.faults.whiteDropouts && motorised && stripLines;
        setup.noise = options_.noise;
        // The counter gives successive acquisitions different input for their noise key, while the
        // same seed and the same sequence of acquisitions repeat the same noise.
        setup.noiseKey = mixBits64(options_.seed ^ mixBits64(++acquisitionCount_));
        setup.placement = placementOfPass(passIndex);
        acq->renderer = std::make_unique<VirtualLineRenderer>(std::move(setup), sensor_, film_);
    }
    // The acquisition must be in place before motion_ becomes scan, because advanceTo and
    // positionAt use it without a null check in that state. Without the motor, motion_ stays idle
    // and another START can replace it.
    acquisition_ = std::move(acq);
    if (motorised) {
        motion_ = Motion::scan;
        motionStart_ = now;
        motionFrom_ = position_;
    }
}

void VirtualScanner::stopAcquisition(double now, bool returnHome) {
    // Doing nothing once the acquisition has ended also leaves a return home already under way
    // undisturbed.
    if (!acquisition_ || !acquisition_->running) {
        return;
    }
    Acquisition& acq = *acquisition_;
    // The line count is cut to those completed by now, so the acquisition no longer promises the
    // rest.
    acq.lines = acq.completedAt(now);
    acq.running = false;
    if (motion_ == Motion::scan) {
        position_ = jammed_ ? jamPosition_ : acq.positionAt(now);
        // `returnHome` is false when motor power was cut; the carriage then stays where it
        // stopped, even with AGOHOME set.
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
    // The position has to be taken while motion_ is still feed; once idle, positionAt would return
    // the old resting place. The stop is immediate, with no slowing down, and can fall between two
    // steps.
    position_ = positionAt(now);
    motion_ = Motion::idle;
}

FilmPlacement VirtualScanner::placementOfPass(int passIndex) const {
    // The first pass is the reference for the others, so it and the strips (index -1) stay
    // unshifted.
    if (passIndex < 1 || !options_.interPassMisalignment) {
        return {};
    }
    // One pixel at 7200 ppi is one sensor pixel across and two motor steps along.
    const PassMisalignment& m = options_.misalignment;
    // The results are fractions of the frame: by default 0.37 / 10370 across and 2 × -0.61 / 14508
    // along.
    return {m.dxPixels / P::kFrameWidthSensorPixels, 2.0 * m.dyPixels / P::kFrameHeightSteps,
            2.0 * m.driftPixels / P::kFrameHeightSteps};
}

// --- Inspection -------------------------------------------------------------------------------

uint8_t VirtualScanner::status() {
    std::lock_guard lock(mutex_);
    // State only moves on when someone looks, so motions that have ended by now must be settled
    // before the status is formed.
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
    // The lock is left to status(): mutex_ is not recursive, and taking it here as well would
    // deadlock.
    return (status() & kStatusHome) != 0;
}

bool VirtualScanner::motorRunning() {
    std::lock_guard lock(mutex_);
    advanceTo(clock_->now());
    return motion_ != Motion::idle;
}

bool VirtualScanner::lampOn() {
    std::lock_guard lock(mutex_);
    // This is the lamp's switched state, which stays true after a lamp failure. Time alone never
    // changes it, so nothing has to be advanced first.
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
    // Only the bus connection and the byte-count fault are reset; registers, memory, lamp and
    // carriage keep their state, unlike after a power cycle.
    unplugged_ = false;
    options_.faults.unplugAfterImageBytes.reset();
}

int VirtualScanner::imagePassesSinceOpen() const {
    std::lock_guard lock(mutex_);
    // Passes are counted when they start, so one that yields no data or is stopped early is
    // included.
    return imagePasses_;
}

std::size_t VirtualScanner::imageBytesSinceOpen() const {
    std::lock_guard lock(mutex_);
    return imageBytes_;
}

std::vector<VirtualTransfer> VirtualScanner::transfers() const {
    std::lock_guard lock(mutex_);
    // The caller gets a copy made under the lock and can walk through it while further transfers
    // are recorded.
    return transfers_;
}

void VirtualScanner::clearTransfers() {
    std::lock_guard lock(mutex_);
    transfers_.clear();
}

FilmImage VirtualScanner::renderGroundTruth(const FrameRect& selection, int dpi) const {
    // No pass placement is applied, so the result matches the unshifted first pass.
    return film_.render(selection, dpi);
}

double VirtualScanner::frameXOfSensorPixel(double sensorPixel) {
    // The subtraction from 1 mirrors the row: pixel 242 gives 1, the lamp centre 5427 gives 0.5
    // and pixel 10612 gives 0. Pixels outside the frame fall outside 0 to 1, as nothing is
    // clamped.
    return 1.0 - (sensorPixel - P::kFrameFirstSensorPixel) / P::kFrameWidthSensorPixels;
}

double VirtualScanner::frameYOfCarriageSteps(double steps) {
    // Step 41420 gives 0 and step 55928 gives 1; the calibration field near home comes out
    // negative.
    return (steps - P::kFrameTopSteps) / P::kFrameHeightSteps;
}

}  // namespace lumivex
