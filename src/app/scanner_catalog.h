// The scanners the application can use and the step from a listed scanner to an opened one,
// so that a job drives the scanner the user chose rather than whichever is found first.
//
// ScannerCatalog lists every place scanners come from — the attached USB devices and, when
// asked for, virtual scanners — as the command line shows them. ScannerOpener turns a scanner
// of the device monitor's live list (the desktop's sidebar) into the source its job opens.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "usb/scanner_source.h"

namespace lumivex {

struct ScannerEntry {
    // Unique among the listed scanners while this one stays attached: the USB device's id
    // (bus, address and port path); a device outside the bus (the virtual scanner) gets the
    // number of its source, counted from 1, which no USB id can be.
    uint64_t id = 0;
    std::string location;  // "usb:001:004", "virtual"
    uint16_t productID = 0;
    std::string
        name;  // model name for a known product id, else the device's, else "Plustek Scanner"
    std::string serial;  // empty when the device has none
    bool supported = false;

    bool operator==(const ScannerEntry&) const = default;
};

// The entry a listing makes: the display name and the supported flag from its product id.
ScannerEntry scannerEntryFor(const ScannerListing& listing);

// A source that opens exactly the scanner `listing` of `source`: it checks when the job opens
// it that the scanner is still attached (ScannerError::notFound otherwise), that Lumivex
// drives it, and that the device that answered carries the listed serial number.
std::unique_ptr<ScannerSource> chosenScanner(std::shared_ptr<ScannerSource> source,
                                             ScannerListing listing);

class ScannerCatalog {
  public:
    // Sources are listed in the order they were added.
    void addSource(std::shared_ptr<ScannerSource> source);

    // Every scanner of every source, supported or not.
    std::vector<ScannerEntry> list() const;

    // A source that opens exactly the scanner listed as `id` (see chosenScanner). Throws
    // ScannerError::notFound when `id` is not listed now.
    std::unique_ptr<ScannerSource> sourceFor(uint64_t id) const;

  private:
    struct Listed {
        ScannerEntry entry;
        ScannerListing listing;
        std::shared_ptr<ScannerSource> source;
    };
    std::vector<Listed> listAll() const;

    std::vector<std::shared_ptr<ScannerSource>> sources_;
};

// Opens the scanners of the device monitor's list: USB devices through the hardware source,
// each checked to be the one listed; virtual scanners through the twin registered under the
// id their watch gave them.
class ScannerOpener {
  public:
    // Opens USB devices through `usb`; by default the attached hardware.
    explicit ScannerOpener(std::shared_ptr<ScannerSource> usb = nullptr);

    // The twin that a virtual device watch lists as `id`.
    void addVirtual(uint64_t id, std::shared_ptr<ScannerSource> twin);

    std::unique_ptr<ScannerSource> sourceFor(const USBScanner& scanner) const;

  private:
    std::shared_ptr<ScannerSource> usb_;
    std::map<uint64_t, std::shared_ptr<ScannerSource>> virtual_;
};

}  // namespace lumivex
