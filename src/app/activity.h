// Activity: the status line of both front ends — what is running and how far it has got —
// and the rules by which a job's events, a cancel request and the end of a job change it.
//
// A job reports from its own thread; its events can still be on their way to the front end
// after the job has ended or while a cancel is under way. The model ignores them then, so a
// late "Scanning…" never overwrites "Cancelling…" or revives a finished job's status line.
// The model itself is not thread-safe: the desktop controller feeds it on its main thread
// only, the command line under its display's lock.
#pragma once

#include <optional>
#include <string>

#include "session/scan_event.h"

namespace lumivex {

// The status texts of the application (the job's own come from the session).
inline constexpr const char* kActivityStarting = "Starting scanner…";
inline constexpr const char* kActivityProcessingOverview = "Processing overview…";
inline constexpr const char* kActivityProcessing = "Processing…";
inline constexpr const char* kActivityCancelling = "Cancelling…";
inline constexpr const char* kActivityCancellingAfterCalibration = "Cancelling after calibration…";
// Shown when progress arrives before any status (a reader that only reports fractions).
inline constexpr const char* kActivityScanning = "Scanning…";

struct Activity {
    std::string message;
    std::optional<double> progress;  // 0…1; none shows an indeterminate spinner

    bool operator==(const Activity&) const = default;
};

class ActivityModel {
  public:
    // What the status line shows; none when idle.
    const std::optional<Activity>& activity() const { return activity_; }
    bool jobRunning() const { return jobRunning_; }
    bool cancelling() const { return cancelling_; }
    // Whether the user cancelled the current job (until the next job or idle). A result that
    // arrives after that was finished before the cancel reached the job, while the user was
    // already told "Cancelling…".
    bool cancelledByUser() const { return cancelledByUser_; }

    // A job is about to start: "Starting scanner…" without progress.
    void jobStarted();
    // An event of the running job. Returns whether the activity changed; events outside a
    // job or during a cancel change nothing.
    bool handle(const ScanEvent& event);
    // The user asked the running job to stop: "Cancelling…" (keeping the bar) while an image
    // pass is delivering data, else "Cancelling after calibration…", because the request
    // only takes effect once data flows. Returns whether the activity changed; nothing
    // happens without a running job or when a cancel is already under way.
    bool cancelRequested();
    // The job has ended (returned or failed) and the scanner is released: idle.
    void jobEnded();
    // Host work after the job ("Processing…"), without progress and without a job. Returns
    // whether the activity changed: after the user cancelled the job nothing changes, since
    // the flow ends without a result and "Processing…" would contradict the cancel.
    bool processing(const std::string& message);
    // The flow has ended.
    void idle();

  private:
    std::optional<Activity> activity_;
    ScanStage stage_ = ScanStage::opening;
    bool jobRunning_ = false;
    bool cancelling_ = false;
    bool cancelledByUser_ = false;  // from the cancel request until the next job or idle
};

}  // namespace lumivex
