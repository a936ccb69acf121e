#include "cli/lumivex_cli.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <thread>

#include "app/settings.h"
#include "asic/gl128_model.h"
#include "base/log.h"
#include "base/scanner_error.h"
#include "cli/command_line.h"
#include "cli/interrupt_watch.h"
#include "cli/open_file.h"
#include "cli/progress_display.h"
#include "imaging/film_conversion.h"
#include "imaging/film_render.h"
#include "imaging/gray_bitmap.h"
#include "imaging/image_writer.h"
#include "session/scan_job.h"
#include "session/scan_selection.h"
#include "usb/model_names.h"
#include "usb/usb_scanner_source.h"
#include "virtual/virtual_scanner.h"
#include "virtual/virtual_scanner_source.h"

namespace lumivex::cli {
namespace {

namespace fs = std::filesystem;

constexpr int kOverviewDpi = 300;

// Where the scanner comes from, and the virtual twin when it is the virtual one (kept to
// report its state at the end).
struct Scanner {
    std::unique_ptr<ScannerSource> source;
    std::shared_ptr<VirtualScanner> twin;
};

Scanner makeScanner(const VirtualChoice& choice) {
    Scanner scanner;
    if (!choice.enabled) {
        scanner.source = std::make_unique<UsbScannerSource>();
        return scanner;
    }
    VirtualScannerOptions options;
    if (choice.seed) {
        options.seed = *choice.seed;
    }
    options.noise = !choice.quiet;
    options.fixedPatternNoise = !choice.quiet;
    // The command line never looks at the transfers; a long scan would pile them up.
    options.recordTransfers = false;
    for (const auto& fault : choice.faults) {
        applyVirtualFault(options.faults, fault);  // checked when the command line was parsed
    }
    auto source = std::make_unique<VirtualScannerSource>(options);
    scanner.twin = source->scanner();
    scanner.source = std::move(source);
    return scanner;
}

void reportTwinState(VirtualScanner& twin) {
    std::fprintf(stderr, "virtual scanner: carriage=%s motor=%s lamp=%s interface=%s passes=%d\n",
                 twin.atHome() ? "home" : "away", twin.motorRunning() ? "running" : "stopped",
                 twin.lampOn() ? "on" : "off", twin.interfaceClaimed() ? "claimed" : "released",
                 twin.imagePassesSinceOpen());
}

std::string fraction(double v) {
    return formatText("%.6g", v);
}

// One scanner job with its progress on standard error and Ctrl-C as its cancel button. The
// watch stays in place after the job for the processing that follows, so an interrupt then
// still means "no file".
class JobRunner {
  public:
    explicit JobRunner(const VirtualChoice& choice)
        : display_(stderr, ProgressDisplay::styleForStandardError(),
                   ProgressDisplay::terminalColumns()),
          paceMilliseconds_(choice.enabled ? choice.paceMilliseconds : 0),
          watch_([this](int) {
              job_.requestCancel();
              display_.cancelling();
          }) {}

    // A failure after the job (processing, writing) is printed on a line of its own.
    ~JobRunner() { display_.finish(); }
    JobRunner(const JobRunner&) = delete;
    JobRunner& operator=(const JobRunner&) = delete;

    // The raw scan, or none when it was cancelled. Throws ScannerError after the job has
    // released the scanner.
    std::optional<RawScan> run(ScannerSource& source, int resolution,
                               const std::optional<NormArea>& area, bool multiExposure) {
        auto onEvent = [this](const ScanEvent& event) {
            display_.handle(event);
            if (paceMilliseconds_ > 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(paceMilliseconds_));
            }
        };
        try {
            return job_.run(source, resolution, area, multiExposure, onEvent);
        } catch (...) {
            display_.finish();
            throw;
        }
    }

    ProgressDisplay& display() { return display_; }
    bool interrupted() const { return watch_.signal() != 0; }

    // The status of a run that was cancelled: 128 + the signal's number.
    int cancelledStatus(const char* what) {
        display_.finish();
        std::fprintf(stderr, "%s cancelled.\n", what);
        const int signal = watch_.signal();
        return kExitSignalBase + (signal != 0 ? signal : SIGINT);
    }

