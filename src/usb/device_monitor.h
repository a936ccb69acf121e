// DeviceMonitor: the list of attached Plustek scanners (vendor 0x07B3, every product id)
// that the scanner choice shows, kept up to date as devices come and go.
//
// The list belongs to one thread, the owner: the one that creates the monitor and calls
// `start` (in the desktop application the Qt main thread). The watches report from their
// own threads (libusb calls its hotplug callbacks on its event thread), so every change
// is handed to the owner through the dispatcher, a function that runs a closure on the
// owner thread later (in the application a queued call into the Qt event loop; in tests a
// queue the test drains). The list is read and changed only on the owner thread, and the
// change callbacks run there too, once per added or removed scanner.
//
// Rules of the list: scanners in the order they were first seen; one entry per attached
// device (by id); an unplugged device removes only its own entry; `start` a second time
// does nothing; devices attached when `start` runs are listed before it returns.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "usb/device_watch.h"
#include "usb/scanner_source.h"

namespace lumivex {

class DeviceMonitor {
  public:
    using Dispatcher = std::function<void(std::function<void()>)>;

    // Follows the given watches; `dispatcher` runs a closure on the owner thread. Closures
    // dispatched after the monitor is gone do nothing.
    DeviceMonitor(std::vector<std::shared_ptr<DeviceWatch>> watches, Dispatcher dispatcher);
    ~DeviceMonitor();
    DeviceMonitor(const DeviceMonitor&) = delete;
    DeviceMonitor& operator=(const DeviceMonitor&) = delete;

    void start();
    // Stops the watches; the list keeps what it holds. Called by the destructor.
    void stop() noexcept;
    bool started() const;

    const std::vector<USBScanner>& scanners() const;
    // Called on the owner thread after every change of `scanners`.
    void onChange(std::function<void()> callback);

  private:
    struct State;
    std::shared_ptr<State> state_;
    std::vector<std::shared_ptr<DeviceWatch>> watches_;
};

// The name a scanner list shows: the model name for a known product id whatever the
// device's product string says, else that string, else "Plustek Scanner".
std::string displayName(const USBScanner& scanner);

}  // namespace lumivex
