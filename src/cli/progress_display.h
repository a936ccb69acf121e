// ProgressDisplay: the status line of the command line on standard error. On a terminal it
// is one line redrawn in place, the status text with a bar; otherwise (a pipe, a log file)
// it writes plain lines: one per status change and one per tenth of a pass, so a log of a
// long scan stays short.
//
// What the line says follows the application's activity model, as the desktop status line
// does: a pass's text keeps the bar, other stages have none; once cancelling, the cancel
// message stays whatever the job still reports.
#pragma once

#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

#include "app/activity.h"
#include "session/scan_event.h"

namespace lumivex::cli {

class ProgressDisplay {
  public:
    enum class Style { bar, lines };

    // `columns` is the terminal's width for the bar style.
    ProgressDisplay(std::FILE* out, Style style, int columns = 80);

    // The style for standard error: a bar on a terminal that can redraw a line.
    static Style styleForStandardError();
    static int terminalColumns();

    // A job begins (nothing is shown until it reports) and ends with the scanner released.
    void jobStarted();
    void jobEnded();
    // A job's event; callable from any thread.
    void handle(const ScanEvent& event);
    // A status of the command itself ("Processing…"), outside the job.
    void status(const std::string& text);
    // The cancel request has been passed on: "Cancelling…" while a pass is being read,
    // "Cancelling after calibration…" before that.
    void cancelling();
    // Ends the display: the bar's line is cleared so that what follows starts clean.
    void finish();

    std::string message() const;

  private:
    void show();
    void draw();

    std::FILE* out_;
    Style style_;
    int columns_;
    mutable std::mutex mutex_;
    ActivityModel model_;
    std::string message_;    // the last message shown
    bool lineOpen_ = false;  // bar style: something is drawn on the current line
    std::string drawn_;      // bar style: what the line shows now
    int printedTenths_ = 0;  // lines style: tenths of progress already reported
};

}  // namespace lumivex::cli
