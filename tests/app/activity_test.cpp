// The status line's rules: what each job event makes of it, the two cancel texts, and the
// events that arrive too late to change anything.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/activity.h"

namespace lumivex {
namespace {

using Stage = ScanStage;

ScanEvent status(const char* text, Stage stage) {
    return ScanEvent::status(text, stage);
}
ScanEvent progress(double x) {
    return ScanEvent::progress(x);
}

// Leaving progress out expects a line without a bar, which is not equal to a bar at 0.0. The
// result is an optional so that it compares directly with activity(), where std::nullopt means no
// line at all.
std::optional<Activity> shown(const char* text, std::optional<double> progress = std::nullopt) {
    return Activity{text, progress};
}

TEST(ActivityModel, JobEventsMakeTheStatusLine) {
    struct Case {
        const char* what;
        std::vector<ScanEvent> events;
        std::optional<Activity> expected;
    };
    // Two rows differ only in the calibrating event between the passes. With it, the 0.5 of the
    // short pass is dropped, so the long pass's text finds no bar to keep; without it, the same
    // text keeps 0.5.
    const Case cases[] = {
        {"before the job reports", {}, shown("Starting scanner…")},
        {"a stage without data has no bar",
         {status("Opening scanner…", Stage::opening), status("Calibrating…", Stage::calibrating)},
         shown("Calibrating…")},
        {"progress fills the bar under the pass's text",
         {status("Calibrating…", Stage::calibrating), status("Scanning…", Stage::readingImage),
          progress(0.25)},
         shown("Scanning…", 0.25)},
        {"progress before any pass text shows as scanning",
         {progress(0.5)},
         shown("Starting scanner…", 0.5)},
        {"the long pass's text keeps the bar of the short one",
         {status("Scanning short exposure…", Stage::readingImage), progress(0.5),
          status("Calibrating for long exposure…", Stage::calibrating),
          status("Scanning long exposure…", Stage::readingImage)},
         shown("Scanning long exposure…")},
        {"a pass's text keeps the bar it finds",
         {status("Scanning short exposure…", Stage::readingImage), progress(0.5),
          status("Scanning long exposure…", Stage::readingImage)},
         shown("Scanning long exposure…", 0.5)},
        {"aligning drops the bar",
         {status("Scanning long exposure…", Stage::readingImage), progress(1.0),
          status("Aligning exposures…", Stage::combining)},
         shown("Aligning exposures…")},
        // The stage decides, not the wording: a reading text that does not begin with
        // "Scanning" still keeps the bar.
        {"the stage, not the first word, keeps the bar",
         {status("Reading…", Stage::readingImage), progress(0.3),
          status("Reading more…", Stage::readingImage)},
         shown("Reading more…", 0.3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh model for each row, so that no text or bar carries over from the row before.
        ActivityModel model;
        // The start comes before any event and must set a text by itself: the first row sends no
        // events and still expects "Starting scanner…".
        model.jobStarted();
        for (const auto& e : c.events) {
            model.handle(e);
        }
        // The progress is compared exactly, so the model has to hand on the value it was given:
        // 0.25 must come back as 0.25, neither rounded nor scaled.
        EXPECT_EQ(model.activity(), c.expected);
        // No event ends the job, not even progress 1.0 followed by the combining stage.
        EXPECT_TRUE(model.jobRunning());
    }
}

// The text depends on whether the current pass has delivered data, not on the stage alone. A
// readingImage status followed by progress 0.4 gives "Cancelling…" with its bar; the same status
// without progress still gives "Cancelling after calibration…".
TEST(ActivityModel, CancelTextsSayWhetherTheStopIsImmediate) {
    struct Case {
        const char* what;
        std::vector<ScanEvent> events;
        std::optional<Activity> expected;
    };
    const Case cases[] = {
        {"while starting", {}, shown("Cancelling after calibration…")},
        {"during calibration",
         {status("Warming up…", Stage::warmingUp), status("Calibrating…", Stage::calibrating)},
         shown("Cancelling after calibration…")},
        {"while the pass reads, keeping the bar",
         {status("Scanning…", Stage::readingImage), progress(0.4)},
         shown("Cancelling…", 0.4)},
        {"a pass announced but without data yet",
         {status("Scanning…", Stage::readingImage)},
         shown("Cancelling after calibration…")},
        {"recalibrating between two passes keeps no bar",
         {status("Scanning short exposure…", Stage::readingImage), progress(0.5),
          status("Calibrating for long exposure…", Stage::calibrating)},
         shown("Cancelling after calibration…")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ActivityModel model;
        model.jobStarted();
        for (const auto& e : c.events) {
            model.handle(e);
        }
        // The call makes the request and also reports whether it changed anything, so it has to
        // come before the checks of the text and of cancelling().
        EXPECT_TRUE(model.cancelRequested());
        EXPECT_EQ(model.activity(), c.expected);
        EXPECT_TRUE(model.cancelling());
        // A second request changes nothing.
        EXPECT_FALSE(model.cancelRequested());
        EXPECT_EQ(model.activity(), c.expected);
    }
}

TEST(ActivityModel, LateEventsChangeNothing) {
    // Each event would show if it got through: a different text, a bar at 0.9 instead of 0.3, and
    // a combining stage, which otherwise drops the bar.
    const std::vector<ScanEvent> late = {status("Scanning…", Stage::readingImage), progress(0.9),
                                         status("Merging exposures…", Stage::combining)};
    {
        SCOPED_TRACE("during a cancel");
        ActivityModel model;
        model.jobStarted();
        model.handle(status("Scanning…", Stage::readingImage));
        model.handle(progress(0.3));
        model.cancelRequested();
        for (const auto& e : late) {
            // A false result means the event was ignored; the check after the loop confirms that
            // the line really stayed as it was.
            EXPECT_FALSE(model.handle(e));
        }
        EXPECT_EQ(model.activity(), shown("Cancelling…", 0.3));
    }
    {
        SCOPED_TRACE("after the job");
        ActivityModel model;
        model.jobStarted();
        // Progress alone puts up a bar, so the end of the job has something to clear.
        model.handle(progress(0.3));
        model.jobEnded();
        for (const auto& e : late) {
            EXPECT_FALSE(model.handle(e));
        }
        EXPECT_EQ(model.activity(), std::nullopt);
        EXPECT_FALSE(model.cancelRequested()) << "nothing to cancel once the job has ended";
        // The refused request must not bring up a cancel text either.
        EXPECT_EQ(model.activity(), std::nullopt);
    }
    {
        SCOPED_TRACE("while processing after the job");
        ActivityModel model;
        model.jobStarted();
        model.jobEnded();
        // The processing text is set after the job has ended and has no bar. It stays until idle()
        // clears it.
        model.processing("Processing…");
        for (const auto& e : late) {
            EXPECT_FALSE(model.handle(e));
        }
        EXPECT_EQ(model.activity(), shown("Processing…"));
        model.idle();
        EXPECT_EQ(model.activity(), std::nullopt);
    }
}

// A cancel can land after the pass's last line, while the carriage parks: the job still
// returns its samples, and the flow, which then drops them, must not say "Processing…".
TEST(ActivityModel, ProcessingAfterACancelledJobChangesNothing) {
    // One model serves both jobs on purpose: the second shows that the cancel of the first is not
    // remembered.
    ActivityModel model;
    model.jobStarted();
    model.handle(status("Scanning…", Stage::readingImage));
    model.handle(progress(0.98));
    EXPECT_TRUE(model.cancelRequested());
    model.jobEnded();
    // The refusal must come from the earlier cancel, since the same call after an uncancelled job
    // returns true further down.
    EXPECT_FALSE(model.processing("Processing overview…"));
    EXPECT_EQ(model.activity(), std::nullopt);
    model.idle();
    // The next job processes as usual.
    model.jobStarted();
    model.jobEnded();
    EXPECT_TRUE(model.processing("Processing…"));
    EXPECT_EQ(model.activity(), shown("Processing…"));
}

}  // namespace
}  // namespace lumivex
