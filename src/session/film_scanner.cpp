#include "session/film_scanner.h"

#include <exception>
#include <string>
#include <utility>

#include "asic/gl128_model.h"
#include "base/log.h"
#include "base/scanner_error.h"

namespace lumivex {
namespace {

constexpr const char* kNotHomeAtWarmUp =
    "The scanner's carriage is not in its home position, and this scanner cannot be sent home "
    "by software. Switch the scanner off and on again.";

// Clean-up must not fail because a log line could not be written.
void logCleanupFailure(const char* step, const char* what) noexcept {
    try {
        logError("release: ", step, " failed: ", what);
    } catch (...) {
    }
}

// What the release left the scanner as, one line a step.
void logCleanupStep(LogLevel level, const char* what) noexcept {
    try {
        logMessage(level, std::string("release: ") + what);
    } catch (...) {
    }
}

}  // namespace

FilmScanner::FilmScanner(OpenedScanner opened)
    : transport_(std::move(opened.transport)),
      clock_(std::move(opened.clock)),
      serialNumber_(std::move(opened.serialNumber)) {
    if (!transport_) {
        throw ScannerError::usb("The scanner could not be opened: no USB transport.");
    }
    try {
        if (!clock_) {
            clock_ = std::make_shared<SystemClock>();
        }
        proto_ = std::make_unique<GenesysProtocol>(*transport_);
        asic_ = std::make_unique<Gl128>(
            *proto_, adjustedForSerial(makeOpticFilm8100V2(), serialNumber_), *clock_);
        calibrator_ = std::make_unique<Calibrator>(*asic_);
    } catch (...) {
        // The interface was claimed when the transport was opened; give it back.
        transport_->close();
        released_ = true;
        closed_ = true;
        throw;
    }
}

FilmScanner::~FilmScanner() {
    release();
}

int FilmScanner::readStatus() {
    return asic_->readStatus();
}

void FilmScanner::warmUp() {
    asic_->initialise();
    // The warm-up switches the lamp on with the carriage where it stands; a carriage that
    // is not at home would put the calibration strips over the film instead of the
    // clear field, and it cannot be sent home by software.
    if (!asic_->motorMovesEnabled) {
        throw ScannerError::asic("Motor moves are disabled");
    }
    readStatus();
    const int status = readStatus();
    if ((status & gl128::kStatusAtHome) == 0) {
        throw ScannerError::asic(kNotHomeAtWarmUp);
    }
    asic_->lampOn();
}

void FilmScanner::close() noexcept {
    if (closed_) {
        return;
    }
    closed_ = true;
    if (!asic_ || !asic_->initialized()) {
        logCleanupStep(LogLevel::info, "nothing was switched on; lamp and carriage untouched");
        return;
    }
    auto lampOff = [this] {
        try {
            asic_->lampOff();
            return true;
        } catch (const std::exception& e) {
            logCleanupFailure("lamp off", e.what());
        } catch (...) {
            logCleanupFailure("lamp off", "unknown error");
        }
        return false;
    };
    bool lampIsOff = lampOff();
    asic_->stopMotor();
    // Parking only ends a pass; a carriage left out by a feed that failed (positioning) is not
    // brought back by it, and such a carriage must not be reported as parked.
    const bool atHome = [this] {
        try {
            asic_->readStatus();  // the first read after motor activity can be stale
            return (asic_->readStatus() & gl128::kStatusAtHome) != 0;
        } catch (const std::exception&) {
            return false;
        }
    }();
    // With AGOHOME still armed (no pass or motorised strip has run since the boot, or the
    // last park failed) the parking sequence toggles the lamp register and leaves it at
    // 0x30, lamp on. Switch it off again, or the scanner would be left with its lamp lit.
    if (asic_->lampSwitchedOn()) {
        lampIsOff = lampOff();
    }
    // After a failure the log must show whether the scanner was left safe.
    if (lampIsOff) {
        logCleanupStep(LogLevel::info, "lamp off");
    }
    if (asic_->parkOK && atHome) {
        logCleanupStep(LogLevel::info, "carriage parked");
    } else {
        logCleanupStep(LogLevel::error, "parking failed; the carriage may be away from home");
    }
}

void FilmScanner::release() noexcept {
    if (released_) {
        return;
    }
    released_ = true;
    close();
    transport_->close();
    logCleanupStep(LogLevel::info, "USB interface released");
}

}  // namespace lumivex
