// EmulatedUsbBus: an OpticFilm 8100 on an emulated USB bus, so that the libusb code a user
// with the real scanner runs (enumeration, open, claim, control and bulk transfers, drain,
// reset, release, hotplug) runs unchanged in the tests.
//
// The bus is a umockdev testbed in this process: the device appears in an emulated sysfs
// with the scanner's descriptors and under /dev/bus/usb, and the usbdevfs ioctls libusb
// sends to its node are answered here, from the virtual scanner's device model. URBs are
// submitted, reaped and discarded as the kernel would handle them: a read the model has no
// data for stays pending until libusb gives up on it and discards it.
//
// The process must run under `umockdev-wrapper` (which preloads the interception), and the
// bus must exist before the first libusb_init and outlive the last libusb_exit.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "virtual/virtual_scanner.h"

namespace lumivex::emulation {

struct EmulatedDeviceOptions {
    uint16_t productID = 0x1824;
    std::string manufacturer = "Plustek";
    std::string product = "OpticFilm 8100";
    // Empty: taken from the device model's serial number.
    std::string serial;
    // The model's clock is kept at least as far on as the wall clock since the device was
    // plugged in, for a driver in another process that waits on the system clock.
    bool followWallClock = false;
};

// Counts of what the host did to one device at the USB level.
struct EmulatedDeviceStats {
    int claims = 0;
    int resets = 0;
    int clearHaltsIn = 0;   // endpoint 0x81
    int clearHaltsOut = 0;  // endpoint 0x02
    int discardedUrbs = 0;
};

class EmulatedUsbBus {
  public:
    EmulatedUsbBus();
    ~EmulatedUsbBus();
    EmulatedUsbBus(const EmulatedUsbBus&) = delete;
    EmulatedUsbBus& operator=(const EmulatedUsbBus&) = delete;

    // Plugs in a device answered by `model` (which may be null for a device of another
    // product that only answers its descriptors); returns its handle for the calls below.
    int attach(std::shared_ptr<VirtualScanner> model, EmulatedDeviceOptions options = {});
    // Pulls the device out: the "remove" event goes out and the device leaves sysfs. When
    // the device model unplugs itself mid-transfer, the device answers ENODEV from then on
    // and leaves sysfs once the program has released it (umockdev would cut the program's
    // connection to the node if it left earlier).
    void unplug(int device);
    // Makes the device node unreadable to the user (a missing udev rule).
    void denyAccess(int device);
    // The first bulk-in URB after image data began to flow ends with a stall; the endpoint
    // stays halted until the host clears it.
    void stallImagePass(int device);
    EmulatedDeviceStats stats(int device) const;
    bool attached(int device) const;

    // Whether this process runs under umockdev-wrapper.
    static bool available();

    // The testbed and its devices, private to emulated_usb_bus.cpp.
    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

// While alive, file access on this thread is checked as an unprivileged user, so that a
// node made unreadable by denyAccess is unreadable to a test that runs as root too.
class UnprivilegedFileAccess {
  public:
    UnprivilegedFileAccess();
    ~UnprivilegedFileAccess();
    UnprivilegedFileAccess(const UnprivilegedFileAccess&) = delete;
    UnprivilegedFileAccess& operator=(const UnprivilegedFileAccess&) = delete;

  private:
    int previous_ = -1;
};

}  // namespace lumivex::emulation
