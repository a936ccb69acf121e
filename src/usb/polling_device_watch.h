// PollingDeviceWatch: follows attached devices by listing them again and again and
// reporting the difference. It is how the monitor follows the bus where libusb has no
// hotplug support; any list function will do.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "usb/device_watch.h"

namespace lumivex {

class PollingDeviceWatch final : public DeviceWatch {
  public:
    using Lister = std::function<std::vector<USBScanner>()>;
    static constexpr std::chrono::milliseconds kDefaultInterval{1000};

    explicit PollingDeviceWatch(Lister list, std::chrono::milliseconds interval = kDefaultInterval);
    ~PollingDeviceWatch() override;
    PollingDeviceWatch(const PollingDeviceWatch&) = delete;
    PollingDeviceWatch& operator=(const PollingDeviceWatch&) = delete;

    // Lists once on the calling thread, then again every interval on the watch's thread.
    std::vector<USBScanner> start(DeviceEvents events) override;
    void stop() noexcept override;

  private:
    void run(DeviceEvents events);
    // Reports what changed since the last listing and remembers this one.
    void compare(const std::vector<USBScanner>& listed, const DeviceEvents& events);

    Lister list_;
    std::chrono::milliseconds interval_;
    std::vector<uint64_t> known_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace lumivex
