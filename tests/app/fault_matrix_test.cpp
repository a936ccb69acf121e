// The fault matrix: every way the scanner or the computer can fail, at every moment of an
// overview or a scan, driven through the flows both front ends run, on the virtual scanner.
//
// Rows are the moments of a job (open, warm-up, calibration, positioning, image pass, and for a
// two-exposure scan the time between the passes, the second calibration and the long pass;
// then the host's processing and writing), columns the kinds of fault. A cell either runs, or
// says why that fault cannot happen at that moment. A cell that runs checks what the user is
// told (the exact text the front ends show), that the lamp is off, that the carriage is parked
// or its failed parking is in the log, that the USB interface is free again, that the output
// folder holds neither a picture nor a temporary file, and that the next job succeeds once
// the device allows it (after an unplug the scanner must be plugged in again; after a jam it
// must be switched off and on). The scanner's moments run as the smallest scan that has them (300
// dpi over a small selection, as a two-exposure scan for the moments of the second pass); the
// processing runs both as a scan and as an overview.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app/failure_message.h"
#include "app/scan_flows.h"
#include "base/fault_seams.h"
#include "base/scanner_error.h"
#include "support/log_capture.h"
#include "virtual/virtual_scanner.h"
#include "virtual/virtual_scanner_source.h"

