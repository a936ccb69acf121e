/*
 * Turns job events, command statuses and cancel requests into text on one stream. The reporting
 * methods lock the mutex, pass their news to the activity model and, when it returns true, call
 * show(). From there the text goes either to draw(), which rewrites one line in place, or out as
 * plain lines. show() and draw() take no lock themselves: the caller must already hold the mutex,
 * which is not recursive.
 */
#include "cli/progress_display.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace lumivex::cli {
namespace {

// Columns a UTF-8 text takes: every character one column (the texts here hold no wide ones).
int displayWidth(const std::string& text) {
    int width = 0;
    for (unsigned char c : text) {
        // Bytes of the form 10xxxxxx continue a character and are not counted, so the three bytes
        // of "…" give width 1.
        if ((c & 0xC0) != 0x80) {
            ++width;
        }
    }
    return width;
}

int percentOf(double fraction) {
    // Rounding down keeps 100 for a finished pass. The small addend makes up for binary fractions:
    // 0.29 * 100 comes out just under 29 and would otherwise show as 28.
    return static_cast<int>(std::floor(std::clamp(fraction, 0.0, 1.0) * 100.0 + 1e-9));
}

}  // namespace

ProgressDisplay::ProgressDisplay(std::FILE* out, Style style, int columns)
    : out_(out), style_(style), columns_(std::max(columns, 20)) {}

ProgressDisplay::Style ProgressDisplay::styleForStandardError() {
    const char* term = std::getenv("TERM");
    const bool dumb = term == nullptr || std::strcmp(term, "dumb") == 0;
    return ::isatty(STDERR_FILENO) && !dumb ? Style::bar : Style::lines;
}

int ProgressDisplay::terminalColumns() {
    winsize size{};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        return size.ws_col;
    }
    return 80;
}

void ProgressDisplay::jobStarted() {
    std::lock_guard lock(mutex_);
    model_.jobStarted();  // the job's own "Opening scanner…" is the first line shown
}

void ProgressDisplay::jobEnded() {
    std::lock_guard lock(mutex_);
    model_.jobEnded();  // the line stays until the next status replaces or finish clears it
}

void ProgressDisplay::handle(const ScanEvent& event) {
    std::lock_guard lock(mutex_);
    if (model_.handle(event)) {
        show();
    }
}

void ProgressDisplay::status(const std::string& text) {
    std::lock_guard lock(mutex_);
    if (model_.processing(text)) {
        show();
    }
}

void ProgressDisplay::cancelling() {
    std::lock_guard lock(mutex_);
    if (model_.cancelRequested()) {
        show();
    }
}

void ProgressDisplay::finish() {
    std::lock_guard lock(mutex_);
    // Does nothing when no line is drawn, so a second call is harmless.
    if (style_ == Style::bar && lineOpen_) {
        std::fputs("\r\x1b[K", out_);
        std::fflush(out_);
        lineOpen_ = false;
        // Without this, draw() would take an identical later line for one still on screen and skip
        // it.
        drawn_.clear();
    }
}

std::string ProgressDisplay::message() const {
    std::lock_guard lock(mutex_);
    return message_;
}

void ProgressDisplay::show() {
    if (!model_.activity()) {
        return;
    }
    const std::string& message = model_.activity()->message;
    const std::optional<double> progress = model_.activity()->progress;
    const bool newMessage = message != message_;
    message_ = message;
    if (style_ == Style::bar) {
        draw();
        return;
    }
    if (newMessage) {
        std::fprintf(out_, "%s\n", message.c_str());
        // A new message counts its tenths from zero again.
        printedTenths_ = 0;
    }
    if (progress) {
        // A jump from 9% to 37% gives tenths = 3 and prints a single "30%" line; the tenths in
        // between are not made up for.
        const int tenths = percentOf(*progress) / 10;
        if (tenths > printedTenths_) {
            printedTenths_ = tenths;
            std::fprintf(out_, "%s %d%%\n", message.c_str(), tenths * 10);
        }
    }
    std::fflush(out_);
}

void ProgressDisplay::draw() {
    const std::optional<double> progress = model_.activity()->progress;
    std::string line = message_;
    if (progress) {
        const int percent = percentOf(*progress);
        std::string tail = " ";
        tail.append(std::to_string(percent)).append("%");
        // Message, a blank, the bar in brackets, the percentage; the bar takes what is left
        // of the line, at most 40 columns.
        const int room = columns_ - 1 - displayWidth(message_) - 3 - displayWidth(tail);
        // With 80 columns, an 8-column message and " 45%", room is 80 - 1 - 8 - 3 - 4 = 64, so the
        // bar gets 40 columns, 18 of them filled. The column held back keeps the line from
        // wrapping.
        const int barWidth = std::min(room, 40);
        // Room can be negative for a long message; this check also keeps such a width from
        // reaching the casts below.
        if (barWidth >= 5) {
            const int filled = percent * barWidth / 100;
            line.append(" [");
            line.append(static_cast<std::size_t>(filled), '#');
            line.append(static_cast<std::size_t>(barWidth - filled), '-');
            line.append("]");
        }
        line += tail;
    }
    if (line == drawn_) {
        return;  // redraw only what changed: progress arrives far more often than percents
    }
    drawn_ = line;
    std::fprintf(out_, "\r\x1b[K%s", line.c_str());
    std::fflush(out_);
    lineOpen_ = true;
}

}  // namespace lumivex::cli
