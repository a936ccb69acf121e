// The libusb path end to end: the hardware source, USBHostTransport, the real ScanJob and
// the USB device watch, run against an OpticFilm 8100 on an emulated USB bus whose answers
// come from the virtual scanner's device model. Each test runs in its own process under
// umockdev-wrapper (see CMakeLists.txt).
#include <libusb.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/scanner_error.h"
#include "emulation/emulated_usb_bus.h"
#include "session/scan_job.h"
#include "support/log_capture.h"
#include "usb/device_monitor.h"
#include "usb/usb_backend.h"
#include "usb/usb_device_watch.h"
#include "usb/usb_scanner_source.h"
#include "virtual/virtual_scanner.h"
#include "virtual/virtual_scanner_source.h"

namespace lumivex {
namespace {

using emulation::EmulatedUsbBus;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const NormArea kSmallArea{0.30, 0.30, 0.36, 0.36};

struct JobOutcome {
    std::optional<RawScan> scan;
    std::optional<ScannerError> error;
};

JobOutcome runJob(ScannerSource& source, int dpi, const std::optional<NormArea>& area) {
    JobOutcome outcome;
    ScanJob job([] {});
    try {
        outcome.scan = job.run(source, dpi, area, false, [](const ScanEvent&) {});
    } catch (const ScannerError& error) {
        outcome.error = error;
    }
    return outcome;
}

class EmulatedUsbTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!EmulatedUsbBus::available()) {
            GTEST_SKIP() << "run under umockdev-wrapper";
        }
        bus.emplace();
    }

    // A twin for the emulated device and the source a user's program has: libusb on the
    // (emulated) bus, its driver waits on the twin's clock so that the twin's time runs
    // as it does on the virtual transport.
    std::shared_ptr<VirtualScanner> makeTwin(VirtualScannerOptions options = {}) {
        return std::make_shared<VirtualScanner>(std::move(options));
    }
    UsbScannerSource hardwareSource(const std::shared_ptr<VirtualScanner>& twin) {
        return UsbScannerSource(makeLibusbBackend(), twin->clock());
    }

    // The same job on the virtual transport, for comparison.
    static JobOutcome onVirtualTransport(VirtualScannerOptions options, int dpi,
                                         const std::optional<NormArea>& area) {
        VirtualScannerSource source(std::move(options));
        return runJob(source, dpi, area);
    }

    testing::LogCapture log;
    std::optional<EmulatedUsbBus> bus;
};

TEST_F(EmulatedUsbTest, ListsEveryPlustekDeviceAndOpensTheSupportedOne) {
    VirtualScannerOptions options;
    options.serialNumber = "VX8100-04242";
    auto twin = makeTwin(options);
    emulation::EmulatedDeviceOptions renamed;
    renamed.product = "USB Film Scanner";
    int scanner = bus->attach(twin, renamed);
    emulation::EmulatedDeviceOptions unnamed;
    unnamed.productID = 0x1825;
    unnamed.product = "";
    unnamed.serial = "OTHER";
    int other = bus->attach(nullptr, unnamed);

    UsbScannerSource source = hardwareSource(twin);
    auto listed = source.list();
    ASSERT_EQ(listed.size(), 2u);
    // Listed in the order the bus returns them, which is not the order they came in.
    if (listed[0].productID != 0x1824) {
        std::swap(listed[0], listed[1]);
    }
    EXPECT_EQ(listed[0].productID, 0x1824);
    EXPECT_EQ(listed[0].name, "USB Film Scanner");
    EXPECT_EQ(listed[0].serial, "VX8100-04242");
    EXPECT_EQ(displayName(listed[0]), "OpticFilm 8100");
    EXPECT_EQ(listed[1].productID, 0x1825);
    EXPECT_EQ(listed[1].serial, "OTHER");
    EXPECT_NE(listed[0].id, listed[1].id);

    OpenedScanner opened = source.open();
    EXPECT_EQ(opened.serialNumber, std::optional<std::string>("VX8100-04242"));
    EXPECT_TRUE(twin->interfaceClaimed());
    EXPECT_EQ(bus->stats(other).claims, 0);
    opened.transport->close();
    EXPECT_FALSE(twin->interfaceClaimed());
    EXPECT_EQ(bus->stats(scanner).resets, 0);
}

TEST_F(EmulatedUsbTest, WithoutTheSupportedScannerOpeningSaysWhatIsThere) {
    auto twin = makeTwin();
    UsbScannerSource source = hardwareSource(twin);
    JobOutcome none = runJob(source, 300, std::nullopt);
    ASSERT_TRUE(none.error);
    EXPECT_EQ(*none.error, ScannerError::notFound("No Plustek scanner found. Connect the "
                                                  "scanner with USB and switch it on."));

    emulation::EmulatedDeviceOptions newer;
    newer.productID = 0x1830;
    newer.product = "OpticFilm 8200i Ai";
    bus->attach(nullptr, newer);
    JobOutcome unsupported = runJob(source, 300, std::nullopt);
    ASSERT_TRUE(unsupported.error);
    EXPECT_EQ(unsupported.error->kind(), ScannerError::Kind::notFound);
    EXPECT_THAT(unsupported.error->what(), HasSubstr("(USB ID 07b3:1830) is not supported"));
}

