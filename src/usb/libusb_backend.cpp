// The libusb-1.0 implementation of UsbBackend: one context per backend, device lists that
// hold their references until destroyed, and handles that keep the context alive.
#include <libusb.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <utility>

#include "usb/libusb_context.h"
#include "usb/usb_backend.h"

namespace lumivex {
namespace {

// An open device. Apart from controlTransfer, which returns a byte count, the methods give
// LIBUSB_SUCCESS or a negative libusb code, passed on unchanged for the caller to judge.
class LibusbDeviceHandle final : public UsbDeviceHandle {
  public:
    LibusbDeviceHandle(std::shared_ptr<LibusbContext> context, libusb_device_handle* handle)
        : context_(std::move(context)), handle_(handle) {}
    // The body runs before the members are destroyed, so the handle is closed while context_ still
    // holds the context, even when this is its last owner.
    ~LibusbDeviceHandle() override { libusb_close(handle_); }
    LibusbDeviceHandle(const LibusbDeviceHandle&) = delete;
    LibusbDeviceHandle& operator=(const LibusbDeviceHandle&) = delete;

    int stringDescriptor(uint8_t index, std::string& text) override {
        // 255 bytes is the largest string a descriptor can carry once converted to ASCII.
        unsigned char buffer[256] = {};
        // Index 0 is how a USB device says it has no such string, and libusb refuses it with an
        // error. On any failure the caller's text is left untouched.
        int result = libusb_get_string_descriptor_ascii(handle_, index, buffer,
                                                        static_cast<int>(sizeof buffer - 1));
        if (result < 0) {
            return result;
        }
        text.assign(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(result));
        return LIBUSB_SUCCESS;
    }

    int configuration(int& value) override { return libusb_get_configuration(handle_, &value); }
    int setConfiguration(int value) override { return libusb_set_configuration(handle_, value); }
    // Takes effect through the next two calls: with it enabled, libusb detaches a kernel driver
    // when an interface is claimed and attaches it again on release. It therefore has to be set
    // before claimInterface. Platforms without this feature return an error.
    int setAutoDetachKernelDriver(bool enable) override {
        return libusb_set_auto_detach_kernel_driver(handle_, enable ? 1 : 0);
    }
    int claimInterface(int number) override { return libusb_claim_interface(handle_, number); }
    int releaseInterface(int number) override { return libusb_release_interface(handle_, number); }

    int interfaceEndpoints(int number, std::vector<UsbEndpoint>& endpoints) override {
        libusb_config_descriptor* config = nullptr;
        int result = libusb_get_active_config_descriptor(libusb_get_device(handle_), &config);
        if (result < 0) {
            return result;
        }
        // Stays the result unless the loop finds the interface.
        result = LIBUSB_ERROR_NOT_FOUND;
        for (int i = 0; i < config->bNumInterfaces; ++i) {
            const libusb_interface& interface = config->interface[i];
            // Interfaces are matched by their declared number, not by their place in the array:
            // number 1 is found even when it is the first entry. Only the first alternate setting
            // is looked at.
            if (interface.num_altsetting < 1 ||
                interface.altsetting[0].bInterfaceNumber != number) {
                continue;
            }
            const libusb_interface_descriptor& setting = interface.altsetting[0];
            // Cleared only once a match is found, so a failed call leaves the caller's vector as
            // it was.
            endpoints.clear();
            for (int e = 0; e < setting.bNumEndpoints; ++e) {
                endpoints.push_back(
                    {setting.endpoint[e].bEndpointAddress, setting.endpoint[e].bmAttributes});
            }
            result = LIBUSB_SUCCESS;
            break;
        }
        // Both the found and the not-found case leave the loop through here, so the descriptor is
        // freed exactly once.
        libusb_free_config_descriptor(config);
        return result;
    }

    // Returns the number of bytes moved, or a negative code. The top bit of requestType sets the
    // direction, and so whether data is read or filled. A timeout of 0 waits without limit.
    int controlTransfer(const ControlSetup& setup, uint8_t* data, uint16_t length,
                        unsigned timeoutMs) override {
        return libusb_control_transfer(handle_, setup.requestType, setup.request, setup.value,
                                       setup.index, data, length, timeoutMs);
    }

    int bulkTransfer(uint8_t endpoint, uint8_t* data, int length, int& transferred,
                     unsigned timeoutMs) override {
        // Gives the caller a defined count even if the transfer fails early. After a timeout the
        // count can still be above zero, because part of the data may have moved.
        transferred = 0;
        return libusb_bulk_transfer(handle_, endpoint, data, length, &transferred, timeoutMs);
    }

    int clearHalt(uint8_t endpoint) override { return libusb_clear_halt(handle_, endpoint); }
    // If the device comes back changed, libusb reports LIBUSB_ERROR_NOT_FOUND; this handle is then
    // no longer usable and the device has to be listed and opened again.
    int resetDevice() override { return libusb_reset_device(handle_); }

