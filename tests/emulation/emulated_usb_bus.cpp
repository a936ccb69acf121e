/*
 * Answers the usbdevfs ioctls that reach umockdev device nodes by turning them into VirtualScanner
 * calls and URB bookkeeping. attach creates the node, connects handleIoctl and clientVanished to
 * it and then announces the device in sysfs. A submitted URB is run inside the submit ioctl itself
 * and filed under its client as completed, or as pending when the model has no answer; a discard
 * or an unplug moves pending URBs to the completed queue, from which the client reaps them. The
 * ioctl handlers and the public calls on a device share its state under one bus mutex. Unplugging
 * has two stages: the device stops answering, then it leaves sysfs.
 */
#include "emulation/emulated_usb_bus.h"

#include <fcntl.h>
#include <ftw.h>
#include <linux/usb/ch9.h>
#include <linux/usbdevice_fs.h>
#include <sys/fsuid.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <umockdev.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <map>
#include <mutex>
#include <span>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/scanner_error.h"

namespace lumivex::emulation {
namespace {

// The top bit of an endpoint address gives the direction: 0x81 is endpoint 1 towards the host,
// 0x02 is endpoint 2 away from it.
constexpr uint8_t kBulkIn = 0x81;
constexpr uint8_t kBulkOut = 0x02;

// Byte by byte: GCC 12 warns falsely about vector::insert of a braced list here.
void append(std::vector<uint8_t>& out, std::initializer_list<uint8_t> bytes) {
    for (uint8_t byte : bytes) {
        out.push_back(byte);
    }
}

// Descriptor fields go low byte first: 0x07B3 is stored as B3 07.
void appendLittleEndian16(std::vector<uint8_t>& out, uint16_t value) {
    out.push_back(static_cast<uint8_t>(value & 0xFF));
    out.push_back(static_cast<uint8_t>(value >> 8));
}

// The leading 18 is the length of the whole descriptor, 2 + 2 + 4 + 2 + 2 + 2 + 4 bytes, so a
// field cannot be added or dropped without breaking it.
std::vector<uint8_t> deviceDescriptor(uint16_t productID) {
    std::vector<uint8_t> d{18, USB_DT_DEVICE};
    appendLittleEndian16(d, 0x0200);  // USB 2.0
    append(d, {0x00, 0x00, 0x00, 64});
    // attach writes the same vendor ID as text in the sysfs attributes; the two must change
    // together.
    appendLittleEndian16(d, 0x07B3);
    appendLittleEndian16(d, productID);
    appendLittleEndian16(d, 0x0100);
    append(d, {1, 2, 3, 1});  // manufacturer, product, serial strings; one config
    return d;
}

// Configuration 1 with interface 0 (vendor class) and the two bulk endpoints the driver
// uses: 0x81 in and 0x02 out, 512-byte high-speed packets.
std::vector<uint8_t> configurationDescriptor() {
    // The 32 is the total length of everything built here: 9 for the configuration, 9 for the
    // interface and 7 for each of the two endpoints. The configuration value 1 must agree with the
    // GET_CONFIGURATION answer and with bConfigurationValue in attach.
    std::vector<uint8_t> c{9, USB_DT_CONFIG, 32, 0, 1, 1, 0, 0xC0, 1};
    append(c, {9, USB_DT_INTERFACE, 0, 0, 2, 0xFF, 0xFF, 0xFF, 0});
    for (uint8_t endpoint : {kBulkIn, kBulkOut}) {
        append(c, {7, USB_DT_ENDPOINT, endpoint, USB_ENDPOINT_XFER_BULK});
        appendLittleEndian16(c, 512);
        c.push_back(0);
    }
    return c;
}

// Characters become 16-bit units, so "FIRST" gives 2 + 2 * 5 = 12 bytes. The length must fit in
// one byte, which limits the text to 126 characters.
std::vector<uint8_t> stringDescriptor(const std::string& text) {
    std::vector<uint8_t> s{static_cast<uint8_t>(2 + 2 * text.size()), USB_DT_STRING};
    for (char ch : text) {
        // Going through uint8_t keeps a char above 0x7F from being sign-extended into the high
        // byte.
        appendLittleEndian16(s, static_cast<uint8_t>(ch));
    }
    return s;
}

// Carries the one reference on `data` that the submit took. Copies add none, so an Urb may move
// between the queues freely, and the reference is dropped where it finally leaves them: at the
// reap or when its client vanishes.
struct Urb {
    UMockdevIoctlData* data = nullptr;  // the client's usbdevfs_urb, with its buffer resolved
    UMockdevIoctlClient* client = nullptr;
    usbdevfs_urb* urb() const { return reinterpret_cast<usbdevfs_urb*>(data->data); }
};

}  // namespace

// The signal handlers hold a raw pointer to this object, so it must stay at one address for as
// long as the handlers live. That is why the bus keeps it by unique_ptr and leaves it in the map
// after an unplug.
struct EmulatedDevice {
    EmulatedUsbBus::Impl* bus = nullptr;
    int number = 0;
    std::string syspath;
    std::string devnode;
    // When null, standard control requests are still answered, while other control requests and
    // bulk URBs end with -EPIPE.
    std::shared_ptr<VirtualScanner> model;
    EmulatedDeviceOptions options;
    EmulatedDeviceStats stats;
    UMockdevIoctlBase* handler = nullptr;
    // `present` turns false no later than `removed` turns true. Between the two lies a device
    // whose model unplugged itself while a program still holds it.
    bool present = true;   // answers requests
    bool removed = false;  // left sysfs
    // Set when an armed stallImagePass fires, and cleared by CLEAR_HALT on the bulk-in endpoint.
    bool stalled = false;
    bool stallImagePass = false;
    bool resetRequested = false;
    UMockdevIoctlClient* claimedBy = nullptr;
    std::vector<Urb> pending;
    // Kept per client, because an open handle may reap just the URBs it submitted itself.
    std::map<UMockdevIoctlClient*, std::deque<Urb>> completed;
    std::chrono::steady_clock::time_point pluggedAt = std::chrono::steady_clock::now();
    double modelTimeAtPlug = 0;