namespace lumivex {
namespace {

namespace fs = std::filesystem;

enum class Moment {
    open,
    warmUp,
    calibration,
    positioning,
    imagePass,
    betweenPasses,
    secondCalibration,
    longPass,
    processing,
    writing,
};

enum class Fault {
    unplug,
    busy,
    timeout,
    emptyRead,
    motorStall,
    lampFailure,
    outOfMemory,
    diskFull
};

constexpr Moment kMoments[] = {
    Moment::open,       Moment::warmUp,        Moment::calibration,       Moment::positioning,
    Moment::imagePass,  Moment::betweenPasses, Moment::secondCalibration, Moment::longPass,
    Moment::processing, Moment::writing,
};
constexpr Fault kFaults[] = {Fault::unplug,      Fault::busy,       Fault::timeout,
                             Fault::emptyRead,   Fault::motorStall, Fault::lampFailure,
                             Fault::outOfMemory, Fault::diskFull};

const char* momentName(Moment m) {
    switch (m) {
        case Moment::open:
            return "Open";
        case Moment::warmUp:
            return "WarmUp";
        case Moment::calibration:
            return "Calibration";
        case Moment::positioning:
            return "Positioning";
        case Moment::imagePass:
            return "ImagePass";
        case Moment::betweenPasses:
            return "BetweenPasses";
        case Moment::secondCalibration:
            return "SecondCalibration";
        case Moment::longPass:
            return "LongPass";
        case Moment::processing:
            return "Processing";
        case Moment::writing:
            return "Writing";
    }
    return "?";
}

const char* faultName(Fault f) {
    switch (f) {
        case Fault::unplug:
            return "Unplug";
        case Fault::busy:
            return "Busy";
        case Fault::timeout:
            return "Timeout";
        case Fault::emptyRead:
            return "EmptyRead";
        case Fault::motorStall:
            return "MotorStall";
        case Fault::lampFailure:
            return "LampFailure";
        case Fault::outOfMemory:
            return "OutOfMemory";
        case Fault::diskFull:
            return "DiskFull";
    }
    return "?";
}

// The two-exposure moments need a two-exposure scan; the others run a single-pass scan.
bool twoExposure(Moment m) {
    return m == Moment::betweenPasses || m == Moment::secondCalibration || m == Moment::longPass;
}

// Where the virtual scanner aims a device fault for a moment of the job.
std::string devicePhaseOf(Moment m) {
    switch (m) {
        case Moment::open:
            return "open";
        case Moment::warmUp:
            return "warm-up";
        case Moment::calibration:
            return "calibration";
        case Moment::positioning:
            return "positioning";
        case Moment::imagePass:
            return "image-pass";
        case Moment::betweenPasses:
            return "after-pass#1";
        case Moment::secondCalibration:
            return "calibration#2";
        case Moment::longPass:
            return "image-pass#2";
        default:
            return "";
    }
}

std::string deviceFaultOf(Fault f) {
    switch (f) {
        case Fault::unplug:
            return "unplug";
        case Fault::busy:
            return "busy";
        case Fault::timeout:
            return "timeout";
        case Fault::emptyRead:
            return "empty-read";
        case Fault::motorStall:
            return "stall";
        case Fault::lampFailure:
            return "lamp-failure";
        default:
            return "";
    }
}

// How the job leaves the scanner.
enum class Left {
    // Lamp off, carriage parked at home.
    safe,
    // Lamp off; the jammed carriage could not be parked, and the log says so.
    jammed,
    // Gone from the bus with its lamp on: the release could not reach it and the log says so;
    // the next job, once it is back, switches the lamp off.
    gone,
};

// What the user does before the next job can succeed.
enum class Remedy { replug, powerCycle };

// A next job that is refused, with the message it gives, and what makes it work.
struct Refusal {
    std::string message;
    Remedy remedy;
};

struct Cell {
    Moment moment;
    Fault fault;
    // Why the fault cannot happen at this moment; the cell then does not run.
    const char* notApplicable = nullptr;
    // What the user is told; empty when the job copes and the scan is saved.
    std::string message;
    Left left = Left::safe;
    // The next jobs refused before one succeeds.
    std::vector<Refusal> refusals;
};

// Test names and failure reports name the cell, never the bytes of the parameter.
void PrintTo(const Cell& cell, std::ostream* out) {
    *out << momentName(cell.moment) << " × " << faultName(cell.fault);
}

Cell na(Moment m, Fault f, const char* reason) {
    return Cell{m, f, reason, {}, Left::safe, {}};
}

Cell runs(Moment m, Fault f, std::string message, Left left = Left::safe,
          std::vector<Refusal> refusals = {}) {
    return Cell{m, f, nullptr, std::move(message), left, std::move(refusals)};
}

// What the user reads.
const std::string kGone =
    "No Plustek scanner found. Connect the scanner with USB and switch it on.";
const std::string kBusy =
    "The scanner is in use by another app (the virtual scanner is already open). Quit VueScan or "
    "any other scanning app and try again.";
const std::string kDisconnected =
    "The scanner was disconnected during the scan. Connect it again and switch it on, then scan "
    "again.";
const std::string kNotAnswering =
    "The scanner stopped answering. Try again; if it happens again, switch the scanner off and on.";
const std::string kNotHome =
    "The scanner's carriage is not in its home position, and this scanner cannot be sent home by "
    "software. Switch the scanner off and on again, then scan.";
const std::string kNoLight =
    "Calibration failed (too little light from the lamp: white level 0, at least 20000 needed). "
    "Retry the scan; power-cycle the scanner if it persists.";
const std::string kNoCalibrationData =
    "The scanner stopped sending calibration data. Switch the scanner off and on again, then try "
    "again.";
const std::string kNoImageData =
    "The scanner stopped sending image data. Switch the scanner off and on again, then try again.";
const std::string kJammedPositioning =
    "The scanner's carriage did not reach its position (a feed of 28292 steps did not finish "
    "within 2.5 s). Check that the film holder moves freely, then switch the scanner off and on "
    "again.";
const std::string kJammedPass =
    "The scanner's carriage did not return home after the scan. Check that the film holder moves "
    "freely, then switch the scanner off and on again.";
const std::string kDiskFull = "Could not write Scan 1.png: No space left on device.";

std::vector<Cell> matrix() {
    return {
        // --- open
        runs(Moment::open, Fault::unplug, kGone, Left::safe, {{kGone, Remedy::replug}}),
        runs(Moment::open, Fault::busy, kBusy),
        na(Moment::open, Fault::timeout, "opening claims the interface and sends no transfer"),
        na(Moment::open, Fault::emptyRead, "nothing is read while the scanner is opened"),
        na(Moment::open, Fault::motorStall,
           "the carriage does not move while the scanner is opened"),
        na(Moment::open, Fault::lampFailure, "the lamp is off while the scanner is opened"),
        na(Moment::open, Fault::outOfMemory,
           "the injected allocation failure hits the host's picture buffers, which only processing "
           "uses"),
        na(Moment::open, Fault::diskFull, "nothing is written before the picture is done"),
        // --- warm-up
        runs(Moment::warmUp, Fault::unplug, kDisconnected, Left::safe, {{kGone, Remedy::replug}}),
        na(Moment::warmUp, Fault::busy, "the job holds the interface from the open on"),
        runs(Moment::warmUp, Fault::timeout, kNotAnswering),
        na(Moment::warmUp, Fault::emptyRead, "the warm-up reads no data, only registers"),
        na(Moment::warmUp, Fault::motorStall,
           "the carriage stands still during the warm-up; a jam then shows at the first move "
           "(calibration, positioning)"),
        runs(Moment::warmUp, Fault::lampFailure, kNoLight, Left::safe,
             {{kNoLight, Remedy::powerCycle}}),
        na(Moment::warmUp, Fault::outOfMemory,
           "the injected allocation failure hits the host's picture buffers, which only processing "
           "uses"),
        na(Moment::warmUp, Fault::diskFull, "nothing is written before the picture is done"),
        // --- calibration
        runs(Moment::calibration, Fault::unplug, kDisconnected, Left::gone,
             {{kGone, Remedy::replug}}),
        na(Moment::calibration, Fault::busy, "the job holds the interface from the open on"),
        runs(Moment::calibration, Fault::timeout, kNotAnswering),
        runs(Moment::calibration, Fault::emptyRead, kNoCalibrationData),
        runs(Moment::calibration, Fault::motorStall, kJammedPositioning, Left::safe,
             {{kJammedPositioning, Remedy::powerCycle}}),
        runs(Moment::calibration, Fault::lampFailure, kNoLight, Left::safe,
             {{kNoLight, Remedy::powerCycle}}),
        na(Moment::calibration, Fault::outOfMemory,
           "the injected allocation failure hits the host's picture buffers, which only processing "
           "uses"),
        na(Moment::calibration, Fault::diskFull, "nothing is written before the picture is done"),
        // --- positioning
        runs(Moment::positioning, Fault::unplug, kDisconnected, Left::gone,
             {{kGone, Remedy::replug}, {kNotHome, Remedy::powerCycle}}),
        na(Moment::positioning, Fault::busy, "the job holds the interface from the open on"),
        runs(Moment::positioning, Fault::timeout, kJammedPositioning, Left::jammed,
             {{kNotHome, Remedy::powerCycle}}),
        na(Moment::positioning, Fault::emptyRead,
           "positioning moves the carriage and reads no data"),
        runs(Moment::positioning, Fault::motorStall, kJammedPositioning, Left::safe,
             {{kJammedPositioning, Remedy::powerCycle}}),
        na(Moment::positioning, Fault::lampFailure,
           "undetectable: after the calibration nothing measures the light, and a dark pass looks "
           "like dense film"),
        na(Moment::positioning, Fault::outOfMemory,
           "the injected allocation failure hits the host's picture buffers, which only processing "
           "uses"),
        na(Moment::positioning, Fault::diskFull, "nothing is written before the picture is done"),
        // --- image pass
        runs(Moment::imagePass, Fault::unplug, kDisconnected, Left::gone,
             {{kGone, Remedy::replug}}),
        na(Moment::imagePass, Fault::busy, "the job holds the interface from the open on"),
        runs(Moment::imagePass, Fault::timeout, kNotAnswering),
        runs(Moment::imagePass, Fault::emptyRead, kNoImageData),
        runs(Moment::imagePass, Fault::motorStall, kJammedPass, Left::jammed,
             {{kNotHome, Remedy::powerCycle}}),
        na(Moment::imagePass, Fault::lampFailure,
           "undetectable: after the calibration nothing measures the light, and a dark pass looks "
           "like dense film"),
        na(Moment::imagePass, Fault::outOfMemory,
           "the injected allocation failure hits the host's picture buffers, which only processing "
           "uses"),
        na(Moment::imagePass, Fault::diskFull, "nothing is written before the picture is done"),
        // --- between the passes of a two-exposure scan
        runs(Moment::betweenPasses, Fault::unplug, kDisconnected, Left::gone,
             {{kGone, Remedy::replug}}),
        na(Moment::betweenPasses, Fault::busy, "the job holds the interface from the open on"),
        runs(Moment::betweenPasses, Fault::timeout, ""),
        na(Moment::betweenPasses, Fault::emptyRead, "nothing is read between the passes"),
        runs(Moment::betweenPasses, Fault::motorStall, kJammedPass, Left::jammed,
             {{kNotHome, Remedy::powerCycle}}),
        runs(Moment::betweenPasses, Fault::lampFailure, kNoLight, Left::safe,
             {{kNoLight, Remedy::powerCycle}}),
        na(Moment::betweenPasses, Fault::outOfMemory,
           "the injected allocation failure hits the host's picture buffers, which only processing "
           "uses"),
        na(Moment::betweenPasses, Fault::diskFull, "nothing is written before the picture is done"),
        // --- the second (long-exposure) calibration
        runs(Moment::secondCalibration, Fault::unplug, kDisconnected, Left::gone,
             {{kGone, Remedy::replug}}),
        na(Moment::secondCalibration, Fault::busy, "the job holds the interface from the open on"),
        runs(Moment::secondCalibration, Fault::timeout, kNotAnswering),
        runs(Moment::secondCalibration, Fault::emptyRead, kNoCalibrationData),
        runs(Moment::secondCalibration, Fault::motorStall, kJammedPositioning, Left::safe,
             {{kJammedPositioning, Remedy::powerCycle}}),
        runs(Moment::secondCalibration, Fault::lampFailure, kNoLight, Left::safe,
             {{kNoLight, Remedy::powerCycle}}),
        na(Moment::secondCalibration, Fault::outOfMemory,
           "the injected allocation failure hits the host's picture buffers, which only processing "
           "uses"),
        na(Moment::secondCalibration, Fault::diskFull,
           "nothing is written before the picture is done"),
        // --- the long pass
        runs(Moment::longPass, Fault::unplug, kDisconnected, Left::gone, {{kGone, Remedy::replug}}),
        na(Moment::longPass, Fault::busy, "the job holds the interface from the open on"),
        runs(Moment::longPass, Fault::timeout, kNotAnswering),
        runs(Moment::longPass, Fault::emptyRead, kNoImageData),
        runs(Moment::longPass, Fault::motorStall, kJammedPass, Left::jammed,
             {{kNotHome, Remedy::powerCycle}}),
        na(Moment::longPass, Fault::lampFailure,
           "undetectable: after the calibration nothing measures the light, and a dark pass looks "
           "like dense film"),
        na(Moment::longPass, Fault::outOfMemory,
           "the injected allocation failure hits the host's picture buffers, which only processing "
           "uses"),
        na(Moment::longPass, Fault::diskFull, "nothing is written before the picture is done"),
        // --- processing
        na(Moment::processing, Fault::unplug,
           "the scanner is released before processing: unplugging it then changes nothing for this "
           "job"),
        na(Moment::processing, Fault::busy, "the scanner is released before processing"),
        na(Moment::processing, Fault::timeout, "no USB transfer happens while processing"),
        na(Moment::processing, Fault::emptyRead, "no USB transfer happens while processing"),
        na(Moment::processing, Fault::motorStall,
           "the carriage is parked and still while processing"),
        na(Moment::processing, Fault::lampFailure, "the lamp is off while processing"),
        runs(Moment::processing, Fault::outOfMemory, kOutOfMemoryMessage),
        na(Moment::processing, Fault::diskFull, "nothing is written while processing"),
        // --- writing
        na(Moment::writing, Fault::unplug,
           "the scanner is released before writing: unplugging it then changes nothing for this "
           "job"),
        na(Moment::writing, Fault::busy, "the scanner is released before writing"),
        na(Moment::writing, Fault::timeout, "no USB transfer happens while writing"),
        na(Moment::writing, Fault::emptyRead, "no USB transfer happens while writing"),
        na(Moment::writing, Fault::motorStall, "the carriage is parked and still while writing"),
        na(Moment::writing, Fault::lampFailure, "the lamp is off while writing"),
        na(Moment::writing, Fault::outOfMemory,
           "the picture's buffers are all allocated before writing; the encoders' own small "
           "buffers are outside the seam"),
        runs(Moment::writing, Fault::diskFull,
             "Could not write Scan 1.png: No space left on device."),
    };
}

std::vector<Cell> runnableCells() {
    std::vector<Cell> out;
    for (const Cell& c : matrix()) {
        if (c.notApplicable == nullptr) {
            out.push_back(c);
        }
    }
    return out;
}

// Every moment meets every fault exactly once, and a cell that does not run says why.
TEST(FaultMatrix, EveryCellIsFilled) {
    std::map<std::pair<Moment, Fault>, int> seen;
    for (const Cell& c : matrix()) {
        ++seen[{c.moment, c.fault}];
        if (c.notApplicable != nullptr) {
            EXPECT_GT(std::string(c.notApplicable).size(), 10u)
                << momentName(c.moment) << " × " << faultName(c.fault);
        }
    }
    for (Moment m : kMoments) {
        for (Fault f : kFaults) {
            EXPECT_EQ((seen[{m, f}]), 1) << momentName(m) << " × " << faultName(f);
        }
    }
}

// Undoes the host seams at the end of a cell, whatever happens in it.
struct HostSeams {
    ~HostSeams() {
        fault_seams::failLargeBufferAllocations(false);
        fault_seams::redirectPendingFileData(nullptr);
    }
};

class Observer final : public FlowObserver {
  public:
    explicit Observer(Fault fault, Moment moment) : fault_(fault), moment_(moment) {}
    void jobEvent(const ScanEvent&) override {}
    void scannerReleased() override {
        std::lock_guard lock(mutex_);
        ++releases;
    }
    // The host faults strike from the moment the host work begins.
    void processing(const std::string&) override {
        if (moment_ == Moment::processing && fault_ == Fault::outOfMemory) {
            fault_seams::failLargeBufferAllocations(true);
        }
        if (moment_ == Moment::writing && fault_ == Fault::diskFull) {
            fault_seams::redirectPendingFileData("/dev/full");
        }
    }

