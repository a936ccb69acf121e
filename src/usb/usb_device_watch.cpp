#include "usb/usb_device_watch.h"

#include <libusb.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.h"
#include "usb/libusb_context.h"
#include "usb/polling_device_watch.h"
#include "usb/usb_scanner_source.h"

namespace lumivex {
namespace {

// Follows the bus through libusb's hotplug callbacks. The callbacks run inside libusb's
// event handling, where a device must not be opened for its strings (that needs event
// handling itself), so they only note the event; the watch's event thread describes and
// reports the noted events once libusb's event handling has returned.
class HotplugDeviceWatch final : public DeviceWatch {
  public:
    explicit HotplugDeviceWatch(std::shared_ptr<LibusbContext> context)
        : context_(std::move(context)) {}
    ~HotplugDeviceWatch() override { stop(); }
    HotplugDeviceWatch(const HotplugDeviceWatch&) = delete;
    HotplugDeviceWatch& operator=(const HotplugDeviceWatch&) = delete;

    std::vector<USBScanner> start(DeviceEvents events) override {
        if (thread_.joinable()) {
            return {};
        }
        // With ENUMERATE libusb calls back for every attached device before the
        // registration returns, on this thread; those become the start listing.
        int result = libusb_hotplug_register_callback(
            context_->get(), LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT,
            LIBUSB_HOTPLUG_ENUMERATE, kPlustekVendorID, LIBUSB_HOTPLUG_MATCH_ANY,
            LIBUSB_HOTPLUG_MATCH_ANY, &HotplugDeviceWatch::noteEvent, this, &callback_);
        if (result != LIBUSB_SUCCESS) {
            logWarning("USB hotplug registration failed: ", usbErrorText(result));
            return {};
        }
        registered_ = true;
        std::vector<USBScanner> attached;
        DeviceEvents collect{[&attached](const USBScanner& s) { attached.push_back(s); },
                             [&attached](uint64_t id) {
                                 std::erase_if(attached, [id](auto& s) { return s.id == id; });
                             }};
        reportNoted(collect);
        stopping_ = false;
        thread_ = std::thread([this, events = std::move(events)] { run(events); });
        return attached;
    }

    void stop() noexcept override {
        stopping_ = true;
        if (registered_) {
            // Deregistering wakes the event thread out of libusb_handle_events.
            libusb_hotplug_deregister_callback(context_->get(), callback_);
            registered_ = false;
        }
        if (thread_.joinable()) {
            thread_.join();
        }
        std::lock_guard lock(mutex_);
        for (const Noted& noted : noted_) {
            if (noted.device != nullptr) {
                libusb_unref_device(noted.device);
            }
        }
        noted_.clear();
    }

  private:
    // An arrival holds a reference on its device until it is described; a departure only
    // needs the id, computed while libusb still has the device's bus position.
    struct Noted {
        libusb_device* device = nullptr;
        uint64_t leftID = 0;
    };

    static uint64_t idOf(libusb_device* device) {
        uint8_t ports[7] = {};
        int depth = libusb_get_port_numbers(device, ports, sizeof ports);
        return usbScannerID(
            libusb_get_bus_number(device), libusb_get_device_address(device),
            std::span<const uint8_t>(ports, static_cast<std::size_t>(std::max(depth, 0))));
    }

    static int LIBUSB_CALL noteEvent(libusb_context*, libusb_device* device,
                                     libusb_hotplug_event event, void* user) {
        auto* self = static_cast<HotplugDeviceWatch*>(user);
        std::lock_guard lock(self->mutex_);
        if (event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED) {
            self->noted_.push_back({libusb_ref_device(device), 0});
        } else {
            self->noted_.push_back({nullptr, idOf(device)});
        }
        return 0;  // stay registered
    }

    void reportNoted(const DeviceEvents& events) {
        std::vector<Noted> noted;
        {
            std::lock_guard lock(mutex_);
            noted.swap(noted_);
        }
        for (const Noted& event : noted) {
            if (event.device == nullptr) {
                events.left(event.leftID);
                continue;
            }
            // The one-device list takes over the reference the callback took.
            auto list = makeLibusbDeviceList(context_, {event.device});
            if (auto listing = describePlustekDevice(*list, 0)) {
                events.arrived(*listing);
            }
        }
    }

    void run(const DeviceEvents& events) {
        while (!stopping_) {
            timeval timeout{0, 250000};
            int result = libusb_handle_events_timeout_completed(context_->get(), &timeout, nullptr);
            if (result < 0 && result != LIBUSB_ERROR_INTERRUPTED) {
                logWarning("USB event handling failed: ", usbErrorText(result));
            }
            reportNoted(events);
        }
    }

    std::shared_ptr<LibusbContext> context_;
    libusb_hotplug_callback_handle callback_ = 0;
    bool registered_ = false;
    std::atomic<bool> stopping_ = false;
    std::mutex mutex_;
    std::vector<Noted> noted_;
    std::thread thread_;
};

}  // namespace

std::shared_ptr<DeviceWatch> makeUsbDeviceWatch(UsbWatchMode mode) {
    auto context = std::make_shared<LibusbContext>();
    if (mode == UsbWatchMode::automatic && context->initResult() == LIBUSB_SUCCESS &&
        libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG) != 0) {
        return std::make_shared<HotplugDeviceWatch>(std::move(context));
    }
    auto source = std::make_shared<UsbScannerSource>();
    return std::make_shared<PollingDeviceWatch>([source] { return source->list(); });
}

}  // namespace lumivex
