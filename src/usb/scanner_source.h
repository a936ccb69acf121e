// ScannerSource: the one seam that decides where scanners come from. The hardware source
// lists and opens Plustek devices through libusb and pairs them with the system clock; the
// virtual scanner's source lists and opens its twin and pairs it with a virtual clock. A
// scan job asks a source for a transport and the clock the driver must use with it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/driver_clock.h"
#include "usb/usb_transport.h"

namespace lumivex {

inline constexpr uint16_t kPlustekVendorID = 0x07B3;
inline constexpr uint16_t kOpticFilm8100V2ProductID = 0x1824;

// One attached scanner as a list shows it; opening is a separate step.
struct ScannerListing {
    uint16_t vendorID = kPlustekVendorID;
    uint16_t productID = 0;
    std::string name;      // product name string, empty when absent
    std::string serial;    // serial number string, empty when absent
    std::string location;  // e.g. "usb:001:004" or "virtual"
    bool operator==(const ScannerListing&) const = default;
};

// An opened scanner: the transport with its interface claimed, the clock every driver wait
// must use with it, and the device's serial number (absent when it has none).
struct OpenedScanner {
    std::unique_ptr<USBTransport> transport;
    std::shared_ptr<DriverClock> clock;
    std::optional<std::string> serialNumber;
};

class ScannerSource {
  public:
    virtual ~ScannerSource() = default;
    virtual std::vector<ScannerListing> list() = 0;
    // Opens the supported scanner or throws ScannerError (notFound, usb).
    virtual OpenedScanner open() = 0;
};

}  // namespace lumivex
