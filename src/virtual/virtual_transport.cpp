/*
 * Forwards USB calls to a shared simulated scanner and adds the state of one connection: whether
 * it is closed and whether closing must reset the device. The claim made in the constructor is
 * matched by one release in close, which the destructor also calls. After close, transfers throw,
 * while a drain returns 0.
 */
#include "virtual/virtual_transport.h"

#include "base/log.h"
#include "base/scanner_error.h"

namespace lumivex {

VirtualTransport::VirtualTransport(std::shared_ptr<VirtualScanner> scanner)
    : scanner_(std::move(scanner)) {
    // If the claim throws, the object was never constructed, so its destructor does not run and
    // cannot release a claim held by another transport.
    scanner_->claim();
}

VirtualTransport::~VirtualTransport() {
    close();
}

void VirtualTransport::requireOpen(const char* what, std::size_t length) const {
    if (closed_) {
        throw ScannerError::usb(
            concatText("USB ", what, " of ", length, " bytes failed: the transport is closed"));
    }
}

std::vector<uint8_t> VirtualTransport::controlTransfer(const ControlSetup& setup,
                                                       std::span<const uint8_t> outData,
                                                       std::size_t inLength) {
    if (closed_) {
        throw ScannerError::usb(formatText(
            "USB control transfer failed (type=0x%02x req=0x%02x val=0x%04x idx=0x%04x): %s",
            setup.requestType, setup.request, setup.value, setup.index, "the transport is closed"));
    }
    return scanner_->controlTransfer(setup, outData, inLength);
}

std::size_t VirtualTransport::bulkRead(std::span<uint8_t> buffer, double timeoutSeconds) {
    requireOpen("bulk read", buffer.size());
    return scanner_->bulkRead(buffer, timeoutSeconds);
}

std::size_t VirtualTransport::bulkWrite(std::span<const uint8_t> data) {
    requireOpen("bulk write", data.size());
    return scanner_->bulkWrite(data);
}

std::size_t VirtualTransport::drainBulkStream() {
    if (closed_) {
        return 0;
    }
    std::size_t drained = scanner_->drainBulkStream();
    // Nothing here clears this flag again, so one drain is enough to make the later close ask for
    // a reset.
    needsReset_ = true;
    return drained;
}

void VirtualTransport::close() noexcept {
    if (closed_) {
        return;
    }
    // Set before the release so that a second close, such as the destructor's, returns early
    // instead of dropping a claim that a newer transport may hold.
    closed_ = true;
    scanner_->release(needsReset_);
}

}  // namespace lumivex