    // Advances the model's clock by what it lacks against the wall clock. If the model stood at 10
    // s when plugged in, 3 s have passed since and it now shows 12 s, it is advanced by 10 + 3 -
    // 12 = 1 s. Called with the mutex held.
    void followWallClock() {
        if (!options.followWallClock || !model) {
            return;
        }
        std::chrono::duration<double> since = std::chrono::steady_clock::now() - pluggedAt;
        double behind = modelTimeAtPlug + since.count() - model->clock()->now();
        model->clock()->advance(behind);
    }
};

struct EmulatedUsbBus::Impl {
    UMockdevTestbed* testbed = nullptr;
    std::string root;
    mutable std::mutex mutex;
    std::map<int, std::unique_ptr<EmulatedDevice>> devices;
    int nextNumber = 2;  // address 1 is the root hub's

    // Removed devices stay in the map, so stats and attached still work after an unplug; a number
    // that attach never returned throws. Called with the mutex held.
    EmulatedDevice& device(int number) const {
        auto found = devices.find(number);
        if (found == devices.end()) {
            throw std::invalid_argument("no such emulated device");
        }
        return *found->second;
    }

    // The device no longer answers: its URBs end as on a real unplug, and every later
    // request fails with ENODEV. Called with the mutex held.
    void goneLocked(EmulatedDevice& device) {
        device.present = false;
        for (Urb& urb : device.pending) {
            urb.urb()->status = -ESHUTDOWN;
            urb.urb()->actual_length = 0;
            device.completed[urb.client].push_back(urb);
        }
        device.pending.clear();
    }

