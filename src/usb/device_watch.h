// DeviceWatch: where DeviceMonitor learns that scanners come and go. The libusb watch
// follows the USB bus (hotplug callbacks, or re-listing where the platform has none); the
// virtual scanner's watch attaches and detaches twins. A monitor can follow several.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "usb/scanner_source.h"

namespace lumivex {

// What a watch reports. Both may be called from any thread, the watch's own included;
// the receiver hands them on to the thread that owns its list.
struct DeviceEvents {
    std::function<void(const USBScanner&)> arrived;
    std::function<void(uint64_t id)> left;
};

class DeviceWatch {
  public:
    virtual ~DeviceWatch() = default;
    // Starts following devices and returns those attached now, in the order the bus lists
    // them. Later changes go to `events`; a device attached while the watch starts may be
    // both returned and reported, so receivers ignore an arrival they already list.
    virtual std::vector<USBScanner> start(DeviceEvents events) = 0;
    // Stops reporting: once it returns no new report begins. Idempotent.
    virtual void stop() noexcept = 0;
};

}  // namespace lumivex