  private:
    ScanJob job_;
    ProgressDisplay display_;
    int paceMilliseconds_;
    InterruptWatch watch_;  // last: it calls into the members above
};

// Refuses, before minutes go into a scan, a destination folder that could not take the file:
// one whose nearest existing part is not a folder or cannot be written. The writer still
// reports anything that goes wrong later.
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

int runList(const CommandLine& line) {
    std::vector<ScannerListing> scanners = UsbScannerSource().list();
    if (line.virtualScanner.enabled) {
        auto twin = VirtualScannerSource().list();
        scanners.insert(scanners.end(), twin.begin(), twin.end());
    }
    if (scanners.empty()) {
        std::fprintf(stderr, "No scanners found.%s\n",
                     line.virtualScanner.enabled ? "" : " (--virtual lists the virtual one.)");
        return kExitOK;
    }
    for (const auto& s : scanners) {
        std::string text = s.location + "  Plustek " + modelName(s.productID, s.name);
        if (text.find("Plustek Plustek") != std::string::npos) {
            text = s.location + "  " + modelName(s.productID, s.name);
        }
        if (!s.serial.empty()) {
            text += "  serial " + s.serial;
        }
        if (!isSupportedProductID(s.productID)) {
            text += "  (not supported)";
        }
        std::printf("%s\n", text.c_str());
    }
    return kExitOK;
}

int runOverview(const CommandLine& line, Scanner& scanner) {
    const ScanSettings settings = loadSettings();
    fs::path destination;
    ExistingFile existing = ExistingFile::takeNextFreeName;
    if (line.output) {
        destination = fs::absolute(*line.output);
        existing = ExistingFile::replace;  // the user named this file
    } else {
        destination = nextFileURL(fs::current_path().string(), "Overview", OutputFormat::png);
    }

    checkDestinationFolder(destination.parent_path());

    JobRunner runner(line.virtualScanner);
    auto raw = runner.run(*scanner.source, kOverviewDpi, std::nullopt, false);
    if (!raw || runner.interrupted()) {
        return runner.cancelledStatus("Overview");
    }
    runner.display().status("Processing overview…");
    const GrayImage overview = grayFromRGB(*raw);
    const PreviewRender render = renderPreview(overview, NormRect{}, true, std::nullopt,
                                               settings.adjustments, settings.orientation);
    if (!render.bitmap) {
        throw ScannerError::scan("The overview came back empty.");
    }
    // The preview is an 8-bit picture; the writer takes 16-bit values and keeps their high
    // byte for an 8-bit file, so each value goes in as v·257 and comes out as v.
    const GrayBitmap& bitmap = *render.bitmap;
    std::vector<uint16_t> pixels(static_cast<std::size_t>(bitmap.width) * bitmap.height);
    for (int y = 0; y < bitmap.height; ++y) {
        const uint8_t* row = bitmap.data.data() + static_cast<std::size_t>(y) * bitmap.bytesPerRow;
        for (int x = 0; x < bitmap.width; ++x) {
            pixels[static_cast<std::size_t>(y) * bitmap.width + x] =
                static_cast<uint16_t>(row[x] * 257);
        }
    }
    if (runner.interrupted()) {
        return runner.cancelledStatus("Overview");
    }
    createDestinationFolder(destination);
    const fs::path written = writeImage(bitmap.width, bitmap.height, pixels, destination,
                                        OutputFormat::png, 8, kOverviewDpi, existing);
    runner.display().finish();
    std::printf("%s\n", written.c_str());
    return kExitOK;
}

void printPlan(const CommandLine& line, const ScanSettings& s, const NormRect& crop,
               const std::optional<NormArea>& area, bool multiExposure) {
    auto onOff = [](bool v) { return v ? "on" : "off"; };
    std::printf("scanner: %s\n", line.virtualScanner.enabled ? "virtual" : "usb");
    std::printf("resolution: %d\n", s.resolution);
    std::printf("selection: %s,%s,%s,%s\n", fraction(crop.x1).c_str(), fraction(crop.y1).c_str(),
                fraction(crop.x2).c_str(), fraction(crop.y2).c_str());
    if (area) {
        std::printf("scan area: %s,%s,%s,%s\n", fraction(area->x1).c_str(),
                    fraction(area->y1).c_str(), fraction(area->x2).c_str(),
                    fraction(area->y2).c_str());
    } else {
        std::printf("scan area: full frame\n");
    }
    std::printf("multi-exposure: %s\n", onOff(multiExposure));
    std::printf("film: %s\n", s.adjustments.kind == FilmKind::bwNegative ? "negative" : "positive");
    if (line.scan.levels) {
        std::printf("levels: %s,%s\n", fraction(line.scan.levels->low).c_str(),
                    fraction(line.scan.levels->high).c_str());
    } else {
        std::printf("levels: auto\n");
    }
    std::printf("clip: %s\n", fraction(s.adjustments.clipPercent).c_str());
    std::printf("brightness: %s\n", fraction(s.adjustments.brightness).c_str());
    std::printf("contrast: %s\n", fraction(s.adjustments.contrast).c_str());
    std::printf("rotation: %d\n", s.orientation.rotation);
    std::printf("flip: %s\n", onOff(s.orientation.flipHorizontal));
    std::printf("format: %s\n", std::string(outputFormatName(s.format)).c_str());
    std::printf("bits: %d\n", writtenBitDepth(s.format, s.bitDepth));
    std::printf("file: %s\n", nextFileURL(s.folderPath, s.baseName, s.format).c_str());
    std::printf("open: %s\n", onOff(s.openAfterScan));
}

int runScan(const CommandLine& line, Scanner& scanner) {
    const ScannerInfo info = *scannerInfoFor(kOpticFilm8100V2ProductID);
    ScanSettings s = applyOverrides(loadSettings(), line.scan);
    s.resolution = supportedResolution(s.resolution, info.resolutions);
    // A stored name is checked like a typed one, before any time is spent scanning.
    validateBaseName(s.baseName);
    const auto& me = info.multiExposureResolutions;
    const bool multiExposure =
        s.multiExposure && std::find(me.begin(), me.end(), s.resolution) != me.end();
    const NormRect crop = line.scan.crop.value_or(NormRect{});
    const std::optional<NormArea> area = scanAreaForSelection(crop);

    if (line.scan.dryRun) {
        printPlan(line, s, crop, area, multiExposure);
        return kExitOK;
    }

    checkDestinationFolder(s.folderPath);

    JobRunner runner(line.virtualScanner);
    auto raw = runner.run(*scanner.source, s.resolution, area, multiExposure);
    if (!raw || runner.interrupted()) {
        return runner.cancelledStatus("Scan");
    }
    runner.display().status("Processing…");
    const fs::path destination = nextFileURL(s.folderPath, s.baseName, s.format);
    const GrayImage picture = processScan(*raw, line.scan.levels, s.adjustments, s.orientation);
    raw.reset();  // the raw samples are three times the picture: free them before encoding
    if (runner.interrupted()) {
        return runner.cancelledStatus("Scan");
    }
    createDestinationFolder(destination);
    const fs::path written = writeImage(picture.width, picture.height, picture.pixels, destination,
                                        s.format, s.bitDepth, s.resolution);
    runner.display().finish();
    std::printf("%s\n", written.c_str());
    std::fflush(stdout);
    if (s.openAfterScan) {
        if (auto problem = openInDefaultViewer(written); !problem.empty()) {
            std::fprintf(stderr, "lumivex: the scan was written, but %s\n", problem.c_str());
        }
    }
    return kExitOK;
}

int failure(const std::string& message) {
    std::fprintf(stderr, "lumivex: %s\n", message.c_str());
    return kExitFailed;
}

}  // namespace

