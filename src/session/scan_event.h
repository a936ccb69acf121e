// ScanEvent: what a running scan job tells the application about itself — a status text
// ("Warming up…", "Scanning…") with the stage it begins, or the fraction of the image pass
// read so far.
#pragma once

#include <functional>
#include <string>

namespace lumivex {

// What the scanner is doing. Only while image data flows does a progress value mean
// anything; a front end keeps its bar through a stage change into reading and drops it for
// every other stage. A cancel request takes effect only once data flows, so the stage also
// tells the user whether the cancel is immediate or waits for a calibration to finish.
enum class ScanStage {
    opening,       // opening the device and checking the carriage
    warmingUp,     // lamp on, ASIC initialised
    calibrating,   // offset, gain and shading, before a pass
    readingImage,  // an image pass is delivering data; progress events follow
    combining,     // the two exposures are aligned and merged on the host
};

struct ScanEvent {
    enum class Kind { status, progress };

    Kind kind = Kind::status;
    std::string text;                      // the status text (status events)
    ScanStage stage = ScanStage::opening;  // the stage the text begins (status events)
    double fraction = 0;                   // 0…1 (progress events)

    static ScanEvent status(std::string message, ScanStage stage) {
        return {Kind::status, std::move(message), stage, 0.0};
    }
    static ScanEvent progress(double value) {
        return {Kind::progress, {}, ScanStage::readingImage, value};
    }

    bool isStatus() const { return kind == Kind::status; }
    bool isProgress() const { return kind == Kind::progress; }
    bool operator==(const ScanEvent&) const = default;
};

// Receives the events of a job, on the job's thread.
using ScanEventHandler = std::function<void(const ScanEvent&)>;

}  // namespace lumivex
