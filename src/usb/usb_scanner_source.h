// UsbScannerSource: the ScannerSource of real hardware. It lists the attached Plustek
// devices through libusb without claiming anything, and opens the supported scanner as a
// USBHostTransport paired with the system clock.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "base/driver_clock.h"
#include "usb/scanner_source.h"
#include "usb/usb_backend.h"

namespace lumivex {

// The listing of device `index` when it is of vendor 0x07B3, names and serial read from
// its string descriptors without claiming it; nothing for any other device.
std::optional<ScannerListing> describePlustekDevice(UsbDeviceList& devices, std::size_t index);

class UsbScannerSource final : public ScannerSource {
  public:
    // Lists and opens through libusb.
    UsbScannerSource();
    // Lists and opens through `backend`, pacing waits and pairing transports with `clock`.
    UsbScannerSource(std::shared_ptr<UsbBackend> backend, std::shared_ptr<DriverClock> clock);

    // Every attached device of vendor 0x07B3 in the order the bus returns them, supported or
    // not. A device whose strings cannot be read is listed with empty strings. A failing
    // enumeration lists nothing.
    std::vector<ScannerListing> list() override;
    OpenedScanner open() override;

  private:
    std::shared_ptr<UsbBackend> backend_;
    std::shared_ptr<DriverClock> clock_;
};

}  // namespace lumivex
