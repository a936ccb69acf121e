// The two things a user asks of the scanner, from the request to the result: the overview
// (a quick pass of the whole frame, kept as a grey image for the preview) and the scan (the
// selection at the chosen resolution, processed and written to the next free file name).
//
// A flow runs on one thread of the caller's choosing and blocks until it is done. It reports
// through one FlowObserver: the job's events (on the job's thread), the moment the scanner
// is released, and the processing that follows. A job cancelled through ScanJob ends the
// flow with no result and no file, also when the cancel arrives after the scanner has been
// released. Failures are thrown: ScannerError with the user's message, or the file system's
// error when the output folder cannot be made.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "app/scan_request.h"
#include "app/settings.h"
#include "imaging/film_render.h"
#include "imaging/film_types.h"
#include "imaging/image_writer.h"
#include "session/scan_event.h"
#include "session/scan_job.h"
#include "usb/scanner_source.h"

namespace lumivex {

class FlowObserver {
  public:
    virtual ~FlowObserver() = default;
    // An event of the job, on the job's thread.
    virtual void jobEvent(const ScanEvent& event) = 0;
    // The job has ended — returned, cancelled or failed — and the scanner is released (lamp
    // off, carriage parked, interface given back). Called exactly once per flow that started
    // its job, before the flow's failure is thrown.
    virtual void scannerReleased() = 0;
    // Host work after the job begins ("Processing overview…", "Processing…").
    virtual void processing(const std::string& message) = 0;
};

// Refuses, before any time goes into a scan, an output the writer could not make: a base
// name that is not a plain file name, or a folder whose nearest existing part is not a
// folder or cannot be written. Throws ScannerError (scan).
void checkScanDestination(const std::string& folderPath, const std::string& baseName);
void checkDestinationFolder(const std::filesystem::path& folder);

// The overview: the job at 300 dpi over the whole frame, then its grey image. None when
// cancelled.
std::optional<GrayImage> runOverviewFlow(ScannerSource& scanner, ScanJob& job,
                                         FlowObserver& observer);

struct ScanOutcome {
    std::filesystem::path file;  // the file written
    int dpi = 0;                 // the resolution recorded in it
};

// The scan: destination and request checks (checkScanRequest), the job, then grey image, levels
// (frozen or measured inside the margin), tone curve, orientation, the folder made, the next free
// name and the file. None when cancelled.
std::optional<ScanOutcome> runScanFlow(ScannerSource& scanner, const ScanRequest& request,
                                       ScanJob& job, FlowObserver& observer);

// The preview of an overview as the window shows it (levels from the selection when they are
// automatic or unknown, the settings' tone and orientation), 8 bits.
PreviewRender renderOverviewPreview(const GrayImage& overview, const NormRect& crop,
                                    const std::optional<Levels>& levels,
                                    const ScanSettings& settings);

// Writes a preview picture as an 8-bit PNG with the overview's resolution; returns the path
// written, or an empty path when `cancelled` answers true before it is published (see
// writeImage).
std::filesystem::path writePreviewPicture(const GrayBitmap& picture,
                                          const std::filesystem::path& destination,
                                          ExistingFile existing,
                                          const std::function<bool()>& cancelled = {});

}  // namespace lumivex
