// VirtualScannerSource: the ScannerSource of the virtual scanner. It lists one
// OpticFilm 8100 at location "virtual" and opens it as a VirtualTransport paired with the
// twin's VirtualClock, which the driver must use for every wait.
#pragma once

#include <memory>

#include "usb/scanner_source.h"
#include "virtual/virtual_scanner.h"

namespace lumivex {

class VirtualScannerSource final : public ScannerSource {
  public:
    static constexpr const char* kName = "OpticFilm 8100";
    static constexpr const char* kLocation = "virtual";

    // A source over a new twin built with `options`.
    explicit VirtualScannerSource(VirtualScannerOptions options = {});
    // A source over an existing twin, which a test keeps to inspect after the job.
    explicit VirtualScannerSource(std::shared_ptr<VirtualScanner> scanner);

    const std::shared_ptr<VirtualScanner>& scanner() const { return scanner_; }
    const std::shared_ptr<VirtualClock>& clock() const { return scanner_->clock(); }

    // The twin, or nothing while it is unplugged.
    std::vector<ScannerListing> list() override;
    // Claims the twin; throws ScannerError::notFound while it is unplugged and
    // ScannerError::usb while another transport holds it.
    OpenedScanner open() override;

  private:
    std::shared_ptr<VirtualScanner> scanner_;
};

}  // namespace lumivex