    // Gone, and out of sysfs with its "remove" event. Called with the mutex held.
    void removeLocked(EmulatedDevice& device) {
        // Repeating this is harmless: after the first time nothing is pending, and the check below
        // keeps a second "remove" event from going out.
        goneLocked(device);
        if (device.removed) {
            return;
        }
        device.removed = true;
        // This umockdev does not announce a removal by itself.
        umockdev_testbed_uevent(testbed, device.syspath.c_str(), "remove");
        umockdev_testbed_remove_device(testbed, device.syspath.c_str());
    }
};

namespace {

void complete(UMockdevIoctlClient* client, long result, int error = 0) {
    umockdev_ioctl_client_complete(client, result, error);
}

// The ioctl argument is itself a pointer; resolving it at offset 0 gives access to the `length`
// bytes it points to in the client.
UMockdevIoctlData* resolveArg(UMockdevIoctlClient* client, std::size_t length) {
    return umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(client), 0, length, nullptr);
}

// Standard requests come from the descriptors; vendor requests go to the device model.
// Returns the bytes of the data stage moved, or a negative errno for the URB's status.
int controlRequest(EmulatedDevice& device, uint8_t* packet, int bufferLength) {
    // The packet begins with the 8-byte setup, and the data stage follows it in the same buffer.
    // It must therefore hold at least those 8 bytes, and the data stage is limited both by wLength
    // and by what remains of the buffer.
    usb_ctrlrequest setup{};
    std::memcpy(&setup, packet, sizeof setup);
    uint8_t* data = packet + sizeof setup;
    const int length = std::min<int>(setup.wLength, bufferLength - static_cast<int>(sizeof setup));
    // Cuts the answer to what the host asked for, which it may do on purpose: a read of the
    // 32-byte configuration with wLength 9 gets just the first 9 bytes.
    auto answer = [&](const std::vector<uint8_t>& bytes) {
        int n = std::min<int>(length, static_cast<int>(bytes.size()));
        std::memcpy(data, bytes.data(), static_cast<std::size_t>(n));
        return n;
    };

    if ((setup.bRequestType & USB_TYPE_MASK) == USB_TYPE_STANDARD) {
        if (setup.bRequest == USB_REQ_GET_DESCRIPTOR) {
            // wValue has the type in its high byte and the index in its low byte: 0x0302 asks for
            // string 2, the product name.
            const int type = setup.wValue >> 8;
            const int index = setup.wValue & 0xFF;
            if (type == USB_DT_DEVICE) {
                return answer(deviceDescriptor(device.options.productID));
            }
            if (type == USB_DT_CONFIG) {
                return answer(configurationDescriptor());
            }
            if (type == USB_DT_STRING) {
                switch (index) {
                    case 0:
                        return answer({4, USB_DT_STRING, 0x09, 0x04});  // English (US)
                    case 1:
                        return answer(stringDescriptor(device.options.manufacturer));
                    case 2:
                        return answer(stringDescriptor(device.options.product));
                    case 3:
                        return answer(stringDescriptor(device.options.serial));
                    default:
                        return -EPIPE;
                }
            }
            // -EPIPE is how usbdevfs reports a stalled endpoint, the usual way for a device to
            // refuse a request it does not know.
            return -EPIPE;
        }
        if (setup.bRequest == USB_REQ_GET_CONFIGURATION) {
            return answer({1});
        }
        // There is one configuration and one interface setting, so selecting them changes nothing
        // and simply succeeds.
        if (setup.bRequest == USB_REQ_SET_CONFIGURATION ||
            setup.bRequest == USB_REQ_SET_INTERFACE) {
            return 0;
        }
        return -EPIPE;
    }
    // Whatever is not a standard request arrives here, class requests as well as vendor ones.
    if (!device.model) {
        return -EPIPE;
    }
    ControlSetup request{setup.bRequestType, setup.bRequest, setup.wValue, setup.wIndex};
    try {
        if (request.isIn()) {
            return answer(
                device.model->controlTransfer(request, {}, static_cast<std::size_t>(length)));
        }
        device.model->controlTransfer(
            request, std::span<const uint8_t>(data, static_cast<std::size_t>(length)), 0);
        return length;
    } catch (const ScannerError&) {
        // The model throws the same exception type for a refusal and for a vanished device;
        // unplugged() tells them apart, so that the host sees a stall or a missing device.
        return device.model->unplugged() ? -ENODEV : -EPIPE;
    }
}

// Runs one bulk URB against the model. Returns false when the URB stays pending (a read
// the model has nothing for within its time limit: libusb will discard it).
bool bulkRequest(EmulatedDevice& device, usbdevfs_urb& urb, uint8_t* buffer) {
    urb.actual_length = 0;
    urb.status = 0;
    if (!device.model) {
        urb.status = -EPIPE;
        return true;
    }
    const auto length = static_cast<std::size_t>(urb.buffer_length);
    try {
        if (urb.endpoint == kBulkIn) {
            // The armed stall becomes a halt and disarms itself. Once the host has cleared the
            // halt, reads reach the model again instead of stalling a second time.
            if (device.stallImagePass && device.model->imageBytesSinceOpen() > 0) {
                device.stallImagePass = false;
                device.stalled = true;
            }
            if (device.stalled) {
                urb.status = -EPIPE;
                return true;
            }
            // Runs with the bus mutex held, so other requests and the public calls wait until the
            // model returns.
            urb.actual_length = static_cast<int>(device.model->bulkRead(
                std::span<uint8_t>(buffer, length), USBTransport::kTransferTimeoutSeconds));
        } else if (urb.endpoint == kBulkOut) {
            urb.actual_length =
                static_cast<int>(device.model->bulkWrite(std::span<const uint8_t>(buffer, length)));
        } else {
            urb.status = -EPIPE;
        }
    } catch (const ScannerError&) {
        if (device.model->unplugged()) {
            urb.status = -ESHUTDOWN;
            return true;
        }
        // Reached for a failed write as well as for a failed read: short of an unplug, a
        // ScannerError leaves the URB pending with status 0 and length 0.
        return false;
    }
    return true;
}

// Each path completes the ioctl exactly once and returns TRUE to mark it handled. A new case must
// do both, or the client would be left waiting for its answer.
gboolean handleIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
    auto& device = *static_cast<EmulatedDevice*>(user);
    std::unique_lock lock(device.bus->mutex);
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    // Taken before the request runs, so a submit during which the model unplugs itself still
    // succeeds; the requests after it see the device gone.
    const bool gone = !device.present;
    device.followWallClock();

