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
#include <optional>
#include <thread>

#include "app/failure_message.h"
#include "app/scan_flows.h"
#include "app/scan_request.h"
#include "app/scanner_catalog.h"
#include "app/settings.h"
#include "app/settings_file.h"
#include "asic/gl128_model.h"
#include "base/log.h"
#include "base/scanner_error.h"
#include "base/scanner_log.h"
#include "cli/command_line.h"
#include "cli/interrupt_watch.h"
#include "cli/open_file.h"
#include "cli/progress_display.h"
#include "imaging/film_render.h"
#include "imaging/image_writer.h"
#include "session/scan_job.h"
#include "session/scan_selection.h"
#include "usb/usb_scanner_source.h"
#include "virtual/virtual_scanner.h"
#include "virtual/virtual_scanner_source.h"

namespace lumivex::cli {
namespace {

namespace fs = std::filesystem;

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

// The stored settings; a file that could not be used as it is gets one warning, on standard
// error and in the scanner log.
ScanSettings loadStoredSettings() {
    LoadedSettings loaded = readSettingsFile(settingsFilePath());
    if (!loaded.warning.empty()) {
        std::fprintf(stderr, "lumivex: warning: %s\n", loaded.warning.c_str());
        startScannerLog();
        logWarning(loaded.warning);
    }
    return std::move(loaded.settings);
}

std::string fraction(double v) {
    return formatText("%.6g", v);
}

// One flow with its progress on standard error and Ctrl-C as its cancel button. The watch
// stays in place after the job for the processing that follows, so an interrupt then still
// means "no file".
class FlowRunner final : public FlowObserver {
  public:
    explicit FlowRunner(const VirtualChoice& choice)
        : display_(stderr, ProgressDisplay::styleForStandardError(),
                   ProgressDisplay::terminalColumns()),
          paceMilliseconds_(choice.enabled ? choice.paceMilliseconds : 0),
          watch_([this](int) {
              job_.requestCancel();
              display_.cancelling();
          }) {
        display_.jobStarted();
    }

    // A failure after the job (processing, writing) is printed on a line of its own.
    ~FlowRunner() override { display_.finish(); }
    FlowRunner(const FlowRunner&) = delete;
    FlowRunner& operator=(const FlowRunner&) = delete;

    ScanJob& job() { return job_; }

    // True from the moment a signal arrives; the job hears of it a moment later, from the
    // watch's thread.
    bool interrupted() const { return watch_.signal() != 0 || job_.cancelRequested(); }

    void jobEvent(const ScanEvent& event) override {
        display_.handle(event);
        if (paceMilliseconds_ > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(paceMilliseconds_));
        }
    }
    void scannerReleased() override { display_.jobEnded(); }
    void processing(const std::string& message) override { display_.status(message); }

