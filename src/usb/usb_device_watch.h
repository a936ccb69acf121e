// The DeviceWatch of the USB bus: devices of vendor 0x07B3, every product id, followed
// through libusb's hotplug callbacks where libusb supports hotplug on this system, else by
// re-listing the bus once a second. Names and serials come from the string descriptors,
// read without claiming the interface, so a scanner another program uses still lists.
#pragma once

#include <memory>

#include "usb/device_watch.h"

namespace lumivex {

enum class UsbWatchMode {
    // Hotplug callbacks when libusb has them, else re-listing.
    automatic,
    // Re-listing even where hotplug works.
    relisting,
};

std::shared_ptr<DeviceWatch> makeUsbDeviceWatch(UsbWatchMode mode = UsbWatchMode::automatic);

}  // namespace lumivex
