// VirtualTransport: the USBTransport of the virtual scanner. It claims the twin's
// interface when it is made and releases it at close; a close after a drained bulk
// stream resets the device, as the hardware transport does.
#pragma once

#include <memory>

#include "usb/usb_transport.h"
#include "virtual/virtual_scanner.h"

namespace lumivex {

class VirtualTransport final : public USBTransport {
  public:
    // Claims the interface; throws ScannerError::usb when another transport holds it.
    explicit VirtualTransport(std::shared_ptr<VirtualScanner> scanner);
    ~VirtualTransport() override;

    std::vector<uint8_t> controlTransfer(const ControlSetup& setup,
                                         std::span<const uint8_t> outData,
                                         std::size_t inLength) override;
    std::size_t bulkRead(std::span<uint8_t> buffer, double timeoutSeconds) override;
    std::size_t bulkWrite(std::span<const uint8_t> data) override;
    std::size_t drainBulkStream() override;
    void close() noexcept override;

    bool needsReset() const { return needsReset_; }
    bool closed() const { return closed_; }
    const std::shared_ptr<VirtualScanner>& scanner() const { return scanner_; }

  private:
    void requireOpen(const char* what, std::size_t length) const;

    std::shared_ptr<VirtualScanner> scanner_;
    bool needsReset_ = false;
    bool closed_ = false;
};

}  // namespace lumivex
