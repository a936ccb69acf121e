// The overview and scan flows on the virtual scanner, seen through one observer that feeds the
// status line as a front end does: where each flow ends, what it leaves on disk, and the
// scanner a catalog opens when two are attached.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/activity.h"
#include "app/scan_flows.h"
#include "app/scanner_catalog.h"
#include "base/scanner_error.h"
#include "support/log_capture.h"
#include "virtual/virtual_scanner.h"
#include "virtual/virtual_scanner_source.h"

namespace lumivex {
namespace {

namespace fs = std::filesystem;

// Feeds the status line the way the desktop controller does and remembers what it saw.
class RecordingObserver final : public FlowObserver {
  public:
    // The constructor starts the job in the model itself, so an observer belongs to one job and is
    // built right before the flow it watches. With cancelAt empty the job is never cancelled from
    // here.
    explicit RecordingObserver(ScanJob& job, std::optional<double> cancelAt = std::nullopt)
        : job_(job), cancelAt_(cancelAt) {
        model.jobStarted();
    }
    void jobEvent(const ScanEvent& event) override {
        // std::mutex is not recursive, so nothing called under this lock may come back into the
        // observer on the same thread.
        std::lock_guard lock(mutex_);
        model.handle(event);
        // The model takes the event first, so the cancel text is set after the progress text of
        // the same event. With cancelAt 0.3, events at 0.1 and 0.2 pass and one at 0.35 cancels;
        // each later progress event would ask again.
        if (event.isProgress() && cancelAt_ && event.fraction >= *cancelAt_) {
            job_.requestCancel();
            model.cancelRequested();
            cancelText = model.activity() ? model.activity()->message : "";
        }
    }
    void scannerReleased() override {
        std::lock_guard lock(mutex_);
        ++releases;
        model.jobEnded();
    }
    void processing(const std::string& message) override {
        std::lock_guard lock(mutex_);
        processingTexts.push_back(message);
        model.processing(message);
    }

    // The tests read these members without the mutex, after the flow has returned or thrown.
    ActivityModel model;
    int releases = 0;
    std::vector<std::string> processingTexts;
    std::string cancelText;