    switch (request) {
        case USBDEVFS_GET_CAPABILITIES: {
            UMockdevIoctlData* caps = resolveArg(client, sizeof(uint32_t));
            // Bulk continuation lets libusb split a large transfer into several URBs, so one
            // abandoned read can add more than one to discardedUrbs.
            uint32_t value = USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_BULK_CONTINUATION;
            std::memcpy(caps->data, &value, sizeof value);
            complete(client, 0);
            return TRUE;
        }
        case USBDEVFS_GETDRIVER:
            complete(client, -1, gone ? ENODEV : ENODATA);  // no kernel driver bound
            return TRUE;
        case USBDEVFS_SETCONFIGURATION:
        case USBDEVFS_SETINTERFACE:
            complete(client, gone ? -1 : 0, gone ? ENODEV : 0);
            return TRUE;
        case USBDEVFS_IOCTL:
            // The only request libusb wraps here is the detach of a kernel driver.
            complete(client, -1, gone ? ENODEV : ENODATA);
            return TRUE;
        case USBDEVFS_DISCONNECT_CLAIM:  // claim, detaching a kernel driver (there is none)
        case USBDEVFS_CLAIMINTERFACE: {
            if (gone) {
                complete(client, -1, ENODEV);
                return TRUE;
            }
            if (device.claimedBy != nullptr && device.claimedBy != client) {
                complete(client, -1, EBUSY);
                return TRUE;
            }
            // The model is claimed once per holder. A repeated claim by the same client skips this
            // but still succeeds and is counted. If the model refuses, claimedBy stays null and
            // the next attempt starts afresh.
            if (device.claimedBy == nullptr && device.model) {
                try {
                    device.model->claim();
                } catch (const ScannerError&) {
                    complete(client, -1, EBUSY);
                    return TRUE;
                }
            }
            device.claimedBy = client;
            ++device.stats.claims;
            complete(client, 0);
            return TRUE;
        }
        case USBDEVFS_RELEASEINTERFACE: {
            // A release from a client that does not hold the interface leaves the holder's claim
            // alone.
            if (device.claimedBy == client) {
                if (device.model) {
                    device.model->release(device.resetRequested);
                }
                device.resetRequested = false;
                device.claimedBy = nullptr;
            }
            complete(client, gone ? -1 : 0, gone ? ENODEV : 0);
            if (gone) {
                // Second stage of an unplug that the model began itself. The answer is sent first,
                // because removing the device cuts the client's connection to the node.
                device.bus->removeLocked(device);
            }
            return TRUE;
        }
        case USBDEVFS_CLEAR_HALT: {
            UMockdevIoctlData* endpoint = resolveArg(client, sizeof(unsigned int));
            unsigned int address = 0;
            std::memcpy(&address, endpoint->data, sizeof address);
            if (gone) {
                complete(client, -1, ENODEV);
                return TRUE;
            }
            // Just the bulk-in endpoint can be halted here, so for bulk-out the request is merely
            // counted.
            if (address == kBulkIn) {
                ++device.stats.clearHaltsIn;
                device.stalled = false;
            } else if (address == kBulkOut) {
                ++device.stats.clearHaltsOut;
            }
            complete(client, 0);
            return TRUE;
        }
        case USBDEVFS_RESET:
            if (gone) {
                complete(client, -1, ENODEV);
                return TRUE;
            }
            // Takes effect on the device model when the interface is next released.
            device.resetRequested = true;
            ++device.stats.resets;
            complete(client, 0);
            return TRUE;
        case USBDEVFS_SUBMITURB: {
            // The submission itself is refused only once the device has left sysfs. Before that, a
            // URB for a device that is gone is accepted and can be reaped with -ESHUTDOWN.
            if (gone && device.removed) {
                complete(client, -1, ENODEV);
                return TRUE;
            }
            UMockdevIoctlData* data = resolveArg(client, sizeof(usbdevfs_urb));
            auto* urb = reinterpret_cast<usbdevfs_urb*>(data->data);
            // The buffer needs a second resolve, since its pointer and its length lie inside the
            // URB and can be read only after the first.
            UMockdevIoctlData* buffer =
                umockdev_ioctl_data_resolve(data, offsetof(usbdevfs_urb, buffer),
                                            static_cast<gsize>(urb->buffer_length), nullptr);
            // The extra reference keeps the URB's data alive after this ioctl ends, until the
            // client reaps it or vanishes.
            Urb submitted{static_cast<UMockdevIoctlData*>(g_object_ref(data)), client};
            bool done = true;
            if (gone) {
                // libusb submits the URBs of one transfer at once; one queued behind the
                // unplug ends with the device's shutdown, as the kernel ends it.
                urb->status = -ESHUTDOWN;
                urb->actual_length = 0;
            } else if (urb->type == USBDEVFS_URB_TYPE_CONTROL) {
                int result = controlRequest(device, buffer->data, urb->buffer_length);
                // Splits the single result into the two URB fields: 18 becomes status 0 with
                // length 18, -EPIPE becomes that status with length 0.
                urb->status = result < 0 ? result : 0;
                urb->actual_length = result < 0 ? 0 : result;
            } else if (urb->type == USBDEVFS_URB_TYPE_BULK) {
                done = bulkRequest(device, *urb, buffer->data);
            } else {
                urb->status = -EPIPE;
            }
            if (done) {
                device.completed[client].push_back(submitted);
            } else {
                device.pending.push_back(submitted);
            }
            // The model can unplug itself during a transfer that still succeeds, so this is
            // checked whatever the URB's outcome. It also ends URBs left pending earlier, which
            // would otherwise never become reapable. The device stays in sysfs until the interface
            // is released.
            if (device.model && device.model->unplugged()) {
                device.bus->goneLocked(device);
            }
            complete(client, 0);
            return TRUE;
        }
        case USBDEVFS_DISCARDURB: {
            // The argument is the URB's address itself, as the program passed it.
            unsigned long address = 0;
            std::memcpy(&address, umockdev_ioctl_client_get_arg(client)->data, sizeof address);
            for (auto it = device.pending.begin(); it != device.pending.end(); ++it) {
                if (it->data->client_addr == address) {
                    // A discarded URB is not finished yet: it goes to the completed queue with
                    // -ENOENT, and the client still has to reap it.
                    it->urb()->status = -ENOENT;
                    it->urb()->actual_length = 0;
                    device.completed[it->client].push_back(*it);
                    device.pending.erase(it);
                    ++device.stats.discardedUrbs;
                    complete(client, 0);
                    return TRUE;
                }
            }
            // Also the answer for a URB that completed before the discard arrived, since it is no
            // longer pending.
            complete(client, -1, EINVAL);
            return TRUE;
        }
        // Both forms answer at once; with nothing to reap, the blocking one gets EAGAIN too. The
        // queue is checked before `gone`, so after an unplug the client first receives its
        // finished URBs and ENODEV only when none is left.
        case USBDEVFS_REAPURBNDELAY:
        case USBDEVFS_REAPURB: {
            auto& queue = device.completed[client];
            if (queue.empty()) {
                complete(client, -1, gone ? ENODEV : EAGAIN);
                return TRUE;
            }
            Urb reaped = queue.front();
            queue.pop_front();
            UMockdevIoctlData* slot = resolveArg(client, sizeof(void*));
            umockdev_ioctl_data_set_ptr(slot, 0, reaped.data);
            complete(client, 0);
            // Drops the reference taken at submit, after the completion, so that the URB's data is
            // still there while the answer is sent.
            g_object_unref(reaped.data);
            return TRUE;
        }
        default:
            // Printed so that a request which libusb sends and this emulation lacks shows up in
            // the test output, not just as a failed call.
            std::fprintf(stderr, "emulated USB: unhandled ioctl 0x%lx\n", request);
            complete(client, -1, ENOTTY);
            return TRUE;
    }
}

