/*
 * Turns repeated device listings into arrival and departure events by comparing ids with the
 * previous listing. The first listing is the baseline handed back to the caller; later ones are
 * compared on a background thread, which also runs the callbacks. The mutex covers the stop flag,
 * not known_, which is filled before that thread starts.
 */
#include "usb/polling_device_watch.h"

#include <algorithm>
#include <utility>

#include "base/log.h"

namespace lumivex {

PollingDeviceWatch::PollingDeviceWatch(Lister list, std::chrono::milliseconds interval)
    : list_(std::move(list)), interval_(interval) {}

PollingDeviceWatch::~PollingDeviceWatch() {
    stop();
}

std::vector<USBScanner> PollingDeviceWatch::start(DeviceEvents events) {
    if (thread_.joinable()) {
        return {};
    }
    std::vector<USBScanner> attached = list_();
    for (const auto& scanner : attached) {
        known_.push_back(scanner.id);
    }
    stopping_ = false;
    thread_ = std::thread([this, events = std::move(events)] { run(events); });
    return attached;
}

void PollingDeviceWatch::stop() noexcept {
    {
        // Setting the flag under the mutex keeps the wake-up from falling between the thread's
        // check and its sleep.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void PollingDeviceWatch::run(DeviceEvents events) {
    std::unique_lock lock(mutex_);
    while (!wake_.wait_for(lock, interval_, [this] { return stopping_; })) {
        // Unlocked here so that stop() can set the flag during a slow listing; its join() still
        // waits for the round to end.
        lock.unlock();
        try {
            compare(list_(), events);
        } catch (const std::exception& error) {
            logWarning("Listing the USB devices failed: ", error.what());
        }
        lock.lock();
    }
}

void PollingDeviceWatch::compare(const std::vector<USBScanner>& listed,
                                 const DeviceEvents& events) {
    auto isListed = [&listed](uint64_t id) {
        return std::any_of(listed.begin(), listed.end(),
                           [id](const USBScanner& s) { return s.id == id; });
    };
    // With 1 and 2 known and 2 and 3 listed, 1 is reported as left, then 3 as arrived.
    for (uint64_t id : known_) {
        if (!isListed(id)) {
            events.left(id);
        }
    }
    for (const auto& scanner : listed) {
        if (std::find(known_.begin(), known_.end(), scanner.id) == known_.end()) {
            events.arrived(scanner);
        }
    }
    known_.clear();
    for (const auto& scanner : listed) {
        known_.push_back(scanner.id);
    }
}

}  // namespace lumivex
