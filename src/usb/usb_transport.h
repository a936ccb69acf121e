// USBTransport: the four transfers the register protocol and the data readers need,
// plus the release of the device. The libusb transport talks to real hardware; the
// virtual scanner and the test doubles implement the same interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace lumivex {

// The setup packet of a vendor request on the default control pipe. Bit 7 of the
// request type gives the direction: 0xC0 reads from the device, 0x40 writes to it.
struct ControlSetup {
    uint8_t requestType = 0;
    uint8_t request = 0;
    uint16_t value = 0;
    uint16_t index = 0;

    bool isIn() const { return (requestType & 0x80) != 0; }
};

class USBTransport {
  public:
    static constexpr double kTransferTimeoutSeconds = 5.0;

    virtual ~USBTransport() = default;

    // An OUT request sends `outData`; an IN request receives up to `inLength` bytes and
    // returns what arrived (possibly fewer, possibly none). Throws ScannerError::usb.
    virtual std::vector<uint8_t> controlTransfer(const ControlSetup& setup,
                                                 std::span<const uint8_t> outData,
                                                 std::size_t inLength) = 0;

    // One synchronous read on the bulk-in pipe (0x81) into `buffer`, at most its size;
    // returns the number of bytes received (0 when nothing arrived). Throws ScannerError::usb.
    virtual std::size_t bulkRead(std::span<uint8_t> buffer, double timeoutSeconds) = 0;

    // One synchronous write on the bulk-out pipe (0x02); returns the bytes transferred.
    virtual std::size_t bulkWrite(std::span<const uint8_t> data) = 0;

    // Empties the bulk-in pipe after an abandoned stream, clears both stalls and marks the
    // device for a reset at close. Returns the bytes discarded; never throws.
    virtual std::size_t drainBulkStream() = 0;

    // Releases the device; idempotent and never throws.
    virtual void close() noexcept = 0;
};

}  // namespace lumivex
