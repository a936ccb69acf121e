/*
 * Keeps a mutex-guarded list of attached devices beside the receiver's callbacks and turns changes
 * of the list into calls on them. The callbacks are set from start until stop; outside that span a
 * change alters the list silently. Attach, detach and repeatArrival copy the callbacks under the
 * lock and call the copy after releasing it, so a report already under way can still reach the
 * receiver after stop has returned.
 */
#include "virtual/virtual_device_watch.h"

#include <algorithm>
#include <utility>

#include "virtual/virtual_scanner_source.h"

namespace lumivex {

uint64_t VirtualDeviceWatch::attach(uint16_t productID, std::string name, std::string serial) {
    USBScanner scanner;
    scanner.productID = productID;
    scanner.name = std::move(name);
    scanner.serial = std::move(serial);
    scanner.location = VirtualScannerSource::kLocation;
    std::optional<DeviceEvents> events;
    {
        std::lock_guard lock(mutex_);
        // Bus byte 0: no USB device has it (see usbScannerID).
        scanner.id = nextSlot_++;
        attached_.push_back(scanner);
        events = events_;
    }
    // Reported outside the lock: the receiver may call back into the watch.
    if (events) {
        events->arrived(scanner);
    }
    return scanner.id;
}

uint64_t VirtualDeviceWatch::attachScanner(std::string serial) {
    return attach(kOpticFilm8100V2ProductID, VirtualScannerSource::kName, std::move(serial));
}

void VirtualDeviceWatch::detach(uint64_t id) {
    std::optional<DeviceEvents> events;
    {
        std::lock_guard lock(mutex_);
        auto removed = std::remove_if(attached_.begin(), attached_.end(),
                                      [id](const USBScanner& s) { return s.id == id; });
        // Returning before the callbacks are copied means a second detach of the same id reports
        // no second departure.
        if (removed == attached_.end()) {
            return;
        }
        attached_.erase(removed, attached_.end());
        events = events_;
    }
    if (events) {
        events->left(id);
    }
}

void VirtualDeviceWatch::repeatArrival(uint64_t id) {
    std::optional<USBScanner> scanner;
    std::optional<DeviceEvents> events;
    {
        std::lock_guard lock(mutex_);
        for (const auto& s : attached_) {
            if (s.id == id) {
                scanner = s;
            }
        }
        events = events_;
    }
    if (scanner && events) {
        events->arrived(*scanner);
    }
}

std::vector<USBScanner> VirtualDeviceWatch::start(DeviceEvents events) {
    // One lock covers both storing the callbacks and copying the list, so a device attached at the
    // same moment is either in the returned list or reported as an arrival, with no gap between.
    std::lock_guard lock(mutex_);
    events_ = std::move(events);
    return attached_;
}

void VirtualDeviceWatch::stop() noexcept {
    std::lock_guard lock(mutex_);
    events_.reset();
}

}  // namespace lumivex