    int releases = 0;

  private:
    std::mutex mutex_;
    Fault fault_;
    Moment moment_;
};

class TempFolder {
  public:
    TempFolder()
        : path_(fs::temp_directory_path() / ("lumivex-faults-" + std::to_string(::getpid()))) {
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~TempFolder() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }
    // Every entry, hidden ones included.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(path_)) {
            names.push_back(e.path().filename().string());
        }
        return names;
    }

  private:
    fs::path path_;
};

VirtualScannerOptions quietTwin() {
    VirtualScannerOptions options;
    options.noise = false;
    options.fixedPatternNoise = false;
    options.recordTransfers = false;
    return options;
}

// The smallest scans that still run every moment: 300 dpi over a small selection, and the
// same as a two-exposure scan.
ScanRequest scanRequest(const fs::path& folder, bool multiExposure, OutputFormat format) {
    ScanSettings s;
    s.resolution = 300;
    s.multiExposure = multiExposure;
    s.folderPath = folder.string();
    s.format = format;
    s.bitDepth = 8;
    return makeScanRequest(s, NormRect{0.3, 0.3, 0.5, 0.6}, std::nullopt,
                           scannerInfoForProduct(kOpticFilm8100V2ProductID));
}

// The flows a moment is tried through: a scan to PNG; for the host's processing also the
// overview, whose processing is its own (the grey image alone); for the writing also TIFF and
// JPEG, whose encoders meet a full disk each in their own way.
struct Flow {
    bool overview = false;
    OutputFormat format = OutputFormat::png;
};

