// ScanJob: one use of the scanner from start to finish — an overview or a scan. It opens
// the scanner through a ScannerSource (hardware or the virtual twin), builds a fresh driver
// stack, checks that the carriage is at home, warms the scanner up, runs the scan session
// and always releases the scanner again: lamp off, carriage parked, USB interface released
// (with a device reset when a bulk stream had to be drained).
//
// run executes on a background thread. Another thread cancels with requestCancel; the
// request reaches the image reading through the job's CancelFlag, copied over on every
// progress call (lock order: the job's lock, then the flag's). Cancellation therefore
// takes effect once image data flows; a running calibration always finishes.
#pragma once

#include <functional>
#include <mutex>
#include <optional>

#include "asic/scan_geometry.h"
#include "base/cancel_flag.h"
#include "base/sample_block.h"
#include "session/scan_event.h"
#include "usb/scanner_source.h"

namespace lumivex {

// The status texts of a job, in the order a single-pass job shows them.
inline constexpr const char* kStatusOpening = "Opening scanner…";
inline constexpr const char* kStatusWarmingUp = "Warming up…";
inline constexpr const char* kStatusCalibrating = "Calibrating…";
inline constexpr const char* kStatusScanning = "Scanning…";

// How a single-pass scan hands over the last correction of its rows (exposure make-up,
// border clamp, mirroring): applied to the samples, or pending in RawScan::pending, for the
// reader of the rows to apply as it goes (the file encoder does, strip by strip, instead of
// a pass of its own over the block). A two-pass scan always comes back applied.
enum class LastRowCorrection { applied, pending };

class ScanJob {
  public:
    // `startLog` runs first in every job so that everything after it is logged; by default
    // it opens the scanner log file and installs its hook.
    explicit ScanJob(std::function<void()> startLog = {});
    ScanJob(const ScanJob&) = delete;
    ScanJob& operator=(const ScanJob&) = delete;

    // Runs the job: `area` none is the full frame; with `multiExposure` the two-pass scan
    // runs instead of the single pass. Returns the scan with dpi = `resolution`, none when
    // the job was cancelled, or throws ScannerError after the scanner has been released.
    std::optional<RawScan> run(ScannerSource& source, int resolution,
                               const std::optional<NormArea>& area, bool multiExposure,
                               const ScanEventHandler& onEvent,
                               LastRowCorrection last = LastRowCorrection::applied);

    // Asks the job to stop; safe from any thread.
    void requestCancel();
    bool cancelRequested() const;
    CancelFlag& cancelFlag() { return cancelFlag_; }

  private:
    void copyCancelRequest();

    std::function<void()> startLog_;
    mutable std::mutex lock_;
    bool cancelRequested_ = false;  // guarded by lock_
    CancelFlag cancelFlag_;
};

}  // namespace lumivex
