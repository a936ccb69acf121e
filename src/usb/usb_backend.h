// UsbBackend: the handful of libusb calls the scanner transport and the device listing
// need, behind an interface, so that the opening algorithm, the transfers and the clean-up
// can be exercised against a fake device list. The real implementation is a thin wrapper
// over libusb-1.0 (libusb_backend.cpp).
//
// Every call returns libusb's own result codes: 0 (or a byte count) on success, a negative
// LIBUSB_ERROR_* value on failure. Turning codes into user messages is the caller's job,
// because only the caller knows which step failed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "usb/usb_transport.h"

namespace lumivex {

// What the device descriptor and the bus tell about an attached device before it is opened.
struct UsbDeviceDescriptor {
    uint16_t vendorID = 0;
    uint16_t productID = 0;
    uint8_t busNumber = 0;
    uint8_t address = 0;
    uint8_t productStringIndex = 0;    // iProduct; 0 when the device has no product string
    uint8_t serialStringIndex = 0;     // iSerialNumber; 0 when the device has no serial number
    std::vector<uint8_t> portNumbers;  // the ports from the root hub to the device
};

// One endpoint of an interface's first alternate setting.
struct UsbEndpoint {
    uint8_t address = 0;
    uint8_t attributes = 0;  // bmAttributes; the low two bits are the transfer type
};

// An opened device. Destroying the object closes it (libusb_close); it must not be destroyed
// while an interface is still meant to be held, so callers release interfaces first.
class UsbDeviceHandle {
  public:
    virtual ~UsbDeviceHandle() = default;

    // Reads string descriptor `index` in the device's first language, as ASCII.
    virtual int stringDescriptor(uint8_t index, std::string& text) = 0;
    // The active configuration value; 0 when the device is not configured.
    virtual int configuration(int& value) = 0;
    virtual int setConfiguration(int value) = 0;
    virtual int setAutoDetachKernelDriver(bool enable) = 0;
    virtual int claimInterface(int number) = 0;
    virtual int releaseInterface(int number) = 0;
    // The endpoints of interface `number` in the active configuration.
    virtual int interfaceEndpoints(int number, std::vector<UsbEndpoint>& endpoints) = 0;
    // One request on the default control pipe; returns the bytes transferred or an error.
    virtual int controlTransfer(const ControlSetup& setup, uint8_t* data, uint16_t length,
                                unsigned timeoutMs) = 0;
    // One synchronous bulk transfer. `transferred` holds the bytes moved even when the
    // result is an error (a timeout can end a transfer that already carried data).
    virtual int bulkTransfer(uint8_t endpoint, uint8_t* data, int length, int& transferred,
                             unsigned timeoutMs) = 0;
    virtual int clearHalt(uint8_t endpoint) = 0;
    virtual int resetDevice() = 0;
};

// A snapshot of the attached devices in the order the bus returns them. It holds a
// reference on every listed device; destroying it drops them (an opened handle keeps its
// own reference, so the list may go as soon as the wanted device is open).
class UsbDeviceList {
  public:
    virtual ~UsbDeviceList() = default;
    virtual std::size_t size() const = 0;
    virtual int descriptor(std::size_t index, UsbDeviceDescriptor& descriptor) = 0;
    virtual int open(std::size_t index, std::unique_ptr<UsbDeviceHandle>& handle) = 0;
};

class UsbBackend {
  public:
    virtual ~UsbBackend() = default;
    virtual int listDevices(std::unique_ptr<UsbDeviceList>& list) = 0;
};

// A backend on its own libusb context. A failed libusb_init shows as a failing device
// enumeration, not as an exception, so "no scanner" stays the single outcome for the user.
std::shared_ptr<UsbBackend> makeLibusbBackend();

// libusb's English description of a result code, used in every message of the transport.
std::string usbErrorText(int code);

}  // namespace lumivex
