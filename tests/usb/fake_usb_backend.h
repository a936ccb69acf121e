// FakeUsbBackend: a UsbBackend over a scripted list of devices. It answers every libusb call
// from the device records the test fills in, logs each call in order, and keeps count of
// what is held (device lists, open handles, claimed interfaces) so tests can check that
// every path gives back what it took.
#pragma once

#include <libusb.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/driver_clock.h"
#include "usb/usb_backend.h"

namespace lumivex::testing {

inline constexpr uint8_t kBulkAttributes = LIBUSB_TRANSFER_TYPE_BULK;
inline constexpr uint8_t kInterruptAttributes = LIBUSB_TRANSFER_TYPE_INTERRUPT;

struct FakeUsbDevice {
    UsbDeviceDescriptor descriptor;
    int descriptorResult = LIBUSB_SUCCESS;
    int openResult = LIBUSB_SUCCESS;
    std::map<uint8_t, std::string> strings;  // string descriptors by index
    int stringResult = LIBUSB_SUCCESS;       // a failure here fails every string read
    int configuration = 1;                   // 0: not configured
    int configurationResult = LIBUSB_SUCCESS;
    int setConfigurationResult = LIBUSB_SUCCESS;
    // Result of each claim attempt in turn; the last one repeats. Empty: claims succeed.
    std::vector<int> claimResults;
    std::vector<UsbEndpoint> endpoints{{0x81, kBulkAttributes}, {0x02, kBulkAttributes}};
    int endpointsResult = LIBUSB_SUCCESS;
    int releaseResult = LIBUSB_SUCCESS;
    int clearHaltResult = LIBUSB_SUCCESS;
    int resetResult = LIBUSB_SUCCESS;
};

// A Plustek device of the given product, on bus 1 at an address derived from `address`.
inline FakeUsbDevice plustekDevice(uint16_t productID, uint8_t address = 4) {
    FakeUsbDevice device;
    device.descriptor = {0x07B3, productID, 1, address, 2, 3, {}};
    device.strings = {{2, "OpticFilm 8100"}, {3, "SN" + std::to_string(address)}};
    return device;
}

inline FakeUsbDevice otherDevice(uint16_t vendorID, uint16_t productID) {
    FakeUsbDevice device;
    device.descriptor = {vendorID, productID, 2, 9, 1, 0, {}};
    device.strings = {{1, "Some Mouse"}};
    return device;
}

// The answer to one bulk transfer: the result code and how many bytes moved.
struct BulkStep {
    int result = LIBUSB_SUCCESS;
    std::size_t bytes = 0;
};

struct BulkCall {
    uint8_t endpoint = 0;
    int length = 0;
    unsigned timeoutMs = 0;
};

struct ControlCall {
    ControlSetup setup;
    std::vector<uint8_t> data;  // bytes sent (OUT)
    uint16_t length = 0;
    unsigned timeoutMs = 0;
};

// Lists and handles share ownership of the backend, as libusb lists and handles share the
// context, so a transport may outlive the test's own pointer.
class FakeUsbBackend : public UsbBackend, public std::enable_shared_from_this<FakeUsbBackend> {
  public:
    std::vector<FakeUsbDevice> devices;
    int listResult = LIBUSB_SUCCESS;

    // Bulk-in answers in turn; with none left a read times out with no data, as an idle
    // pipe does. Bytes read count up from 0 (mod 256) across the whole stream.
    std::deque<BulkStep> bulkIn;
    // Bulk-out answers in turn; with none left a write moves everything.
    std::deque<BulkStep> bulkOut;
    // Answers an IN control request by filling `data`; returns the result code or count.
    std::function<int(const ControlSetup&, uint8_t* data, uint16_t length)> onControlIn =
        [](const ControlSetup&, uint8_t* data, uint16_t length) {
            std::fill_n(data, length, uint8_t{0x5A});
            return static_cast<int>(length);
        };
    // Result of an OUT control request; unset: all bytes were sent.
    std::optional<int> controlOutResult;

    // Every call in order, e.g. "open 1", "claim 0", "reset", "release 0", "close 1".
    std::vector<std::string> calls;
    std::vector<BulkCall> bulkCalls;
    std::vector<ControlCall> controlCalls;
    std::vector<double> claimTimes;  // clock time of each claim attempt
    DriverClock* clock = nullptr;

    int liveLists = 0;
    int liveHandles = 0;
    std::set<std::pair<std::size_t, int>> claimed;  // (device index, interface)
    uint8_t nextByte = 0;

    int listDevices(std::unique_ptr<UsbDeviceList>& list) override;

    int countCalls(const std::string& call) const {
        return static_cast<int>(std::count(calls.begin(), calls.end(), call));
    }
    // Calls made after the first one equal to `marker`.
    std::vector<std::string> callsAfter(const std::string& marker) const {
        auto it = std::find(calls.begin(), calls.end(), marker);
        return it == calls.end() ? std::vector<std::string>{}
                                 : std::vector<std::string>(it + 1, calls.end());
    }
    bool holdsNothing() const { return liveLists == 0 && liveHandles == 0 && claimed.empty(); }
};

class FakeUsbHandle final : public UsbDeviceHandle {
  public:
    FakeUsbHandle(std::shared_ptr<FakeUsbBackend> owner, std::size_t index)
        : owner_(std::move(owner)), backend_(*owner_), index_(index) {
        ++backend_.liveHandles;
    }
    ~FakeUsbHandle() override {
        --backend_.liveHandles;
        backend_.calls.push_back("close " + std::to_string(index_));
    }