// The pixels that come over libusb are those the virtual transport delivers: every
// request framing, every read size and every clean-up step survived the real transport.
TEST_F(EmulatedUsbTest, OverviewAndSmallScanMatchTheVirtualTransport) {
    struct Case {
        const char* name;
        int dpi;
        std::optional<NormArea> area;
    };
    for (const Case& c : {Case{"overview", 300, std::nullopt}, Case{"scan", 1200, kSmallArea}}) {
        SCOPED_TRACE(c.name);
        VirtualScannerOptions options;
        options.seed = 4711;
        auto twin = makeTwin(options);
        int device = bus->attach(twin);
        UsbScannerSource source = hardwareSource(twin);
        JobOutcome emulated = runJob(source, c.dpi, c.area);
        JobOutcome reference = onVirtualTransport(options, c.dpi, c.area);
        ASSERT_FALSE(emulated.error) << emulated.error->what();
        ASSERT_TRUE(emulated.scan && reference.scan);
        EXPECT_GT(emulated.scan->width, 0);
        EXPECT_TRUE(*emulated.scan == *reference.scan);
        EXPECT_FALSE(twin->interfaceClaimed());
        EXPECT_FALSE(twin->lampOn());
        bus->unplug(device);
    }
}

TEST_F(EmulatedUsbTest, AnInterfaceClaimedElsewhereIsBusyAndNothingStaysOpen) {
    auto twin = makeTwin();
    int device = bus->attach(twin);

    // Another program: its own libusb context and handle, holding interface 0.
    libusb_context* other = nullptr;
    ASSERT_EQ(libusb_init(&other), 0);
    libusb_device_handle* holder = libusb_open_device_with_vid_pid(other, 0x07B3, 0x1824);
    ASSERT_NE(holder, nullptr);
    ASSERT_EQ(libusb_claim_interface(holder, 0), 0);

    UsbScannerSource source = hardwareSource(twin);
    JobOutcome busy = runJob(source, 300, std::nullopt);
    ASSERT_TRUE(busy.error);
    EXPECT_EQ(*busy.error, ScannerError::usb("Could not claim the scanner's USB interface "
                                             "(Resource busy). Quit VueScan or any other "
                                             "scanning app and try again."));
    EXPECT_TRUE(twin->interfaceClaimed());  // by the other program alone

    // Had the failed job kept a claim or a handle, the device would stay busy now.
    libusb_release_interface(holder, 0);
    libusb_close(holder);
    libusb_exit(other);
    EXPECT_FALSE(twin->interfaceClaimed());
    JobOutcome after = runJob(source, 300, kSmallArea);
    EXPECT_FALSE(after.error) << after.error->what();
    EXPECT_EQ(bus->stats(device).claims, 2);
}

TEST_F(EmulatedUsbTest, AnUnreadableNodeNamesTheUdevRuleNotAnotherProgram) {
    auto twin = makeTwin();
    int device = bus->attach(twin);
    bus->denyAccess(device);
    UsbScannerSource source = hardwareSource(twin);

    emulation::UnprivilegedFileAccess asUser;
    JobOutcome denied = runJob(source, 300, std::nullopt);
    ASSERT_TRUE(denied.error);
    EXPECT_EQ(denied.error->kind(), ScannerError::Kind::usb);
    EXPECT_THAT(denied.error->what(), HasSubstr("60-lumivex.rules"));
    EXPECT_THAT(denied.error->what(), Not(HasSubstr("Quit VueScan")));
    EXPECT_EQ(bus->stats(device).claims, 0);
    EXPECT_FALSE(twin->interfaceClaimed());
}

TEST_F(EmulatedUsbTest, UnplugMidPassEndsTheJobAndTheListing) {
    VirtualScannerOptions options;
    options.faults.unplugAfterImageBytes = 100000;
    auto twin = makeTwin(options);
    int device = bus->attach(twin);
    UsbScannerSource source = hardwareSource(twin);

    JobOutcome emulated = runJob(source, 300, std::nullopt);
    JobOutcome reference = onVirtualTransport(options, 300, std::nullopt);
    ASSERT_TRUE(emulated.error && reference.error);
    EXPECT_FALSE(emulated.scan);
    EXPECT_EQ(emulated.error->kind(), ScannerError::Kind::usb);
    EXPECT_THAT(emulated.error->what(), HasSubstr("disconnected during the scan"));
    EXPECT_EQ(*emulated.error, *reference.error);
    EXPECT_FALSE(bus->attached(device));
    EXPECT_TRUE(source.list().empty());
}

