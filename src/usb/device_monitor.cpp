#include "usb/device_monitor.h"

#include <algorithm>
#include <utility>

#include "base/log.h"
#include "usb/model_names.h"

namespace lumivex {

struct DeviceMonitor::State {
    Dispatcher dispatcher;
    std::thread::id owner = std::this_thread::get_id();
    bool started = false;
    // True while `start` runs on the owner thread: a watch that reports on the calling
    // thread then (libusb lists attached devices from inside its hotplug registration)
    // is applied at once, so that `start` returns with them listed.
    bool starting = false;
    std::vector<USBScanner> scanners;
    std::vector<std::function<void()>> observers;

    void notify() {
        for (const auto& observer : observers) {
            observer();
        }
    }

    void add(const USBScanner& scanner) {
        bool listed = std::any_of(scanners.begin(), scanners.end(),
                                  [&](const USBScanner& s) { return s.id == scanner.id; });
        if (listed) {
            return;
        }
        scanners.push_back(scanner);
        notify();
    }

    void remove(uint64_t id) {
        auto removed = std::remove_if(scanners.begin(), scanners.end(),
                                      [id](const USBScanner& s) { return s.id == id; });
        if (removed == scanners.end()) {
            return;
        }
        scanners.erase(removed, scanners.end());
        notify();
    }

    bool reportedDuringStart() const { return starting && std::this_thread::get_id() == owner; }
};

DeviceMonitor::DeviceMonitor(std::vector<std::shared_ptr<DeviceWatch>> watches,
                             Dispatcher dispatcher)
    : state_(std::make_shared<State>()), watches_(std::move(watches)) {
    state_->dispatcher = std::move(dispatcher);
}

DeviceMonitor::~DeviceMonitor() {
    stop();
}

void DeviceMonitor::start() {
    if (state_->started) {
        return;
    }
    state_->started = true;
    state_->owner = std::this_thread::get_id();

    // The closures hold the state weakly: one the dispatcher runs after the monitor is
    // gone finds nothing and does nothing.
    std::weak_ptr<State> weak = state_;
    DeviceEvents events;
    events.arrived = [weak](const USBScanner& scanner) {
        auto state = weak.lock();
        if (!state) {
            return;
        }
        if (state->reportedDuringStart()) {
            state->add(scanner);
            return;
        }
        state->dispatcher([weak, scanner] {
            if (auto owner = weak.lock()) {
                owner->add(scanner);
            }
        });
    };
    events.left = [weak](uint64_t id) {
        auto state = weak.lock();
        if (!state) {
            return;
        }
        if (state->reportedDuringStart()) {
            state->remove(id);
            return;
        }
        state->dispatcher([weak, id] {
            if (auto owner = weak.lock()) {
                owner->remove(id);
            }
        });
    };

    state_->starting = true;
    for (const auto& watch : watches_) {
        try {
            for (const USBScanner& scanner : watch->start(events)) {
                state_->add(scanner);
            }
        } catch (const std::exception& error) {
            // A watch that cannot start lists nothing; the others still work.
            logWarning("Device watch could not start: ", error.what());
        }
    }
    state_->starting = false;
}

void DeviceMonitor::stop() noexcept {
    for (const auto& watch : watches_) {
        watch->stop();
    }
}

bool DeviceMonitor::started() const {
    return state_->started;
}

const std::vector<USBScanner>& DeviceMonitor::scanners() const {
    return state_->scanners;
}

void DeviceMonitor::onChange(std::function<void()> callback) {
    state_->observers.push_back(std::move(callback));
}

std::string displayName(const USBScanner& scanner) {
    return modelName(scanner.productID, scanner.name);
}

}  // namespace lumivex
