/*
 * Keeps the one status that both front ends show and lets the job's state decide which changes
 * reach it. Events and cancel requests count only while a job runs uncancelled. The user's cancel
 * outlives jobEnded, so processing can still see it.
 */
#include "app/activity.h"

namespace lumivex {

void ActivityModel::jobStarted() {
    activity_ = Activity{kActivityStarting, std::nullopt};
    stage_ = ScanStage::opening;
    jobRunning_ = true;
    cancelling_ = false;
    cancelledByUser_ = false;
}

bool ActivityModel::handle(const ScanEvent& event) {
    if (!jobRunning_ || cancelling_) {
        return false;
    }
    // The copy is compared at the end, so an event that repeats the shown text and progress
    // returns false.
    const std::optional<Activity> before = activity_;
    if (event.isProgress()) {
        // Progress only flows while an image pass reads.
        stage_ = ScanStage::readingImage;
        activity_ = Activity{activity_ ? activity_->message : std::string(kActivityScanning),
                             event.fraction};
    } else {
        stage_ = event.stage;
        // A pass's text keeps the bar: the second pass of a two-exposure scan continues it.
        std::optional<double> progress;
        // With the bar at 0.4, a new text for the image pass keeps 0.4, while a text for another
        // stage drops the bar.
        if (event.stage == ScanStage::readingImage && activity_) {
            progress = activity_->progress;
        }
        activity_ = Activity{event.text, progress};
    }
    return activity_ != before;
}

bool ActivityModel::cancelRequested() {
    if (!jobRunning_ || cancelling_) {
        return false;
    }
    const std::optional<Activity> before = activity_;
    const std::optional<double> progress = activity_ ? activity_->progress : std::nullopt;
    // An image pass that has no fraction yet does not count as reading and gets the longer text.
    const bool reading = activity_ && stage_ == ScanStage::readingImage && progress.has_value();
    activity_ =
        Activity{reading ? kActivityCancelling : kActivityCancellingAfterCalibration, progress};
    cancelling_ = true;
    cancelledByUser_ = true;
    return activity_ != before;
}

void ActivityModel::jobEnded() {
    activity_.reset();
    jobRunning_ = false;
    cancelling_ = false;
}

bool ActivityModel::processing(const std::string& message) {
    // Cleared even when the cancel check below returns early, so late job events stay ignored.
    jobRunning_ = false;
    cancelling_ = false;
    if (cancelledByUser_) {
        return false;
    }
    const std::optional<Activity> before = activity_;
    activity_ = Activity{message, std::nullopt};
    return activity_ != before;
}

void ActivityModel::idle() {
    activity_.reset();
    jobRunning_ = false;
    cancelling_ = false;
    cancelledByUser_ = false;
}

}  // namespace lumivex
