// DeviceMonitor over virtual scanners: the list rules (first-seen order, one entry per
// device, removal of exactly the device that left, idempotent start, attached devices at
// once), the names a list shows, and the hand-over of changes to the owner thread.
#include "usb/device_monitor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "virtual/virtual_device_watch.h"

namespace lumivex {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// The owner thread's queue: the dispatcher posts from any thread, the test drains it on
// the test thread, which owns the monitor.
class OwnerQueue {
  public:
    DeviceMonitor::Dispatcher dispatcher() {
        return [this](std::function<void()> task) {
            std::lock_guard lock(mutex_);
            tasks_.push_back(std::move(task));
        };
    }
    std::size_t drain() {
        std::size_t ran = 0;
        for (;;) {
            std::function<void()> task;
            {
                std::lock_guard lock(mutex_);
                if (tasks_.empty()) {
                    return ran;
                }
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
            task();
            ++ran;
        }
    }

  private:
    std::mutex mutex_;
    std::deque<std::function<void()>> tasks_;
};

// Counts the starts it passes on, to show that a second monitor start starts nothing.
class CountingWatch final : public DeviceWatch {
  public:
    explicit CountingWatch(std::shared_ptr<VirtualDeviceWatch> inner) : inner_(std::move(inner)) {}
    std::vector<USBScanner> start(DeviceEvents events) override {
        ++starts;
        return inner_->start(std::move(events));
    }
    void stop() noexcept override { inner_->stop(); }
    int starts = 0;

  private:
    std::shared_ptr<VirtualDeviceWatch> inner_;
};

class MonitorTest : public ::testing::Test {
  protected:
    MonitorTest()
        : devices(std::make_shared<VirtualDeviceWatch>()),
          watch(std::make_shared<CountingWatch>(devices)),
          monitor({watch}, queue.dispatcher()) {
        monitor.onChange([this] {
            ++changes;
            changeThreads.push_back(std::this_thread::get_id());
        });
    }

    std::vector<std::string> serials() const {
        std::vector<std::string> out;
        for (const auto& scanner : monitor.scanners()) {
            out.push_back(scanner.serial);
        }
        return out;
    }

