// ScanEvent: what a running scan job tells the application about itself — a status text
// ("Warming up…", "Scanning…") or the fraction of the image pass read so far.
#pragma once

#include <functional>
#include <string>

namespace lumivex {

struct ScanEvent {
    enum class Kind { status, progress };

    Kind kind = Kind::status;
    std::string text;     // the status text (status events)
    double fraction = 0;  // 0…1 (progress events)

    static ScanEvent status(std::string message) { return {Kind::status, std::move(message), 0.0}; }
    static ScanEvent progress(double value) { return {Kind::progress, {}, value}; }

    bool isStatus() const { return kind == Kind::status; }
    bool isProgress() const { return kind == Kind::progress; }
    bool operator==(const ScanEvent&) const = default;
};

// Receives the events of a job, on the job's thread.
using ScanEventHandler = std::function<void(const ScanEvent&)>;

}  // namespace lumivex
