// ScannerCatalog: the scanners the application can use, over every place they come from —
// the attached USB devices and, when asked for, virtual scanners — each with an id that stays
// the same while it is attached, the name the user sees and whether Lumivex can drive it; and
// the step from a listed scanner to an opened one, so a job drives the scanner the user chose
// rather than whichever is found first.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "usb/scanner_source.h"

namespace lumivex {

struct ScannerEntry {
    // The source's location of the device ("usb:001:004", "virtual"); a second device at the
    // same location in another source gets "#2" appended, and so on.
    std::string id;
    uint16_t productID = 0;
    std::string
        name;  // model name for a known product id, else the device's, else "Plustek Scanner"
    std::string serial;  // empty when the device has none
    bool supported = false;

    bool operator==(const ScannerEntry&) const = default;
};

// The entry a listing makes: the display name and the supported flag from its product id.
ScannerEntry scannerEntryFor(const ScannerListing& listing);

class ScannerCatalog {
  public:
    // Sources are listed in the order they were added.
    void addSource(std::shared_ptr<ScannerSource> source);

    // Every scanner of every source, supported or not.
    std::vector<ScannerEntry> list() const;

    // A source that opens exactly the scanner listed as `id`, for a scan job. It checks when
    // the job opens it that the scanner is still attached (ScannerError::notFound otherwise)
    // and that it is one Lumivex drives. Throws ScannerError::notFound when `id` is not
    // listed now.
    std::unique_ptr<ScannerSource> sourceFor(const std::string& id) const;

  private:
    struct Listed {
        ScannerEntry entry;
        ScannerListing listing;
        std::shared_ptr<ScannerSource> source;
    };
    std::vector<Listed> listAll() const;

    std::vector<std::shared_ptr<ScannerSource>> sources_;
};

}  // namespace lumivex