    OwnerQueue queue;
    std::shared_ptr<VirtualDeviceWatch> devices;
    std::shared_ptr<CountingWatch> watch;
    DeviceMonitor monitor;
    int changes = 0;
    std::vector<std::thread::id> changeThreads;
};

TEST_F(MonitorTest, ListsAttachedDevicesAtStartAndStartsOnce) {
    devices->attachScanner("A");
    devices->attach(0x1825, "", "B");
    monitor.start();
    // Listed before anything was drained: the start listing needs no dispatch.
    EXPECT_THAT(serials(), ElementsAre("A", "B"));
    EXPECT_EQ(changes, 2);

    monitor.start();
    queue.drain();
    EXPECT_EQ(watch->starts, 1);
    EXPECT_THAT(serials(), ElementsAre("A", "B"));
    EXPECT_EQ(changes, 2);
}

TEST_F(MonitorTest, LateArrivalsAppendInFirstSeenOrderOnceEach) {
    monitor.start();
    EXPECT_TRUE(monitor.scanners().empty());

    uint64_t first = devices->attachScanner("A");
    devices->attachScanner("B");
    // A hotplug notification changes nothing until the owner thread runs it.
    EXPECT_TRUE(monitor.scanners().empty());
    queue.drain();
    EXPECT_THAT(serials(), ElementsAre("A", "B"));

    // A second arrival of a listed device (a repeated notification) adds nothing.
    devices->repeatArrival(first);
    queue.drain();
    EXPECT_THAT(serials(), ElementsAre("A", "B"));
    EXPECT_EQ(changes, 2);
}

// Unplugging one device removes that device alone and keeps the others in their order,
// wherever it stood in the list; a departure of a device never listed changes nothing.
TEST_F(MonitorTest, UnplugRemovesOnlyThatDevice) {
    const std::vector<std::string> names{"A", "B", "C"};
    for (std::size_t unplugged = 0; unplugged < names.size(); ++unplugged) {
        SCOPED_TRACE("unplugging " + names[unplugged]);
        OwnerQueue ownQueue;
        auto ownDevices = std::make_shared<VirtualDeviceWatch>();
        DeviceMonitor own({ownDevices}, ownQueue.dispatcher());
        std::vector<uint64_t> ids;
        ids.push_back(ownDevices->attachScanner("A"));
        own.start();
        ids.push_back(ownDevices->attachScanner("B"));
        ids.push_back(ownDevices->attachScanner("C"));
        ownQueue.drain();

        ownDevices->detach(ids[unplugged]);
        ownDevices->detach(0xDEAD);
        ownQueue.drain();
        std::vector<std::string> expected = names;
        expected.erase(expected.begin() + static_cast<std::ptrdiff_t>(unplugged));
        std::vector<std::string> left;
        for (const auto& scanner : own.scanners()) {
            left.push_back(scanner.serial);
        }
        EXPECT_THAT(left, ElementsAreArray(expected));
    }
}

TEST_F(MonitorTest, AReattachedDeviceGetsAFreshIdAndGoesLast) {
    uint64_t a = devices->attachScanner("A");
    devices->attachScanner("B");
    monitor.start();
    devices->detach(a);
    uint64_t again = devices->attachScanner("A");
    queue.drain();
    EXPECT_NE(again, a);
    EXPECT_THAT(serials(), ElementsAre("B", "A"));
}

TEST_F(MonitorTest, NamesFollowTheModelTableBeforeTheProductString) {
    struct Case {
        uint16_t productID;
        const char* productString;
        const char* shown;
    };
    const std::vector<Case> cases{
        {0x1824, "OpticFilm 8100", "OpticFilm 8100"},
        {0x1824, "USB Film Scanner", "OpticFilm 8100"},
        {0x1824, "", "OpticFilm 8100"},
        {0x1825, "", "OpticFilm 8200i SE"},
        {0x1830, "", "Plustek Scanner"},
        {0x1830, "OpticFilm 8200i Ai", "OpticFilm 8200i Ai"},
    };
    monitor.start();
    for (const auto& c : cases) {
        devices->attach(c.productID, c.productString, "");
    }
    devices->attachScanner("VX");
    queue.drain();
    ASSERT_EQ(monitor.scanners().size(), cases.size() + 1);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(displayName(monitor.scanners()[i]), cases[i].shown) << cases[i].productString;
        EXPECT_EQ(monitor.scanners()[i].name, cases[i].productString);
    }
    EXPECT_EQ(displayName(monitor.scanners().back()), "OpticFilm 8100");
}

TEST_F(MonitorTest, ChangesFromAnotherThreadApplyOnlyOnTheOwnerThread) {
    monitor.start();
    uint64_t id = 0;
    std::thread hotplug([&] {
        id = devices->attachScanner("A");
        devices->attachScanner("B");
        devices->detach(id);
    });
    hotplug.join();
    EXPECT_TRUE(monitor.scanners().empty());
    EXPECT_EQ(changes, 0);

    EXPECT_EQ(queue.drain(), 3u);
    EXPECT_THAT(serials(), ElementsAre("B"));
    ASSERT_EQ(changeThreads.size(), 3u);
    for (auto thread : changeThreads) {
        EXPECT_EQ(thread, std::this_thread::get_id());
    }
}

TEST_F(MonitorTest, ChangesDispatchedAfterTheMonitorIsGoneDoNothing) {
    OwnerQueue lateQueue;
    auto lateDevices = std::make_shared<VirtualDeviceWatch>();
    {
        DeviceMonitor gone({lateDevices}, lateQueue.dispatcher());
        gone.start();
        lateDevices->attachScanner("A");
    }
    lateDevices->attachScanner("B");
    EXPECT_EQ(lateQueue.drain(), 1u);  // the closure posted before the monitor went runs, idle
}

}  // namespace
}  // namespace lumivex
