#include "app/scan_flows.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "app/activity.h"
#include "base/scanner_error.h"
#include "imaging/film_conversion.h"
#include "session/scan_selection.h"

namespace lumivex {
namespace {

namespace fs = std::filesystem;

// Runs the job and tells the observer that the scanner is free, on every way out.
std::optional<RawScan> runJob(ScannerSource& scanner, ScanJob& job, int resolution,
                              const NormRect& selection, bool multiExposure, FlowObserver& observer,
                              LastRowCorrection last) {
    const std::optional<NormArea> area = scanAreaForSelection(selection);
    std::optional<RawScan> raw;
    try {
        raw = job.run(
            scanner, resolution, area, multiExposure,
            [&observer](const ScanEvent& event) { observer.jobEvent(event); }, last);
    } catch (...) {
        observer.scannerReleased();
        throw;
    }
    observer.scannerReleased();
    // A cancel that arrived after the job's last look at it still means "no result".
    if (!raw || job.cancelRequested()) {
        return std::nullopt;
    }
    return raw;
}

}  // namespace

void checkDestinationFolder(const fs::path& folder) {
    std::error_code ec;
    fs::path existing = folder;
    while (!existing.empty() && !fs::exists(existing, ec)) {
        existing = existing.parent_path();
    }
    if (existing.empty()) {
        return;
    }
    if (!fs::is_directory(existing, ec)) {
        throw ScannerError::scan("The folder " + folder.string() +
                                 " cannot be used: " + existing.string() + " is not a folder.");
    }
    if (::access(existing.c_str(), W_OK | X_OK) != 0) {
        throw ScannerError::scan("The folder " + folder.string() +
                                 " cannot be written: " + std::strerror(errno) + ".");
    }
}

void checkScanDestination(const std::string& folderPath, const std::string& baseName) {
    validateBaseName(baseName);
    checkDestinationFolder(folderPath);
}

std::optional<GrayImage> runOverviewFlow(ScannerSource& scanner, ScanJob& job,
                                         FlowObserver& observer) {
    auto raw = runJob(scanner, job, kOverviewResolution, NormRect{}, false, observer,
                      LastRowCorrection::applied);
    // A cancel that came while the carriage parked still means no overview, and no
    // "Processing…" after the user's "Cancelling…".
    if (!raw || job.cancelRequested()) {
        return std::nullopt;
    }
    observer.processing(kActivityProcessingOverview);
    GrayImage overview = grayFromRGB(*raw);
    if (job.cancelRequested()) {
        return std::nullopt;
    }
    return overview;
}

std::optional<ScanOutcome> runScanFlow(ScannerSource& scanner, const ScanRequest& request,
                                       ScanJob& job, FlowObserver& observer) {
    const ScanSettings& s = request.settings;
    checkScanDestination(s.folderPath, s.baseName);
    checkScanRequest(request);

    // renderFinal applies the last row correction while it makes the file's rows.
    auto raw = runJob(scanner, job, request.resolution, request.selection, request.multiExposure,
                      observer, LastRowCorrection::pending);
    if (!raw || job.cancelRequested()) {
        return std::nullopt;
    }
    observer.processing(kActivityProcessing);
    const fs::path destination = nextFilePath(s.folderPath, s.baseName, s.format);
    const int dpi = raw->dpi;
    // Encoding a large picture takes seconds; a cancel during it still means "no file".
    const fs::path written = renderFinal(
        *raw, request.frozenLevels, s.adjustments, s.orientation, s.format, s.bitDepth, destination,
        ExistingFile::takeNextFreeName, [&job] { return job.cancelRequested(); });
    if (written.empty()) {
        return std::nullopt;
    }
    return ScanOutcome{written, dpi};
}

PreviewRender renderOverviewPreview(const GrayImage& overview, const NormRect& crop,
                                    const std::optional<Levels>& levels,
                                    const ScanSettings& settings) {
    return renderPreview(overview, crop, settings.autoLevels, levels, settings.adjustments,
                         settings.orientation);
}

fs::path writePreviewPicture(const GrayBitmap& picture, const fs::path& destination,
                             ExistingFile existing, const std::function<bool()>& cancelled) {
    // The writer takes 16-bit values and keeps their high byte for an 8-bit file, so each
    // value goes in as v·257 and comes out as v.
    std::vector<uint16_t> pixels(static_cast<std::size_t>(picture.width) * picture.height);
    for (int y = 0; y < picture.height; ++y) {
        const uint8_t* row =
            picture.data.data() + static_cast<std::size_t>(y) * picture.bytesPerRow;
        for (int x = 0; x < picture.width; ++x) {
            pixels[static_cast<std::size_t>(y) * picture.width + x] =
                static_cast<uint16_t>(row[x] * 257);
        }
    }
    createDestinationFolder(destination);
    return writeImage(picture.width, picture.height, pixels, destination, OutputFormat::png, 8,
                      kOverviewResolution, existing, cancelled);
}

}  // namespace lumivex
