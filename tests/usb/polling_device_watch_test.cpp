// PollingDeviceWatch: the re-listing that stands in for hotplug, reporting exactly what
// changed between two listings, from its own thread.
#include "usb/polling_device_watch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "usb/fake_usb_backend.h"
#include "usb/usb_scanner_source.h"

namespace lumivex {
namespace {

using ::testing::ElementsAre;
using testing::FakeUsbBackend;
using testing::plustekDevice;

// Collects the reports as "+address" and "-address"; the test waits for a number of them.
class Reports {
  public:
    DeviceEvents events() {
        return {[this](const USBScanner& s) { add('+', s.id); },
                [this](uint64_t id) { add('-', id); }};
    }
    std::vector<std::string> waitFor(std::size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(5), [&] { return seen_.size() >= count; });
        return seen_;
    }
    std::thread::id lastThread() {
        std::lock_guard lock(mutex_);
        return thread_;
    }

  private:
    // The device address within the id is all these single-bus tests need to tell apart.
    void add(char sign, uint64_t id) {
        std::string report(1, sign);
        report += std::to_string((id >> 48) & 0xFF);
        std::lock_guard lock(mutex_);
        seen_.push_back(report);
        thread_ = std::this_thread::get_id();
        changed_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> seen_;
    std::thread::id thread_;
};

TEST(PollingDeviceWatch, ReportsWhatChangedBetweenListings) {
    auto usb = std::make_shared<FakeUsbBackend>();
    auto clock = std::make_shared<VirtualClock>();
    auto source = std::make_shared<UsbScannerSource>(usb, clock);
    std::mutex busMutex;  // the fake bus is changed here while the watch lists it
    usb->devices = {plustekDevice(0x1824, 4), plustekDevice(0x1825, 5)};
    PollingDeviceWatch watch(
        [&] {
            std::lock_guard lock(busMutex);
            return source->list();
        },
        std::chrono::milliseconds(5));

    Reports reports;
    auto attached = watch.start(reports.events());
    ASSERT_EQ(attached.size(), 2u);
    EXPECT_EQ(attached[0].serial, "SN4");
    EXPECT_EQ(attached[1].productID, 0x1825);

    {
        std::lock_guard lock(busMutex);
        usb->devices = {plustekDevice(0x1825, 5), plustekDevice(0x1824, 9)};
    }
    EXPECT_THAT(reports.waitFor(2), ElementsAre("-4", "+9"));
    EXPECT_NE(reports.lastThread(), std::this_thread::get_id());

    {
        std::lock_guard lock(busMutex);
        usb->devices = {};
    }
    EXPECT_THAT(reports.waitFor(4), ElementsAre("-4", "+9", "-5", "-9"));
    watch.stop();
    watch.stop();
}

}  // namespace
}  // namespace lumivex