// A stalled bulk-in endpoint and a read that brings nothing both end the job with the
// driver's message after draining the stream, clearing both halts and resetting the
// device on release, just as on the virtual transport.
TEST_F(EmulatedUsbTest, StalledAndEmptyReadsDrainClearHaltAndReset) {
    {
        SCOPED_TRACE("stall");
        auto twin = makeTwin();
        int device = bus->attach(twin);
        bus->stallImagePass(device);
        UsbScannerSource source = hardwareSource(twin);
        JobOutcome stalled = runJob(source, 300, kSmallArea);
        ASSERT_TRUE(stalled.error);
        EXPECT_THAT(stalled.error->what(), HasSubstr("stopped answering"));
        auto stats = bus->stats(device);
        EXPECT_GE(stats.clearHaltsIn, 1);
        EXPECT_GE(stats.clearHaltsOut, 1);
        EXPECT_EQ(stats.resets, 1);
        EXPECT_EQ(twin->resetCount(), 1);
        EXPECT_FALSE(twin->interfaceClaimed());
        bus->unplug(device);
    }
    {
        SCOPED_TRACE("empty reads");
        VirtualScannerOptions options;
        options.faults.emptyBulkReads = BulkReadFault{FaultRepeat::always, FaultScope::imagePasses};
        auto twin = makeTwin(options);
        int device = bus->attach(twin);
        UsbScannerSource source = hardwareSource(twin);
        JobOutcome emulated = runJob(source, 600, kSmallArea);
        JobOutcome reference = onVirtualTransport(options, 600, kSmallArea);
        ASSERT_TRUE(emulated.error && reference.error);
        EXPECT_EQ(*emulated.error, *reference.error);
        auto stats = bus->stats(device);
        EXPECT_GE(stats.clearHaltsIn, 1);
        EXPECT_GE(stats.clearHaltsOut, 1);
        EXPECT_EQ(stats.resets, 1);
        EXPECT_EQ(twin->resetCount(), 1);
    }
}

// A read the device has nothing for stays pending until libusb's time limit, and libusb
// then takes it back (discards the URB): the transport reports an empty read, and a drain
// of an idle pipe ends after that one read, clears both halts and resets at close.
TEST_F(EmulatedUsbTest, AnIdlePipeDrainsNothingAfterOneDiscardedRead) {
    auto twin = makeTwin();
    int device = bus->attach(twin);
    UsbScannerSource source = hardwareSource(twin);
    OpenedScanner opened = source.open();

    std::vector<uint8_t> buffer(512);
    EXPECT_EQ(opened.transport->bulkRead(buffer, 0.05), 0u);
    EXPECT_EQ(bus->stats(device).discardedUrbs, 1);

    EXPECT_EQ(opened.transport->drainBulkStream(), 0u);
    auto stats = bus->stats(device);
    // The drain's one read is several URBs (libusb splits large bulk transfers).
    EXPECT_GT(stats.discardedUrbs, 1);
    EXPECT_EQ(stats.clearHaltsIn, 1);
    EXPECT_EQ(stats.clearHaltsOut, 1);
    EXPECT_EQ(stats.resets, 0);

    opened.transport->close();
    EXPECT_EQ(bus->stats(device).resets, 1);
    EXPECT_EQ(twin->resetCount(), 1);
    EXPECT_FALSE(twin->interfaceClaimed());
}

// The owner thread's queue of a DeviceMonitor; the test waits on it for the watch's report.
class OwnerQueue {
  public:
    DeviceMonitor::Dispatcher dispatcher() {
        return [this](std::function<void()> task) {
            std::lock_guard lock(mutex_);
            tasks_.push_back(std::move(task));
        };
    }
    // Runs what was posted until `done` holds, for at most five seconds.
    bool runUntil(const std::function<bool()>& done) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::deque<std::function<void()>> tasks;
            {
                std::lock_guard lock(mutex_);
                tasks.swap(tasks_);
            }
            for (auto& task : tasks) {
                task();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

  private:
    std::mutex mutex_;
    std::deque<std::function<void()>> tasks_;
};

TEST_F(EmulatedUsbTest, HotplugReachesTheMonitorByCallbackAndByRelisting) {
    for (UsbWatchMode mode : {UsbWatchMode::automatic, UsbWatchMode::relisting}) {
        SCOPED_TRACE(mode == UsbWatchMode::automatic ? "hotplug callbacks" : "re-listing");
        if (mode == UsbWatchMode::automatic) {
            ASSERT_NE(libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG), 0);
        }
        VirtualScannerOptions first;
        first.serialNumber = "FIRST";
        int present = bus->attach(makeTwin(first));

        OwnerQueue queue;
        DeviceMonitor monitor({makeUsbDeviceWatch(mode)}, queue.dispatcher());
        monitor.start();
        ASSERT_EQ(monitor.scanners().size(), 1u);
        EXPECT_EQ(monitor.scanners()[0].serial, "FIRST");

        VirtualScannerOptions second;
        second.serialNumber = "SECOND";
        int arriving = bus->attach(makeTwin(second));
        ASSERT_TRUE(queue.runUntil([&] { return monitor.scanners().size() == 2; }));
        EXPECT_EQ(monitor.scanners()[1].serial, "SECOND");

        bus->unplug(present);
        ASSERT_TRUE(queue.runUntil([&] { return monitor.scanners().size() == 1; }));
        EXPECT_EQ(monitor.scanners()[0].serial, "SECOND");
        monitor.stop();
        bus->unplug(arriving);
    }
}

}  // namespace
}  // namespace lumivex
