#include "usb/usb_scanner_source.h"

#include <algorithm>
#include <utility>

#include "base/log.h"
#include "usb/usb_host_transport.h"

namespace lumivex {
namespace {

// The one system clock every hardware job shares; it has no state, so sharing is free.
std::shared_ptr<DriverClock> sharedSystemClock() {
    static const std::shared_ptr<DriverClock> clock = std::make_shared<SystemClock>();
    return clock;
}

std::string readString(UsbDeviceHandle* device, uint8_t index) {
    std::string text;
    if (device == nullptr || index == 0 || device->stringDescriptor(index, text) < 0) {
        return {};
    }
    return text;
}

}  // namespace

uint64_t usbScannerID(uint8_t busNumber, uint8_t address, std::span<const uint8_t> portNumbers) {
    uint64_t id = (uint64_t{busNumber} << 56) | (uint64_t{address} << 48);
    // A seventh tier is folded into the sixth byte; bus and address keep the id unique.
    for (std::size_t i = 0; i < portNumbers.size(); ++i) {
        int shift = 40 - 8 * static_cast<int>(std::min<std::size_t>(i, 5));
        id ^= uint64_t{portNumbers[i]} << shift;
    }
    return id;
}

std::optional<ScannerListing> describePlustekDevice(UsbDeviceList& devices, std::size_t index) {
    UsbDeviceDescriptor descriptor;
    if (devices.descriptor(index, descriptor) < 0 || descriptor.vendorID != kPlustekVendorID) {
        return std::nullopt;
    }
    ScannerListing listing;
    listing.vendorID = descriptor.vendorID;
    listing.productID = descriptor.productID;
    listing.location = formatText("usb:%03u:%03u", static_cast<unsigned>(descriptor.busNumber),
                                  static_cast<unsigned>(descriptor.address));
    listing.id = usbScannerID(descriptor.busNumber, descriptor.address, descriptor.portNumbers);
    // Strings live on the device, so reading them means opening it, but opening claims
    // nothing: a scanner busy in another program is still listed, just without names.
    std::unique_ptr<UsbDeviceHandle> device;
    if (devices.open(index, device) >= 0) {
        listing.name = readString(device.get(), descriptor.productStringIndex);
        listing.serial = readString(device.get(), descriptor.serialStringIndex);
    }
    return listing;
}

UsbScannerSource::UsbScannerSource() : UsbScannerSource(makeLibusbBackend(), sharedSystemClock()) {}

UsbScannerSource::UsbScannerSource(std::shared_ptr<UsbBackend> backend,
                                   std::shared_ptr<DriverClock> clock)
    : backend_(std::move(backend)), clock_(std::move(clock)) {}

std::vector<ScannerListing> UsbScannerSource::list() {
    std::vector<ScannerListing> scanners;
    std::unique_ptr<UsbDeviceList> devices;
    int result = backend_->listDevices(devices);
    if (result < 0 || !devices) {
        logWarning("USB device enumeration failed: ", usbErrorText(result));
        return scanners;
    }
    for (std::size_t i = 0; i < devices->size(); ++i) {
        if (auto listing = describePlustekDevice(*devices, i)) {
            scanners.push_back(std::move(*listing));
        }
    }
    return scanners;
}

OpenedScanner UsbScannerSource::open() {
    auto transport = std::make_unique<USBHostTransport>(backend_, *clock_);
    auto serial = transport->serialNumber();
    return OpenedScanner{std::move(transport), clock_, std::move(serial)};
}

}  // namespace lumivex
