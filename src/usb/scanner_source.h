// ScannerSource: the one seam that decides where scanners come from. The hardware source
// lists and opens Plustek devices through libusb and pairs them with the system clock; the
// virtual scanner's source lists and opens its twin and pairs it with a virtual clock. A
// scan job asks a source for a transport and the clock the driver must use with it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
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
    // Unique among the attached devices for as long as this one stays attached (see
    // usbScannerID); a list of scanners tells its entries apart by it.
    uint64_t id = 0;
    bool operator==(const ScannerListing&) const = default;
};

// The device monitor's name for an attached scanner: the same record as a listing.
using USBScanner = ScannerListing;

// The id of a USB device: the bus number, the device address and the port path from the
// root hub packed into 64 bits (bus in bits 56-63, address in 48-55, the first six ports
// one byte each below). Linux hands out an address only once per bus while the device
// holds it, so bus and address alone already make the id unique while the device is
// attached; the port path keeps a device replugged into another socket from looking like
// the one that left. Bus 0 does not exist on Linux, so ids with a zero bus byte are free
// for devices that are not on a bus (the virtual scanner).
uint64_t usbScannerID(uint8_t busNumber, uint8_t address, std::span<const uint8_t> portNumbers);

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
