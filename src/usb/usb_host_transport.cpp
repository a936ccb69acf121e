#include "usb/usb_host_transport.h"

#include <libusb.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <utility>

#include "base/log.h"
#include "base/scanner_error.h"
#include "usb/model_names.h"
#include "usb/scanner_source.h"

namespace lumivex {
namespace {

constexpr const char* kQuitOtherAppsAdvice =
    ". Quit VueScan or any other scanning app and try again.";

// On Linux a device node belongs to root unless a udev rule hands it to the logged-in
// user; without one, opening fails with ACCESS, which no other program can be blamed for.
ScannerError accessDenied(int code) {
    return ScannerError::usb(
        "Lumivex may not use the scanner's USB device (" + usbErrorText(code) +
        "). Install the udev rule 60-lumivex.rules that comes with Lumivex (see the README), "
        "or add your user to the group that owns the scanner's device node, then unplug the "
        "scanner and plug it in again.");
}

// Unplugged or switched off between the listing and the open: nobody else holds the
// device, so telling the user to quit other apps would send them the wrong way.
ScannerError deviceGone() {
    return ScannerError::notFound(
        "No Plustek scanner found. Connect the scanner with USB and switch it on.");
}

// libusb takes whole milliseconds, and 0 means "wait forever"; a request for a tiny or
// nonsensical timeout must still time out, so it becomes 1 ms rather than 0.
unsigned timeoutMilliseconds(double seconds) {
    if (!(seconds > 0)) {
        return 1;
    }
    double ms = std::round(seconds * 1000.0);
    if (ms >= static_cast<double>(UINT_MAX)) {
        return UINT_MAX;
    }
    return std::max(1u, static_cast<unsigned>(ms));
}

bool hasBulkEndpoint(const std::vector<UsbEndpoint>& endpoints, uint8_t address) {
    return std::any_of(endpoints.begin(), endpoints.end(), [address](const UsbEndpoint& e) {
        return e.address == address &&
               (e.attributes & LIBUSB_TRANSFER_TYPE_MASK) == LIBUSB_TRANSFER_TYPE_BULK;
    });
}

// Says which of the two bulk endpoints interface 0 lacks; empty when both are there.
std::string missingEndpoints(UsbDeviceHandle& device) {
    std::vector<UsbEndpoint> endpoints;
    int result = device.interfaceEndpoints(USBHostTransport::kInterfaceNumber, endpoints);
    if (result < 0) {
        return usbErrorText(result);
    }
    bool hasIn = hasBulkEndpoint(endpoints, USBHostTransport::kBulkInEndpoint);
    bool hasOut = hasBulkEndpoint(endpoints, USBHostTransport::kBulkOutEndpoint);
    if (hasIn && hasOut) {
        return {};
    }
    if (!hasIn && !hasOut) {
        return "interface 0 has neither bulk-in endpoint 0x81 nor bulk-out endpoint 0x02";
    }
    return hasIn ? "interface 0 has no bulk-out endpoint 0x02"
                 : "interface 0 has no bulk-in endpoint 0x81";
}

// Clean-up paths report a failed libusb call but must never throw, not even from a log hook.
void warnQuietly(const char* what, int code) noexcept {
    try {
        logWarning(what, usbErrorText(code));
    } catch (...) {
    }
}

}  // namespace

USBHostTransport::USBHostTransport() {
    SystemClock clock;
    open(*makeLibusbBackend(), clock);
}

USBHostTransport::USBHostTransport(const std::shared_ptr<UsbBackend>& backend, DriverClock& clock) {
    open(*backend, clock);
}

USBHostTransport::~USBHostTransport() {
    close();
}

void USBHostTransport::open(UsbBackend& backend, DriverClock& clock) {
    needsReset_ = false;
    closed_ = false;

    std::unique_ptr<UsbDeviceHandle> device;
    uint8_t serialIndex = 0;
    {
        // The list holds a reference on every attached device; it goes at the end of this
        // block, on success and on every throw, once the chosen device has its own handle.
        std::unique_ptr<UsbDeviceList> list;
        if (backend.listDevices(list) < 0 || !list) {
            throw ScannerError::notFound("No Plustek scanner found.");
        }

        std::optional<std::size_t> chosen;
        std::optional<uint16_t> unsupportedProductID;
        for (std::size_t i = 0; i < list->size(); ++i) {
            UsbDeviceDescriptor descriptor;
            if (list->descriptor(i, descriptor) < 0 || descriptor.vendorID != kPlustekVendorID) {
                continue;
            }
            if (isSupportedProductID(descriptor.productID)) {
                // A second supported scanner is left alone: one job drives one scanner.
                if (!chosen) {
                    chosen = i;
                    productID_ = descriptor.productID;
                    serialIndex = descriptor.serialStringIndex;
                }
            } else {
                unsupportedProductID = descriptor.productID;
            }
        }

        if (!chosen) {
            if (unsupportedProductID) {
                throw ScannerError::notFound(
                    formatText("This Plustek scanner (USB ID 07b3:%04x) is not supported. Only the "
                               "OpticFilm 8100 (V2, 07b3:1824) is.",
                               static_cast<unsigned>(*unsupportedProductID)));
            }
            throw ScannerError::notFound(
                "No Plustek scanner found. Connect the scanner with USB and switch it on.");
        }

        int result = list->open(*chosen, device);
        if (result == LIBUSB_ERROR_ACCESS) {
            throw accessDenied(result);
        }
        if (result == LIBUSB_ERROR_NO_DEVICE) {
            throw deviceGone();
        }
        if (result < 0 || !device) {
            throw ScannerError::usb("The scanner is in use by another app (" +
                                    usbErrorText(result < 0 ? result : LIBUSB_ERROR_OTHER) + ")" +
                                    kQuitOtherAppsAdvice);
        }
    }

    // libusb reads strings from the device itself, so the serial number needs the open
    // handle. A unit whose serial cannot be read is treated like one without a serial.
    if (serialIndex != 0) {
        std::string serial;
        if (device->stringDescriptor(serialIndex, serial) >= 0) {
            serialNumber_ = std::move(serial);
        }
    }

    // Configuration 1 is selected only on an unconfigured device: setting the configuration
    // of a configured device resets its interfaces under any other user. libusb has no error
    // object of its own to hand on, so a failure here reaches the user as libusb's text
    // alone, unadorned, as close as this platform comes to passing the system error through.
    int configuration = 0;
    int result = device->configuration(configuration);
    if (result >= 0 && configuration == 0) {
        result = device->setConfiguration(kConfigurationValue);
    }
    if (result < 0) {
        throw ScannerError::usb(usbErrorText(result));
    }

    // A kernel driver bound to the interface (none is expected for this scanner, but a
    // generic one could bind) is detached for as long as the interface is claimed. Where
    // the system has no such drivers libusb answers NOT_SUPPORTED, which changes nothing.
    device->setAutoDetachKernelDriver(true);

    // NOT_FOUND means interface 0 does not exist yet, which happens for a moment after the
    // configuration was set. Every other failure (BUSY: another program holds it; ACCESS:
    // no permission; NO_DEVICE: unplugged) will not go away by waiting.
    for (int attempt = 1;; ++attempt) {
        result = device->claimInterface(kInterfaceNumber);
        if (result >= 0) {
            break;
        }
        if (result == LIBUSB_ERROR_ACCESS) {
            throw accessDenied(result);
        }
        if (result == LIBUSB_ERROR_NO_DEVICE) {
            throw deviceGone();
        }
        if (result != LIBUSB_ERROR_NOT_FOUND) {
            throw ScannerError::usb("Could not claim the scanner's USB interface (" +
                                    usbErrorText(result) + ")" + kQuitOtherAppsAdvice);
        }
        if (attempt == kInterfaceClaimAttempts) {
            throw ScannerError::usb("The scanner's USB interface did not appear.");
        }
        clock.sleep(kInterfaceClaimRetrySeconds);
    }

    std::string missing = missingEndpoints(*device);
    if (!missing.empty()) {
        device->releaseInterface(kInterfaceNumber);
        throw ScannerError::usb("The scanner's bulk endpoints are missing: " + missing);
    }

    device_ = std::move(device);
}

std::vector<uint8_t> USBHostTransport::controlTransfer(const ControlSetup& setup,
                                                       std::span<const uint8_t> outData,
                                                       std::size_t inLength) {
    auto fail = [&setup](int code) {
        return ScannerError::usb(formatText(
            "USB control transfer failed (type=0x%02x req=0x%02x val=0x%04x idx=0x%04x): %s",
            static_cast<unsigned>(setup.requestType), static_cast<unsigned>(setup.request),
            static_cast<unsigned>(setup.value), static_cast<unsigned>(setup.index),
            usbErrorText(code).c_str()));
    };
    if (!device_) {
        throw fail(LIBUSB_ERROR_NO_DEVICE);
    }

    std::vector<uint8_t> buffer;
    if (setup.isIn()) {
        buffer.resize(inLength);
    } else {
        buffer.assign(outData.begin(), outData.end());
    }
    // The setup packet's length field is 16 bits wide.
    if (buffer.size() > 0xFFFF) {
        throw fail(LIBUSB_ERROR_INVALID_PARAM);
    }

    int result =
        device_->controlTransfer(setup, buffer.data(), static_cast<uint16_t>(buffer.size()),
                                 timeoutMilliseconds(kTransferTimeoutSeconds));
    if (result < 0) {
        throw fail(result);
    }
    if (!setup.isIn()) {
        return {};
    }
    buffer.resize(std::min(static_cast<std::size_t>(result), buffer.size()));
    return buffer;
}

std::size_t USBHostTransport::bulkRead(std::span<uint8_t> buffer, double timeoutSeconds) {
    auto fail = [&buffer](int code) {
        return ScannerError::usb(
            concatText("USB bulk read of ", buffer.size(), " bytes failed: ", usbErrorText(code)));
    };
    if (!device_) {
        throw fail(LIBUSB_ERROR_NO_DEVICE);
    }
    if (buffer.size() > static_cast<std::size_t>(INT_MAX)) {
        throw fail(LIBUSB_ERROR_INVALID_PARAM);
    }

    int transferred = 0;
    int result =
        device_->bulkTransfer(kBulkInEndpoint, buffer.data(), static_cast<int>(buffer.size()),
                              transferred, timeoutMilliseconds(timeoutSeconds));
    // libusb ends a read at its timeout with whatever had arrived and reports TIMEOUT
    // together with that count. Those bytes were taken off the pipe and exist nowhere
    // else, so they are returned; a timeout before any byte is the empty read the callers
    // already know how to report.
    if (result >= 0 || result == LIBUSB_ERROR_TIMEOUT) {
        return std::clamp<std::size_t>(static_cast<std::size_t>(std::max(transferred, 0)), 0,
                                       buffer.size());
    }
    throw fail(result);
}

std::size_t USBHostTransport::bulkWrite(std::span<const uint8_t> data) {
    auto fail = [&data](int code) {
        return ScannerError::usb(
            concatText("USB bulk write of ", data.size(), " bytes failed: ", usbErrorText(code)));
    };
    if (!device_) {
        throw fail(LIBUSB_ERROR_NO_DEVICE);
    }
    if (data.size() > static_cast<std::size_t>(INT_MAX)) {
        throw fail(LIBUSB_ERROR_INVALID_PARAM);
    }

    int transferred = 0;
    // libusb takes one non-const buffer pointer for both directions; an OUT transfer only
    // reads from it.
    int result = device_->bulkTransfer(kBulkOutEndpoint, const_cast<uint8_t*>(data.data()),
                                       static_cast<int>(data.size()), transferred,
                                       timeoutMilliseconds(kTransferTimeoutSeconds));
    std::size_t sent = std::min(static_cast<std::size_t>(std::max(transferred, 0)), data.size());
    // A write cut off by the timeout after part of the block went out reports that part, so
    // the caller continues after it instead of sending those bytes twice. A write that sent
    // nothing in five seconds is a failure, not an empty success.
    if (result >= 0 || (result == LIBUSB_ERROR_TIMEOUT && sent > 0)) {
        return sent;
    }
    throw fail(result);
}

std::size_t USBHostTransport::drainBulkStream() {
    std::size_t total = 0;
    try {
        std::vector<uint8_t> scratch(kDrainReadBytes);
        while (total < kDrainLimitBytes) {
            std::size_t request = std::min(kDrainLimitBytes - total, kDrainReadBytes);
            std::size_t received = 0;
            try {
                received = bulkRead(std::span(scratch.data(), request), kDrainReadTimeoutSeconds);
            } catch (const ScannerError&) {
                break;
            }
            if (received == 0) {
                break;
            }
            total += received;
        }
    } catch (...) {
        // Only the scratch allocation can get here; what was drained so far still counts.
    }

    if (device_) {
        for (uint8_t endpoint : {kBulkInEndpoint, kBulkOutEndpoint}) {
            int result = device_->clearHalt(endpoint);
            if (result < 0) {
                warnQuietly(endpoint == kBulkInEndpoint
                                ? "USB clear halt on endpoint 0x81 failed: "
                                : "USB clear halt on endpoint 0x02 failed: ",
                            result);
            }
        }
    }
    needsReset_ = true;
    return total;
}

void USBHostTransport::close() noexcept {
    if (closed_) {
        return;
    }
    closed_ = true;
    if (!device_) {
        return;
    }

    bool handleValid = true;
    if (needsReset_) {
        int result = device_->resetDevice();
        // NOT_FOUND: the device came back from the reset as a new device, so this handle
        // and its claimed interface are gone and only the handle itself is left to close.
        if (result == LIBUSB_ERROR_NOT_FOUND) {
            handleValid = false;
        } else if (result < 0) {
            warnQuietly("USB device reset failed: ", result);
        }
    }
    if (handleValid) {
        int result = device_->releaseInterface(kInterfaceNumber);
        if (result < 0 && result != LIBUSB_ERROR_NO_DEVICE) {
            warnQuietly("USB interface release failed: ", result);
        }
    }
    device_.reset();
}

}  // namespace lumivex