// A closed handle gives back its interface and drops its URBs, as the kernel does.
void clientVanished(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
    auto& device = *static_cast<EmulatedDevice*>(user);
    std::lock_guard lock(device.bus->mutex);
    if (device.claimedBy == client) {
        if (device.model) {
            device.model->release(false);
        }
        device.claimedBy = nullptr;
    }
    // The predicate also drops the reference, which works because erase_if tests each element
    // exactly once.
    std::erase_if(device.pending, [client](const Urb& urb) {
        if (urb.client == client) {
            g_object_unref(urb.data);
            return true;
        }
        return false;
    });
    for (Urb& urb : device.completed[client]) {
        g_object_unref(urb.data);
    }
    // Removes the key as well as the URBs, so a later client object at the same address does not
    // inherit a queue.
    device.completed.erase(client);
}

}  // namespace

EmulatedUsbBus::EmulatedUsbBus() : impl_(std::make_unique<Impl>()) {
    impl_->testbed = umockdev_testbed_new();
    gchar* root = umockdev_testbed_get_root_dir(impl_->testbed);
    impl_->root = root;
    g_free(root);
}

EmulatedUsbBus::~EmulatedUsbBus() {
    std::vector<UMockdevIoctlBase*> handlers;
    {
        // Held just while the devices are read. The teardown below runs without it, because the
        // handlers' callbacks take the same mutex and it is not recursive.
        std::lock_guard lock(impl_->mutex);
        for (auto& [number, device] : impl_->devices) {
            if (!device->removed) {
                umockdev_testbed_detach_ioctl(impl_->testbed, device->devnode.c_str(), nullptr);
            }
            handlers.push_back(device->handler);
        }
    }
    // The testbed goes first, then the handlers, and the devices last, when impl_ is destroyed:
    // the handlers' signals carry raw pointers to them.
    g_object_unref(impl_->testbed);
    for (UMockdevIoctlBase* handler : handlers) {
        g_object_unref(handler);
    }
}