std::vector<Flow> flowsFor(Moment m) {
    if (m == Moment::processing) {
        return {Flow{}, Flow{true}};
    }
    if (m == Moment::writing) {
        return {Flow{}, Flow{false, OutputFormat::tiff}, Flow{false, OutputFormat::jpeg}};
    }
    return {Flow{}};
}

std::string describe(const Flow& flow) {
    return flow.overview ? "the overview flow"
                         : "the scan flow to " + std::string(outputFormatName(flow.format));
}

// The cell's message names the file as a PNG; the flow may write another format.
std::string expectedMessage(const Cell& cell, const Flow& flow) {
    std::string message = cell.message;
    const std::size_t png = message.find(".png");
    if (png != std::string::npos) {
        message.replace(png, 4, "." + std::string(fileExtension(flow.format)));
    }
    return message;
}

// Runs the flow of a cell; the failure's message as the front ends show it, or none.
std::optional<std::string> runCellFlow(VirtualScannerSource& source, const Cell& cell, Flow flow,
                                       const fs::path& folder, Observer& observer) {
    ScanJob job([] {});
    try {
        if (flow.overview) {
            EXPECT_TRUE(runOverviewFlow(source, job, observer).has_value()) << "not cancelled";
            return std::nullopt;
        }
        ScanRequest request = scanRequest(folder, twoExposure(cell.moment), flow.format);
        if (cell.moment == Moment::processing) {
            // A quarter turn, so that processing makes the whole grey picture: with the rows
            // as scanned, each strip is made while the file is written, in buffers too small
            // for the failure to hit.
            request.settings.orientation.rotation = 90;
        }
        EXPECT_EQ(request.multiExposure, twoExposure(cell.moment));
        auto outcome = runScanFlow(source, request, job, observer);
        EXPECT_TRUE(outcome.has_value()) << "not cancelled";
        return std::nullopt;
    } catch (...) {
        return failureMessage(std::current_exception());
    }
}

