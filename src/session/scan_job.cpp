#include "session/scan_job.h"

#include <string>
#include <utility>

#include "asic/gl128.h"
#include "base/log.h"
#include "base/scanner_error.h"
#include "base/scanner_log.h"
#include "session/film_scanner.h"
#include "session/gl128_scan_session.h"

namespace lumivex {
namespace {

constexpr const char* kNotHomeAtStart =
    "The scanner's carriage is not in its home position, and this scanner cannot be sent home "
    "by software. Switch the scanner off and on again, then scan.";

constexpr const char* kDisconnected =
    "The scanner was disconnected during the scan. Connect it again and switch it on, then "
    "scan again.";
constexpr const char* kNotAnswering =
    "The scanner stopped answering. Try again; if it happens again, switch the scanner off and "
    "on.";

// Whether the scanner that was opened is still on the bus.
bool stillAttached(ScannerSource& source, const std::optional<std::string>& serial) noexcept {
    try {
        for (const ScannerListing& listing : source.list()) {
            if (!serial || listing.serial == *serial) {
                return true;
            }
        }
        return false;
    } catch (...) {
        return true;  // cannot tell: keep the failure as it was
    }
}

// The transports describe a failed transfer for the log ("USB bulk read of 30444 bytes failed:
// Operation timed out"), and the protocol may wrap it ("GL128 status read failed: USB control
// transfer failed (...)"). The job, which knows the scanner was in use, tells the user what
// happened instead: the scanner went away, or it stopped answering.
std::optional<ScannerError> forTheUser(const ScannerError& e, ScannerSource& source,
                                       const std::optional<std::string>& serial) {
    const std::string& text = e.message();
    const bool transferFailed = text.find("USB control transfer failed") != std::string::npos ||
                                text.find("USB bulk ") != std::string::npos;
    const bool usbKind = e.kind() == ScannerError::Kind::usb;
    if ((transferFailed || usbKind) && !stillAttached(source, serial)) {
        return ScannerError::usb(kDisconnected);
    }
    if (transferFailed) {
        return ScannerError::usb(kNotAnswering);
    }
    return std::nullopt;
}

}  // namespace

ScanJob::ScanJob(std::function<void()> startLog)
    : startLog_(startLog ? std::move(startLog) : std::function<void()>(startScannerLog)) {}

void ScanJob::requestCancel() {
    std::lock_guard guard(lock_);
    cancelRequested_ = true;
}

bool ScanJob::cancelRequested() const {
    std::lock_guard guard(lock_);
    return cancelRequested_;
}

void ScanJob::copyCancelRequest() {
    // Lock order: the job's lock, then the flag's (taken inside set).
    std::lock_guard guard(lock_);
    if (cancelRequested_) {
        cancelFlag_.set();
    }
}

std::optional<RawScan> ScanJob::run(ScannerSource& source, int resolution,
                                    const std::optional<NormArea>& area, bool multiExposure,
                                    const ScanEventHandler& onEvent, LastRowCorrection last) {
    auto emit = [&onEvent](ScanEvent event) {
        if (onEvent) {
            onEvent(event);
        }
    };

    startLog_();
    emit(ScanEvent::status(kStatusOpening, ScanStage::opening));

    // Opening failures propagate as they are: nothing has been claimed yet. From here on
    // the scanner's destructor releases it on every way out of this function.
    FilmScanner scanner(source.open());

    try {
        // Nothing is written to the scanner before the carriage is known to be at home: a
        // carriage left in the film area cannot be sent home by software.
        const int status = scanner.readStatus();
        if ((status & gl128::kStatusAtHome) == 0) {
            throw ScannerError::asic(kNotHomeAtStart);
        }
        if (cancelRequested()) {
            logInfo("scan job cancelled before warm-up");
            return std::nullopt;
        }

        emit(ScanEvent::status(kStatusWarmingUp, ScanStage::warmingUp));
        scanner.warmUp();
        if (cancelRequested()) {
            logInfo("scan job cancelled before calibration");
            return std::nullopt;
        }

        // The two-pass session announces its own stages.
        if (!multiExposure) {
            emit(ScanEvent::status(kStatusCalibrating, ScanStage::calibrating));
        }

        bool announced = false;
        auto progress = [&](double fraction) {
            if (!multiExposure && !announced) {
                announced = true;
                emit(ScanEvent::status(kStatusScanning, ScanStage::readingImage));
            }
            copyCancelRequest();
            emit(ScanEvent::progress(fraction));
        };
        // The two-pass session looks at the flag between its passes, after announcing the
        // second calibration: a cancel made by then ends the job before it starts.
        auto statusText = [&](const std::string& text, ScanStage stage) {
            emit(ScanEvent::status(text, stage));
            copyCancelRequest();
        };

        SampleBlock block;
        RowCorrection pending;
        try {
            Gl128ScanSession session(scanner.asic(), scanner.calibrator());
            block = multiExposure ? session.scanMultiExposure(resolution, area, progress,
                                                              statusText, &cancelFlag_)
                                  : session.scanSinglePass(
                                        resolution, area, progress, &cancelFlag_,
                                        last == LastRowCorrection::pending ? &pending : nullptr);
        } catch (const ScannerError& e) {
            if (e.kind() != ScannerError::Kind::cancelled) {
                throw;
            }
            scanner.release();
            logInfo("scan job cancelled during the image pass");
            return std::nullopt;
        }

        // A cancel that came after the last progress call still wins: the user asked for
        // no scan, so the finished block is dropped.
        if (cancelRequested()) {
            scanner.release();
            logInfo("scan job cancelled after the image pass");
            return std::nullopt;
        }
        scanner.release();
        return RawScan{block.width, block.height, resolution, std::move(block.samples), pending};
    } catch (const ScannerError& e) {
        scanner.release();
        logError("scan job failed: ", e.describe());
        if (auto told = forTheUser(e, source, scanner.serialNumber())) {
            throw *told;
        }
        throw;
    }
}

}  // namespace lumivex
