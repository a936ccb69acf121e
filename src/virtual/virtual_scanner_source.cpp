/*
 * Presents one shared simulated scanner as something that can be listed and opened. Both paths
 * check the unplugged flag at the time of the call, so a scanner listed earlier can still be
 * refused by open. The opened result shares the scanner's own clock, so waits and transfers run on
 * one time line.
 */
#include "virtual/virtual_scanner_source.h"

#include "base/scanner_error.h"
#include "virtual/virtual_scanner_internals.h"
#include "virtual/virtual_transport.h"

namespace lumivex {

VirtualScannerSource::VirtualScannerSource(VirtualScannerOptions options)
    : scanner_(std::make_shared<VirtualScanner>(std::move(options))) {}

VirtualScannerSource::VirtualScannerSource(std::shared_ptr<VirtualScanner> scanner)
    : scanner_(std::move(scanner)) {}

std::vector<ScannerListing> VirtualScannerSource::list() {
    if (scanner_->unplugged()) {
        return {};
    }
    return {ScannerListing{kPlustekVendorID, kOpticFilm8100V2ProductID, kName,
                           scanner_->options().serialNumber, kLocation}};
}

OpenedScanner VirtualScannerSource::open() {
    if (scanner_->unplugged()) {
        throw ScannerError::notFound(virtual_device::kNotFoundMessage);
    }
    OpenedScanner opened;
    // Constructing the transport claims the scanner, so a refused claim throws here and no
    // half-filled result reaches the caller.
    opened.transport = std::make_unique<VirtualTransport>(scanner_);
    opened.clock = scanner_->clock();
    opened.serialNumber = scanner_->options().serialNumber;
    return opened;
}

}  // namespace lumivex