// The next job: an overview on the same scanner.
std::optional<std::string> nextOverview(VirtualScannerSource& source) {
    ScanJob job([] {});
    Observer observer(Fault::unplug, Moment::open);
    try {
        auto overview = runOverviewFlow(source, job, observer);
        EXPECT_TRUE(overview.has_value());
        return std::nullopt;
    } catch (...) {
        return failureMessage(std::current_exception());
    }
}

void checkCell(const Cell& cell, Flow flow) {
    testing::LogCapture log;
    TempFolder folder;
    HostSeams seams;
    VirtualScannerOptions options = quietTwin();
    if (const std::string kind = deviceFaultOf(cell.fault); !kind.empty()) {
        ASSERT_TRUE(applyVirtualFault(options.faults, kind + "@" + devicePhaseOf(cell.moment)));
    }
    VirtualScannerSource source(options);
    VirtualScanner& twin = *source.scanner();

    Observer observer(cell.fault, cell.moment);
    const std::optional<std::string> message =
        runCellFlow(source, cell, flow, folder.path(), observer);
    fault_seams::failLargeBufferAllocations(false);
    fault_seams::redirectPendingFileData(nullptr);

    EXPECT_EQ(message.value_or(""), expectedMessage(cell, flow));
    EXPECT_EQ(observer.releases, 1) << "the flow reports the scanner released once";
    EXPECT_FALSE(twin.interfaceClaimed()) << "interface not released";
    EXPECT_TRUE(cell.moment == Moment::open || log.contains("release: USB interface released"));
    switch (cell.left) {
        case Left::safe:
            EXPECT_FALSE(twin.lampOn()) << "lamp left on";
            EXPECT_TRUE(twin.atHome()) << "carriage not parked";
            EXPECT_FALSE(twin.motorRunning()) << "motor left running";
            break;
        case Left::jammed:
            EXPECT_FALSE(twin.lampOn()) << "lamp left on";
            EXPECT_TRUE(log.contains("release: parking failed")) << "failed parking not logged";
            break;
        case Left::gone:
            EXPECT_TRUE(twin.unplugged());
            EXPECT_TRUE(log.contains("release: lamp off failed")) << "failed lamp off not logged";
            break;
    }
    const bool saved = cell.message.empty() && !flow.overview;
    const std::vector<std::string> expectedEntries =
        saved ? std::vector<std::string>{"Scan 1.png"} : std::vector<std::string>{};
    EXPECT_EQ(folder.entries(), expectedEntries) << "a file or temporary file is left";
    if (::testing::Test::HasFailure()) {
        for (const auto& line : log.lines()) {
            std::printf("    log: %s\n", line.c_str());
        }
    }

    for (const Refusal& refusal : cell.refusals) {
        EXPECT_EQ(nextOverview(source).value_or(""), refusal.message);
        EXPECT_FALSE(twin.interfaceClaimed());
        if (refusal.remedy == Remedy::replug) {
            // The user takes a while to plug it in again; meanwhile the scanner, which has
            // power of its own, finishes what it was doing.
            source.clock()->advance(60.0);
            twin.replug();
        } else {
            twin.powerCycle();
        }
    }
    EXPECT_EQ(nextOverview(source).value_or(""), "") << "the next job fails";
    EXPECT_FALSE(twin.lampOn());
    EXPECT_TRUE(twin.atHome());
    EXPECT_FALSE(twin.interfaceClaimed());
}

class FaultMatrixCell : public ::testing::TestWithParam<Cell> {};

TEST_P(FaultMatrixCell, LeavesTheScannerSafeAndNothingBehind) {
    for (Flow flow : flowsFor(GetParam().moment)) {
        SCOPED_TRACE(describe(flow));
        checkCell(GetParam(), flow);
    }
}

INSTANTIATE_TEST_SUITE_P(, FaultMatrixCell, ::testing::ValuesIn(runnableCells()),
                         [](const ::testing::TestParamInfo<Cell>& cell) {
                             return std::string(momentName(cell.param.moment)) + "_" +
                                    faultName(cell.param.fault);
                         });

}  // namespace
}  // namespace lumivex