  private:
    std::mutex mutex_;
    // Held by reference: the job must outlive the observer, so the tests declare it first.
    ScanJob& job_;
    std::optional<double> cancelAt_;
};

// A path named after the process id, cleared at both ends of the object's life. The constructor
// does not create the folder, so a test that needs it to exist must do that itself. Two objects
// alive at once in a process would share the path, and the first to go would delete the other's
// files.
class TempFolder {
  public:
    TempFolder()
        : path_(fs::temp_directory_path() / ("lumivex-app-" + std::to_string(::getpid()))) {
        fs::remove_all(path_);
    }
    ~TempFolder() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// Every twin made here is the same model with the same options, so the serial number is what tells
// two of them apart.
VirtualScannerOptions quietTwin(const std::string& serial = "VX8100-00001") {
    VirtualScannerOptions options;
    options.noise = false;
    options.fixedPatternNoise = false;
    options.recordTransfers = false;
    options.serialNumber = serial;
    return options;
}

// Covers 0.2 of the frame's width and 0.3 of its height at 300 dpi, which keeps the pass short.
// The base name stays at its default, hence the "Scan 1.png" expected below.
ScanRequest smallScan(const fs::path& folder) {
    ScanSettings s;
    s.resolution = 300;
    s.folderPath = folder.string();
    s.format = OutputFormat::png;
    s.bitDepth = 8;
    return makeScanRequest(s, NormRect{0.3, 0.3, 0.5, 0.6}, std::nullopt,
                           scannerInfoForProduct(kOpticFilm8100V2ProductID));
}

// The three ways out differ in how they report: success returns a value, a cancel returns an empty
// optional without throwing, and a scanner fault throws ScannerError. Each case gets its own
// folder, twin, job and observer, so counts start at zero.
TEST(ScanFlows, EndInTheRightActivityStates) {
    testing::LogCapture log;
    struct Case {
        const char* what;
        bool overview;
        std::optional<double> cancelAt;
        const char* fault;  // a fault of the twin, or none
        std::vector<std::string> processing;
        bool result;
        bool failure;
    };
    // The processing list is empty wherever the pass does not finish: a cancelled or failed flow
    // must end before it announces any processing.
    const Case cases[] = {
        {"an overview", true, std::nullopt, nullptr, {"Processing overview…"}, true, false},
        {"a scan", false, std::nullopt, nullptr, {"Processing…"}, true, false},
        {"a scan cancelled while the pass reads", false, 0.3, nullptr, {}, false, false},
        {"an overview cancelled while the pass reads", true, 0.3, nullptr, {}, false, false},
        {"a scan whose scanner stops delivering",
         false,
         std::nullopt,
         "no-data-image",
         {},
         false,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder folder;
        VirtualScannerOptions options = quietTwin();
        // The fault goes into the options before the source is built from them. Without the
        // assertion, a fault that was not applied would leave the case running against a healthy
        // twin.
        if (c.fault) {
            ASSERT_TRUE(applyVirtualFault(options.faults, c.fault));
        }
        VirtualScannerSource source(options);
        ScanJob job([] {});
        RecordingObserver observer(job, c.cancelAt);
        bool result = false;
        bool failed = false;
        try {
            if (c.overview) {
                auto overview = runOverviewFlow(source, job, observer);
                result = overview.has_value();
                if (overview) {
                    // 36 mm at 300 dpi is 36 / 25.4 * 300, about 425 pixels, so a width of 300 or
                    // less means part of the frame is missing.
                    EXPECT_GT(overview->width, 300);  // the whole 36 mm frame at 300 dpi
                }
            } else {
                auto outcome = runScanFlow(source, smallScan(folder.path()), job, observer);
                result = outcome.has_value();
                if (outcome) {
                    EXPECT_TRUE(fs::exists(outcome->file));
                    EXPECT_EQ(outcome->file.filename(), "Scan 1.png");
                    EXPECT_EQ(outcome->dpi, 300);
                }
            }
        } catch (const ScannerError&) {
            // Only ScannerError counts as the expected failure; another exception type escapes the
            // loop and fails the test.
            failed = true;
        }
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(failed, c.failure);
        EXPECT_EQ(observer.releases, 1) << "the scanner is released once, on every way out";
        EXPECT_EQ(observer.processingTexts, c.processing);
        if (c.cancelAt) {
            EXPECT_EQ(observer.cancelText, "Cancelling…");
        }
        // After the job the status line belongs to the processing, or is idle.
        EXPECT_FALSE(observer.model.jobRunning());
        // A cancelled or failed run must leave no text behind, neither progress nor "Cancelling…".
        // A successful one still shows its last processing text, with no second value.
        if (c.processing.empty()) {
            EXPECT_EQ(observer.model.activity(), std::nullopt);
        } else {
            EXPECT_EQ(observer.model.activity(), (Activity{c.processing.back(), std::nullopt}));
        }
        if (!c.overview && !c.result) {
            EXPECT_FALSE(fs::exists(folder.path() / "Scan 1.png")) << "no file without a scan";
        }
        // The source keeps its twin after the flow, so the device's own state can be checked:
        // interface given back and lamp off, also after a cancel or a fault.
        VirtualScanner& twin = *source.scanner();
        EXPECT_FALSE(twin.interfaceClaimed());
        EXPECT_FALSE(twin.lampOn());
    }
}

TEST(ScanFlows, AnUnusableDestinationIsRefusedBeforeTheScannerIsTouched) {
    TempFolder folder;
    fs::create_directories(folder.path());
    { std::ofstream(folder.path() / "notes.txt") << "a file\n"; }
    VirtualScannerSource source(quietTwin());
    ScanJob job([] {});
    RecordingObserver observer(job);
    // notes.txt is a regular file, so no folder can be created beneath it.
    ScanRequest request = smallScan(folder.path() / "notes.txt" / "scans");
    EXPECT_THROW(runScanFlow(source, request, job, observer), ScannerError);
    request = smallScan(folder.path());
    // The folder is usable this time; the base name is what is wrong, as it would place the file
    // outside that folder.
    request.settings.baseName = "../outside";
    EXPECT_THROW(runScanFlow(source, request, job, observer), ScannerError);
    // Zero releases, unlike the single one after a flow that got as far as the scanner: there was
    // nothing to release.
    EXPECT_EQ(observer.releases, 0);
    EXPECT_EQ(source.scanner()->imagePassesSinceOpen(), 0);
}

TEST(ScannerCatalog, ListsBothSourcesWithIdsNamesAndSupport) {
    auto usbLike = std::make_shared<VirtualScannerSource>(quietTwin("A-1"));
    auto twin = std::make_shared<VirtualScannerSource>(quietTwin("B-2"));
    ScannerCatalog catalog;
    catalog.addSource(usbLike);
    catalog.addSource(twin);
    const auto entries = catalog.list();
    // An assertion rather than an expectation, because the lines below index both entries.
    ASSERT_EQ(entries.size(), 2u);
    // Devices outside the bus are told apart by their source, with ids no USB device has.
    EXPECT_EQ(entries[0].id, 1u);
    EXPECT_EQ(entries[1].id, 2u);
    EXPECT_EQ(entries[0].location, "virtual");
    EXPECT_EQ(entries[0].name, "OpticFilm 8100");
    EXPECT_TRUE(entries[0].supported);
    EXPECT_EQ(entries[1].serial, "B-2");
    EXPECT_EQ(catalog.list(), entries) << "ids are stable while the scanners stay attached";

    // The naming rules for what else a bus may hold.
    struct Case {
        uint16_t productID;
        const char* name;
        const char* shown;
        bool supported;
    };
    // A known product id gives the name even if the device reports another text, as 0x1824 shows,
    // and a model can be known by name yet unsupported, as 0x1825 shows. For an unknown id the
    // reported text is used, and the generic name only when that is empty.
    for (const Case& c : {Case{0x1824, "Some other text", "OpticFilm 8100", true},
                          Case{0x1825, "", "OpticFilm 8200i SE", false},
                          Case{0x7777, "Film Scanner X", "Film Scanner X", false},
                          Case{0x7777, "", "Plustek Scanner", false}}) {
        ScannerListing listing{kPlustekVendorID, c.productID,          c.name, "",
                               "usb:001:002",    0x0102'0300'0000'0000};
        const ScannerEntry entry = scannerEntryFor(listing);
        EXPECT_EQ(entry.name, c.shown);
        EXPECT_EQ(entry.supported, c.supported);
        EXPECT_EQ(entry.id, 0x0102'0300'0000'0000u);
        EXPECT_EQ(entry.location, "usb:001:002");
    }
}

TEST(ScannerCatalog, OpensTheChosenScannerOfTwo) {
    testing::LogCapture log;
    // The second scanner is chosen first, so a catalog that simply opens its first source fails at
    // once; choosing the first then rules out one that always takes the last.
    for (std::size_t chosen : {1u, 0u}) {
        SCOPED_TRACE(chosen);
        auto first = std::make_shared<VirtualScannerSource>(quietTwin("A-1"));
        auto second = std::make_shared<VirtualScannerSource>(quietTwin("B-2"));
        ScannerCatalog catalog;
        catalog.addSource(first);
        catalog.addSource(second);
        auto source = catalog.sourceFor(catalog.list()[chosen].id);
        ScanJob job([] {});
        RecordingObserver observer(job);
        ASSERT_TRUE(runOverviewFlow(*source, job, observer));
        const int opened[] = {first->scanner()->openCount(), second->scanner()->openCount()};
        EXPECT_EQ(opened[chosen], 1);
        // With two scanners the other index is 1 - chosen: 1 gives 0 and 0 gives 1.
        EXPECT_EQ(opened[1 - chosen], 0) << "the other scanner was left alone";
        EXPECT_EQ((chosen == 0 ? first : second)->scanner()->imagePassesSinceOpen(), 1);
    }
    ScannerCatalog empty;
    // The catalog refuses an unknown id at the lookup itself, while the opener tested below hands
    // out a source and refuses in open().
    EXPECT_THROW(empty.sourceFor(0x0909'0000'0000'0000), ScannerError) << "not listed";
}

TEST(ScannerOpener, OpensWhatTheDeviceMonitorLists) {
    testing::LogCapture log;
    // The "bus" here is a twin too, so the test can see which device was opened.
    auto bus = std::make_shared<VirtualScannerSource>(quietTwin("BUS-1"));
    auto twin = std::make_shared<VirtualScannerSource>(quietTwin("TWIN-1"));
    ScannerOpener opener(bus);
    // Id 7 is tied to the twin, and the first case finds it by that id with serial and location
    // left empty.
    opener.addVirtual(7, twin);

    struct Case {
        const char* what;
        USBScanner listed;
        VirtualScannerSource* opened;  // none: the open is refused
    };
    const USBScanner onBus = bus->list().front();
    USBScanner gone = onBus;
    gone.id = 0x0101'0000'0000'0000;
    gone.location = "usb:001:001";
    // Id and location still match the attached device, so only the product id can cause the
    // refusal.
    USBScanner unsupported = onBus;
    unsupported.productID = 0x1825;
    const Case cases[] = {
        {"the virtual scanner by its watch's id",
         USBScanner{kPlustekVendorID, kOpticFilm8100V2ProductID, "OpticFilm 8100", "", "", 7},
         twin.get()},
        {"a device of the bus", onBus, bus.get()},
        {"a device no longer attached", gone, nullptr},
        {"a model Lumivex does not drive", unsupported, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Both twins live through all cases and their open counts keep growing, so each case
        // compares against the counts before it.
        const int before[] = {bus->scanner()->openCount(), twin->scanner()->openCount()};
        auto source = opener.sourceFor(c.listed);
        if (c.opened) {
            OpenedScanner opened = source->open();
            EXPECT_EQ(c.opened->scanner()->interfaceClaimed(), true);
            opened.transport->close();
        } else {
            EXPECT_THROW(source->open(), ScannerError);
        }
        // A refused case has a null pointer that equals neither source, so both differences must
        // be 0.
        EXPECT_EQ(bus->scanner()->openCount() - before[0], c.opened == bus.get() ? 1 : 0);
        EXPECT_EQ(twin->scanner()->openCount() - before[1], c.opened == twin.get() ? 1 : 0);
    }
}

}  // namespace
}  // namespace lumivex