    void finish() { display_.finish(); }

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

int runList(const CommandLine& line) {
    ScannerCatalog catalog;
    catalog.addSource(std::make_shared<UsbScannerSource>());
    if (line.virtualScanner.enabled) {
        catalog.addSource(std::make_shared<VirtualScannerSource>());
    }
    const std::vector<ScannerEntry> scanners = catalog.list();
    if (scanners.empty()) {
        std::fprintf(stderr, "No scanners found.%s\n",
                     line.virtualScanner.enabled ? "" : " (--virtual lists the virtual one.)");
        return kExitOK;
    }
    for (const auto& s : scanners) {
        std::string text =
            s.location + "  " + (s.name.starts_with("Plustek") ? "" : "Plustek ") + s.name;
        if (!s.serial.empty()) {
            text += "  serial " + s.serial;
        }
        if (!s.supported) {
            text += "  (not supported)";
        }
        std::printf("%s\n", text.c_str());
    }
    return kExitOK;
}

int runOverview(const CommandLine& line, Scanner& scanner) {
    const ScanSettings settings = loadStoredSettings();
    fs::path destination;
    ExistingFile existing = ExistingFile::takeNextFreeName;
    if (line.output) {
        destination = fs::absolute(*line.output);
        existing = ExistingFile::replace;  // the user named this file
    } else {
        destination = nextFilePath(fs::current_path().string(), "Overview", OutputFormat::png);
    }

    checkDestinationFolder(destination.parent_path());

    FlowRunner runner(line.virtualScanner);
    const auto overview = runOverviewFlow(*scanner.source, runner.job(), runner);
    if (!overview) {
        return runner.cancelledStatus("Overview");
    }
    // Toned as the window first shows it: automatic levels over the whole frame.
    ScanSettings toned = settings;
    toned.autoLevels = true;
    const PreviewRender render = renderOverviewPreview(*overview, NormRect{}, std::nullopt, toned);
    if (!render.bitmap) {
        throw ScannerError::scan("The overview came back empty.");
    }
    if (runner.interrupted()) {
        return runner.cancelledStatus("Overview");
    }
    const fs::path written = writePreviewPicture(*render.bitmap, destination, existing,
                                                 [&runner] { return runner.interrupted(); });
    if (written.empty()) {
        return runner.cancelledStatus("Overview");
    }
    runner.finish();
    std::printf("%s\n", written.c_str());
    return kExitOK;
}

void printPlan(const CommandLine& line, const ScanRequest& request) {
    const ScanSettings& s = request.settings;
    const NormRect& crop = request.selection;
    const std::optional<NormArea> area = scanAreaForSelection(crop);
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
    std::printf("multi-exposure: %s\n", onOff(request.multiExposure));
    std::printf("film: %s\n", s.adjustments.kind == FilmKind::bwNegative ? "negative" : "positive");
    if (request.frozenLevels) {
        std::printf("levels: %s,%s\n", fraction(request.frozenLevels->low).c_str(),
                    fraction(request.frozenLevels->high).c_str());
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
    std::printf("file: %s\n", nextFilePath(s.folderPath, s.baseName, s.format).c_str());
    std::printf("open: %s\n", onOff(s.openAfterScan));
}

int runScan(const CommandLine& line, Scanner& scanner) {
    const std::optional<ScannerInfo> info = scannerInfoForProduct(kOpticFilm8100V2ProductID);
    ScanSettings s = applyOverrides(loadStoredSettings(), line.scan);
    s.resolution = correctedResolution(s.resolution, info->resolutions);
    // A stored name is checked like a typed one, before any time is spent scanning.
    validateBaseName(s.baseName);
    const ScanRequest request =
        makeScanRequest(s, line.scan.crop.value_or(NormRect{}), line.scan.levels, info);
    checkScanRequest(request);

    if (line.scan.dryRun) {
        printPlan(line, request);
        return kExitOK;
    }

    FlowRunner runner(line.virtualScanner);
    const auto outcome = runScanFlow(*scanner.source, request, runner.job(), runner);
    if (!outcome) {
        return runner.cancelledStatus("Scan");
    }
    if (runner.interrupted()) {
        // A signal caught while the file was being given its name, before the job heard of
        // it: the name is new and ours, so taking it back leaves no file, as promised.
        std::error_code ignored;
        fs::remove(outcome->file, ignored);
        return runner.cancelledStatus("Scan");
    }
    runner.finish();
    std::printf("%s\n", outcome->file.c_str());
    std::fflush(stdout);
    if (s.openAfterScan) {
        if (auto problem = openInDefaultViewer(outcome->file); !problem.empty()) {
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
    // Past a file-size limit (`ulimit -f`) the system would kill the program in the middle of
    // a write, with the scanner's carriage away from home and a temporary file left behind.
    // Ignored, the write fails with EFBIG and is reported like a full disk.
    std::signal(SIGXFSZ, SIG_IGN);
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
    } catch (const UnusableRequest& e) {
        std::fprintf(stderr, "lumivex: %s\n", e.message().c_str());
        status = kExitUsage;
    } catch (...) {
        status = failure(failureMessage(std::current_exception()));
    }
    std::fflush(stdout);
    if (line.virtualScanner.reportState && scanner.twin) {
        reportTwinState(*scanner.twin);
    }
    return status;
}

}  // namespace lumivex::cli