    int stringDescriptor(uint8_t index, std::string& text) override {
        backend_.calls.push_back("string " + std::to_string(index));
        if (device().stringResult < 0) {
            return device().stringResult;
        }
        auto it = device().strings.find(index);
        if (it == device().strings.end()) {
            return LIBUSB_ERROR_PIPE;  // a device stalls a request for a string it lacks
        }
        text = it->second;
        return LIBUSB_SUCCESS;
    }
    int configuration(int& value) override {
        value = device().configuration;
        return device().configurationResult;
    }
    int setConfiguration(int value) override {
        backend_.calls.push_back("setConfiguration " + std::to_string(value));
        if (device().setConfigurationResult == LIBUSB_SUCCESS) {
            device().configuration = value;
        }
        return device().setConfigurationResult;
    }
    int setAutoDetachKernelDriver(bool enable) override {
        backend_.calls.push_back(enable ? "autoDetach on" : "autoDetach off");
        return LIBUSB_SUCCESS;
    }
    int claimInterface(int number) override {
        backend_.calls.push_back("claim " + std::to_string(number));
        backend_.claimTimes.push_back(backend_.clock ? backend_.clock->now() : 0.0);
        auto& results = device().claimResults;
        int result = LIBUSB_SUCCESS;
        if (!results.empty()) {
            result = results.front();
            if (results.size() > 1) {
                results.erase(results.begin());
            }
        }
        if (result == LIBUSB_SUCCESS) {
            backend_.claimed.insert({index_, number});
        }
        return result;
    }
    int releaseInterface(int number) override {
        backend_.calls.push_back("release " + std::to_string(number));
        backend_.claimed.erase({index_, number});
        return device().releaseResult;
    }
    int interfaceEndpoints(int number, std::vector<UsbEndpoint>& endpoints) override {
        if (number != 0) {
            return LIBUSB_ERROR_NOT_FOUND;
        }
        if (device().endpointsResult < 0) {
            return device().endpointsResult;
        }
        endpoints = device().endpoints;
        return LIBUSB_SUCCESS;
    }
    int controlTransfer(const ControlSetup& setup, uint8_t* data, uint16_t length,
                        unsigned timeoutMs) override {
        ControlCall call{setup, {}, length, timeoutMs};
        if (!setup.isIn()) {
            call.data.assign(data, data + length);
        }
        backend_.controlCalls.push_back(call);
        if (setup.isIn()) {
            return backend_.onControlIn(setup, data, length);
        }
        return backend_.controlOutResult.value_or(length);
    }
    int bulkTransfer(uint8_t endpoint, uint8_t* data, int length, int& transferred,
                     unsigned timeoutMs) override {
        backend_.bulkCalls.push_back({endpoint, length, timeoutMs});
        auto& queue = (endpoint & 0x80) ? backend_.bulkIn : backend_.bulkOut;
        BulkStep step;
        if (!queue.empty()) {
            step = queue.front();
            queue.pop_front();
        } else if (endpoint & 0x80) {
            step = {LIBUSB_ERROR_TIMEOUT, 0};
        } else {
            step = {LIBUSB_SUCCESS, static_cast<std::size_t>(length)};
        }
        std::size_t moved = std::min(step.bytes, static_cast<std::size_t>(length));
        if (endpoint & 0x80) {
            for (std::size_t i = 0; i < moved; ++i) {
                data[i] = backend_.nextByte++;
            }
        }
        transferred = static_cast<int>(moved);
        return step.result;
    }
    int clearHalt(uint8_t endpoint) override {
        backend_.calls.push_back(endpoint == 0x81   ? "clearHalt 0x81"
                                 : endpoint == 0x02 ? "clearHalt 0x02"
                                                    : "clearHalt other");
        return device().clearHaltResult;
    }
    int resetDevice() override {
        backend_.calls.push_back("reset");
        return device().resetResult;
    }

  private:
    FakeUsbDevice& device() { return backend_.devices[index_]; }

    std::shared_ptr<FakeUsbBackend> owner_;
    FakeUsbBackend& backend_;
    std::size_t index_;
};

class FakeUsbList final : public UsbDeviceList {
  public:
    explicit FakeUsbList(std::shared_ptr<FakeUsbBackend> owner)
        : owner_(std::move(owner)), backend_(*owner_) {
        ++backend_.liveLists;
    }
    ~FakeUsbList() override { --backend_.liveLists; }

    std::size_t size() const override { return backend_.devices.size(); }
    int descriptor(std::size_t index, UsbDeviceDescriptor& descriptor) override {
        const auto& device = backend_.devices.at(index);
        if (device.descriptorResult < 0) {
            return device.descriptorResult;
        }
        descriptor = device.descriptor;
        return LIBUSB_SUCCESS;
    }
    int open(std::size_t index, std::unique_ptr<UsbDeviceHandle>& handle) override {
        backend_.calls.push_back("open " + std::to_string(index));
        const auto& device = backend_.devices.at(index);
        if (device.openResult < 0) {
            return device.openResult;
        }
        handle = std::make_unique<FakeUsbHandle>(owner_, index);
        return LIBUSB_SUCCESS;
    }

  private:
    std::shared_ptr<FakeUsbBackend> owner_;
    FakeUsbBackend& backend_;
};

inline int FakeUsbBackend::listDevices(std::unique_ptr<UsbDeviceList>& list) {
    calls.push_back("list");
    if (listResult < 0) {
        return listResult;
    }
    list = std::make_unique<FakeUsbList>(shared_from_this());
    return LIBUSB_SUCCESS;
}

}  // namespace lumivex::testing