  private:
    std::shared_ptr<LibusbContext> context_;
    libusb_device_handle* handle_;
};

// Owns one reference on each device, which keeps the pointers valid after a device is unplugged.
// The references are dropped before context_ is released.
class LibusbDeviceList final : public UsbDeviceList {
  public:
    LibusbDeviceList(std::shared_ptr<LibusbContext> context, std::vector<libusb_device*> devices)
        : context_(std::move(context)), devices_(std::move(devices)), count_(devices_.size()) {}
    ~LibusbDeviceList() override {
        for (libusb_device* device : devices_) {
            libusb_unref_device(device);
        }
    }
    LibusbDeviceList(const LibusbDeviceList&) = delete;
    LibusbDeviceList& operator=(const LibusbDeviceList&) = delete;

    std::size_t size() const override { return count_; }

    int descriptor(std::size_t index, UsbDeviceDescriptor& descriptor) override {
        if (index >= count_) {
            return LIBUSB_ERROR_INVALID_PARAM;
        }
        libusb_device_descriptor raw{};
        int result = libusb_get_device_descriptor(devices_[index], &raw);
        if (result < 0) {
            return result;
        }
        descriptor.vendorID = raw.idVendor;
        descriptor.productID = raw.idProduct;
        descriptor.busNumber = libusb_get_bus_number(devices_[index]);
        descriptor.address = libusb_get_device_address(devices_[index]);
        descriptor.productStringIndex = raw.iProduct;
        descriptor.serialStringIndex = raw.iSerialNumber;
        // USB allows at most seven tiers, so seven ports is the longest path there is.
        uint8_t ports[7] = {};
        int depth = libusb_get_port_numbers(devices_[index], ports, sizeof ports);
        // A negative depth is an error and 0 means no port path, as for a root hub; both give an
        // empty list. The descriptor still counts as read.
        descriptor.portNumbers.assign(ports, ports + std::max(depth, 0));
        return LIBUSB_SUCCESS;
    }

    int open(std::size_t index, std::unique_ptr<UsbDeviceHandle>& handle) override {
        if (index >= count_) {
            return LIBUSB_ERROR_INVALID_PARAM;
        }
        libusb_device_handle* raw = nullptr;
        int result = libusb_open(devices_[index], &raw);
        if (result < 0) {
            return result;
        }
        // The handle gets its own share of the context, and libusb_open takes its own device
        // reference, so the handle may outlive this list.
        handle = std::make_unique<LibusbDeviceHandle>(context_, raw);
        return LIBUSB_SUCCESS;
    }

  private:
    std::shared_ptr<LibusbContext> context_;
    std::vector<libusb_device*> devices_;
    // Must stay declared after devices_: members are initialised in this order, and the count is
    // read from the vector already moved into place.
    std::size_t count_;
};

class LibusbBackend final : public UsbBackend {
  public:
    LibusbBackend() : context_(std::make_shared<LibusbContext>()) {}

    int listDevices(std::unique_ptr<UsbDeviceList>& list) override {
        // A failed libusb_init is not retried; each call reports the same stored code, and the
        // unusable context is never passed on.
        if (context_->initResult() != LIBUSB_SUCCESS) {
            return context_->initResult();
        }
        libusb_device** devices = nullptr;
        ssize_t count = libusb_get_device_list(context_->get(), &devices);
        if (count < 0) {
            return static_cast<int>(count);
        }
        // The list's references pass to the vector; only the array itself is freed here.
        list =
            makeLibusbDeviceList(context_, std::vector<libusb_device*>(devices, devices + count));
        // The 0 leaves the reference counts alone. With 1, each device would lose a reference here
        // and another in the list's destructor.
        libusb_free_device_list(devices, 0);
        return LIBUSB_SUCCESS;
    }

  private:
    std::shared_ptr<LibusbContext> context_;
};

}  // namespace

LibusbContext::LibusbContext() {
    // The result is stored instead of thrown, so creating a backend succeeds even where libusb
    // cannot start.
    initResult_ = libusb_init(&context_);
}

LibusbContext::~LibusbContext() {
    // Only a context that was really initialised may be handed to libusb_exit.
    if (initResult_ == LIBUSB_SUCCESS) {
        libusb_exit(context_);
    }
}

std::unique_ptr<UsbDeviceList> makeLibusbDeviceList(std::shared_ptr<LibusbContext> context,
                                                    std::vector<libusb_device*> devices) {
    return std::make_unique<LibusbDeviceList>(std::move(context), std::move(devices));
}

// Each call creates a separate backend with a context of its own.
std::shared_ptr<UsbBackend> makeLibusbBackend() {
    return std::make_shared<LibusbBackend>();
}

std::string usbErrorText(int code) {
    return libusb_strerror(code);
}

}  // namespace lumivex