// Holds the mutex to the end, so a program that opens the node as soon as it appears has its first
// ioctl wait until the device is in the map. A failure throws, and the number it took is not used
// again.
int EmulatedUsbBus::attach(std::shared_ptr<VirtualScanner> model, EmulatedDeviceOptions options) {
    std::lock_guard lock(impl_->mutex);
    auto device = std::make_unique<EmulatedDevice>();
    device->bus = impl_.get();
    device->number = impl_->nextNumber++;
    // Must come before the model is moved from below. With neither a serial nor a model, the
    // serial stays empty.
    if (options.serial.empty() && model) {
        options.serial = model->options().serialNumber;
    }
    device->options = options;
    device->model = std::move(model);
    if (device->model) {
        device->modelTimeAtPlug = device->model->clock()->now();
    }

    char devnode[32];
    std::snprintf(devnode, sizeof devnode, "/dev/bus/usb/001/%03d", device->number);
    device->devnode = devnode;
    const std::string name = "1-" + std::to_string(device->number - 1);  // port = address - 1
    device->syspath = "/sys/devices/" + name;

    // The node exists and answers before the device is announced, so that a program that
    // opens the device as soon as it hears of it finds it ready. A node that is a plain
    // file always polls ready, which makes libusb's event loop spin while it waits for a
    // URB; a FIFO does not.
    std::string node = impl_->root + device->devnode;
    g_mkdir_with_parents((impl_->root + "/dev/bus/usb/001").c_str(), 0755);
    if (mkfifo(node.c_str(), 0666) != 0) {
        throw std::runtime_error("cannot make the emulated device node " + node);
    }
    device->handler = umockdev_ioctl_base_new();
    g_signal_connect(device->handler, "handle-ioctl", G_CALLBACK(handleIoctl), device.get());
    g_signal_connect(device->handler, "client-vanished", G_CALLBACK(clientVanished), device.get());
    GError* error = nullptr;
    if (!umockdev_testbed_attach_ioctl(impl_->testbed, device->devnode.c_str(), device->handler,
                                       &error)) {
        std::string message = error ? error->message : "unknown error";
        g_clear_error(&error);
        throw std::runtime_error("attaching the emulated device failed: " + message);
    }

    // sysfs as the kernel shows a USB device (attributes end in a newline, and libusb
    // checks that they do), with the raw descriptors libusb reads instead of asking the
    // device. Adding it sends the "add" event.
    std::vector<uint8_t> descriptors = deviceDescriptor(options.productID);
    std::vector<uint8_t> configuration = configurationDescriptor();
    // The same two builders serve controlRequest, so sysfs and the device itself give identical
    // descriptors. Here they make 18 + 32 = 50 bytes, or 100 hex digits.
    descriptors.insert(descriptors.end(), configuration.begin(), configuration.end());
    std::string hex;
    for (uint8_t byte : descriptors) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02X", byte);
        hex += pair;
    }
    char product[8];
    std::snprintf(product, sizeof product, "%04x", options.productID);
    const std::string address = std::to_string(device->number);
    // One line per item for umockdev: P is the path, E a uevent property, A a text attribute, H a
    // binary one in hex. The doubled backslash leaves an escaped newline inside the attribute's
    // value, while the plain one ends the line. devnode + 17 skips "/dev/bus/usb/001/", so device
    // 2 gives "002".
    const std::string description =
        "P: /devices/" + name + "\n" +
        "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DEVNAME=" + device->devnode +
        "\nE: BUSNUM=001\nE: DEVNUM=" + std::string(devnode + 17) + "\n" +
        "A: busnum=1\\n\nA: devnum=" + address + "\\n\nA: idVendor=07b3\\n\n" +
        "A: idProduct=" + product + "\\n\nA: bConfigurationValue=1\\n\n" +
        "A: speed=480\\n\nA: manufacturer=" + options.manufacturer + "\\n\n" +
        "A: product=" + options.product + "\\n\nA: serial=" + options.serial + "\\n\n" +
        "H: descriptors=" + hex + "\n";
    if (!umockdev_testbed_add_from_string(impl_->testbed, description.c_str(), &error)) {
        std::string message = error ? error->message : "unknown error";
        g_clear_error(&error);
        throw std::runtime_error("adding the emulated device failed: " + message);
    }
    // Copied out because `device` is empty after the move. The move hands over the pointer but not
    // the object, so the address given to the signals stays valid.
    int number = device->number;
    impl_->devices.emplace(number, std::move(device));
    return number;
}

