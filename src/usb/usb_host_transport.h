// USBHostTransport: the USBTransport of a real OpticFilm 8100 (V2) on libusb. Constructing
// one finds the scanner among the attached devices of vendor 0x07B3, opens it, makes sure it
// is configured, claims interface 0 and checks its two bulk endpoints; it either ends with
// everything held or throws with nothing held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/driver_clock.h"
#include "usb/usb_backend.h"
#include "usb/usb_transport.h"

namespace lumivex {

class USBHostTransport final : public USBTransport {
  public:
    static constexpr uint8_t kBulkInEndpoint = 0x81;
    static constexpr uint8_t kBulkOutEndpoint = 0x02;
    static constexpr int kInterfaceNumber = 0;
    static constexpr int kConfigurationValue = 1;
    // After a configuration change the interface can take a moment to show up.
    static constexpr int kInterfaceClaimAttempts = 30;
    static constexpr double kInterfaceClaimRetrySeconds = 0.1;
    // A drain discards at most one full ASIC buffer's worth of an abandoned stream.
    static constexpr std::size_t kDrainLimitBytes = 245760;
    static constexpr std::size_t kDrainReadBytes = 61440;
    static constexpr double kDrainReadTimeoutSeconds = 0.05;

    // Opens the scanner through libusb, waiting on the system clock between claim attempts.
    USBHostTransport();
    // Opens the scanner through `backend`; `clock` paces the claim attempts (only during
    // construction, it is not kept).
    USBHostTransport(const std::shared_ptr<UsbBackend>& backend, DriverClock& clock);
    ~USBHostTransport() override;

    USBHostTransport(const USBHostTransport&) = delete;
    USBHostTransport& operator=(const USBHostTransport&) = delete;

    std::vector<uint8_t> controlTransfer(const ControlSetup& setup,
                                         std::span<const uint8_t> outData,
                                         std::size_t inLength) override;
    std::size_t bulkRead(std::span<uint8_t> buffer, double timeoutSeconds) override;
    std::size_t bulkWrite(std::span<const uint8_t> data) override;
    std::size_t drainBulkStream() override;
    void close() noexcept override;

    uint16_t productID() const { return productID_; }
    // The device's serial number string; absent when it has none or it could not be read.
    const std::optional<std::string>& serialNumber() const { return serialNumber_; }
    // Set by a drain: the next close resets the device so the next job starts clean.
    bool needsReset() const { return needsReset_; }
    bool closed() const { return closed_; }

  private:
    void open(UsbBackend& backend, DriverClock& clock);

    uint16_t productID_ = 0;
    std::optional<std::string> serialNumber_;
    std::unique_ptr<UsbDeviceHandle> device_;
    bool needsReset_ = false;
    bool closed_ = false;
};

}  // namespace lumivex
