// Helpers for running scan jobs on the virtual scanner: a job whose log goes to a
// LogCapture instead of the user's log file, a recorder of the events it emits, and the
// conversion of a selection as the user draws it (frame orientation) into the area the
// scanner is asked for (its own, mirrored orientation).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "asic/scan_geometry.h"
#include "session/scan_event.h"
#include "session/scan_job.h"
#include "virtual/virtual_film.h"
#include "virtual/virtual_scanner.h"
#include "virtual/virtual_scanner_source.h"

namespace lumivex::testing {

// Every event of a job, and an optional action run on each (on the job's thread).
struct EventRecorder {
    std::vector<ScanEvent> events;
    std::function<void(const ScanEvent&)> onEach;

    ScanEventHandler handler() {
        return [this](const ScanEvent& event) {
            events.push_back(event);
            if (onEach) {
                onEach(event);
            }
        };
    }
    std::vector<std::string> statusTexts() const {
        std::vector<std::string> texts;
        for (const auto& e : events) {
            if (e.isStatus()) {
                texts.push_back(e.text);
            }
        }
        return texts;
    }
    std::vector<ScanStage> statusStages() const {
        std::vector<ScanStage> stages;
        for (const auto& e : events) {
            if (e.isStatus()) {
                stages.push_back(e.stage);
            }
        }
        return stages;
    }
    std::vector<double> fractions() const {
        std::vector<double> out;
        for (const auto& e : events) {
            if (e.isProgress()) {
                out.push_back(e.fraction);
            }
        }
        return out;
    }
};

// A job that logs to whatever hook the test installed (a LogCapture) instead of opening
// the scanner log file.
inline std::unique_ptr<ScanJob> makeTestJob() {
    return std::make_unique<ScanJob>([] {});
}

// The scanner's x axis runs opposite to the frame's: the controller mirrors x.
inline NormArea scannerAreaOf(const FrameRect& selection) {
    return {1.0 - selection.x2, selection.y1, 1.0 - selection.x1, selection.y2};
}

// The state of the twin that says the scanner has been given back.
struct ReleasedState {
    bool lampOn = false;
    bool atHome = false;
    bool motorRunning = false;
    bool interfaceClaimed = false;
};

inline ReleasedState releasedStateOf(VirtualScanner& scanner) {
    return {scanner.lampOn(), scanner.atHome(), scanner.motorRunning(), scanner.interfaceClaimed()};
}

}  // namespace lumivex::testing