int runCli(const std::vector<std::string>& args) {
    CommandLine line;
    try {
        line = parseCommandLine(args);
    } catch (const UsageError& e) {
        std::fprintf(stderr, "lumivex: %s\n%s", e.what(), usageText().c_str());
        return kExitUsage;
    }
    if (line.command == Command::help) {
        std::fputs(helpText().c_str(), stdout);
        return kExitOK;
    }

    Scanner scanner;
    int status = kExitFailed;
    try {
        if (line.command == Command::list) {
            return runList(line);
        }
        scanner = makeScanner(line.virtualScanner);
        status =
            line.command == Command::overview ? runOverview(line, scanner) : runScan(line, scanner);
    } catch (const ScannerError& e) {
        status = failure(e.message());
    } catch (const fs::filesystem_error& e) {
        const std::string path = e.path1().empty() ? std::string() : " " + e.path1().string();
        status = failure("Could not use" + path + ": " + e.code().message() + ".");
    } catch (const std::bad_alloc&) {
        status = failure(
            "There is not enough memory for this scan. Choose a smaller selection or a lower "
            "resolution.");
    } catch (const std::exception& e) {
        status = failure(e.what());
    }
    std::fflush(stdout);
    if (line.virtualScanner.reportState && scanner.twin) {
        reportTwinState(*scanner.twin);
    }
    return status;
}

}  // namespace lumivex::cli
