// VirtualDeviceWatch: virtual scanners as devices of their own for DeviceMonitor. Started
// with `--virtual`, the application attaches its twin here, and it lists like an attached
// OpticFilm 8100; tests attach and detach devices of any product id to drive the monitor
// through arrivals and removals, from whichever thread they like.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "usb/device_watch.h"

namespace lumivex {

class VirtualDeviceWatch final : public DeviceWatch {
  public:
    // Attaches a device and returns its id; reported as an arrival once started. Ids are
    // never handed out twice by one watch, and they keep clear of real USB ids.
    uint64_t attach(uint16_t productID, std::string name, std::string serial);
    // An OpticFilm 8100 named as the virtual scanner names itself.
    uint64_t attachScanner(std::string serial);
    // Reports the device's departure; an unknown id does nothing.
    void detach(uint64_t id);
    // Reports an arrival of an attached device again, as a second hotplug notification
    // for the same device would.
    void repeatArrival(uint64_t id);

    std::vector<USBScanner> start(DeviceEvents events) override;
    void stop() noexcept override;

  private:
    std::mutex mutex_;
    std::vector<USBScanner> attached_;
    std::optional<DeviceEvents> events_;
    uint64_t nextSlot_ = 1;
};

}  // namespace lumivex