// A second call for the same device does nothing more; an unknown number throws.
void EmulatedUsbBus::unplug(int number) {
    std::lock_guard lock(impl_->mutex);
    impl_->removeLocked(impl_->device(number));
}

void EmulatedUsbBus::denyAccess(int number) {
    std::lock_guard lock(impl_->mutex);
    // The testbed is private to its creator; everything in it but the node becomes open
    // to anyone, as sysfs and /dev are (and the sockets that carry the node's requests),
    // so that the node alone is refused.
    nftw(
        impl_->root.c_str(),
        [](const char* path, const struct stat* info, int, FTW*) {
            // Other files keep their modes. Returning 0 tells nftw to carry on with the walk.
            if (S_ISDIR(info->st_mode)) {
                chmod(path, 0755);
            } else if (S_ISSOCK(info->st_mode)) {
                chmod(path, 0777);
            }
            return 0;
        },
        16, FTW_PHYS);
    std::string node = impl_->root + impl_->device(number).devnode;
    chmod(node.c_str(), 0600);
}

// Just arms the stall; bulkRequest triggers it on a bulk-in URB once the model has delivered image
// bytes.
void EmulatedUsbBus::stallImagePass(int number) {
    std::lock_guard lock(impl_->mutex);
    impl_->device(number).stallImagePass = true;
}

EmulatedDeviceStats EmulatedUsbBus::stats(int number) const {
    std::lock_guard lock(impl_->mutex);
    return impl_->device(number).stats;
}

// Stays true after the model has unplugged itself, until the program releases the interface.
bool EmulatedUsbBus::attached(int number) const {
    std::lock_guard lock(impl_->mutex);
    return !impl_->device(number).removed;
}

// Looks for the library that umockdev-wrapper preloads; without it, ioctls on the emulated node
// would not be intercepted.
bool EmulatedUsbBus::available() {
    const char* preload = std::getenv("LD_PRELOAD");
    return preload != nullptr && std::strstr(preload, "libumockdev-preload") != nullptr;
}

UnprivilegedFileAccess::UnprivilegedFileAccess() {
    if (geteuid() == 0) {
        // setfsuid affects the calling thread alone and returns the previous ID, so the object
        // must be destroyed on the thread that made it. Moving from 0 to another ID also drops
        // root's power to bypass file modes, although the effective user stays root.
        previous_ = setfsuid(65534);  // nobody
    }
}

UnprivilegedFileAccess::~UnprivilegedFileAccess() {
    // previous_ is still -1 when the process was not root, and then there is nothing to restore; a
    // saved 0 is a valid ID.
    if (previous_ >= 0) {
        setfsuid(static_cast<uid_t>(previous_));
    }
}

}  // namespace lumivex::emulation
