/*
 * Turns a scanner picked from a list into a source that opens that scanner, in two steps: choosing
 * only wraps the source and the listing, and the device is touched when the job calls open().
 * ScannerCatalog asks its sources afresh on each call and finds the choice by entry id, while
 * ScannerOpener starts from a listing it is given and looks among its registered twins first. Both
 * hand real devices to ChosenScanner, which checks attachment, support and serial number around
 * the open.
 */
#include "app/scanner_catalog.h"

#include <utility>

#include "base/log.h"
#include "base/scanner_error.h"
#include "usb/model_names.h"
#include "usb/usb_scanner_source.h"

namespace lumivex {
namespace {

constexpr const char* kNotAttached =
    "No Plustek scanner found. Connect the scanner with USB and switch it on.";

// Name and serial are not compared: the serial gets its own check in ChosenScanner::open, once the
// device has answered.
bool sameDevice(const ScannerListing& a, const ScannerListing& b) {
    return a.id == b.id && a.location == b.location && a.productID == b.productID;
}

// Opens one listed scanner through the source that lists it. The source opens the supported
// device it finds; the listing and the serial number make sure it is the chosen one.
class ChosenScanner final : public ScannerSource {
  public:
    ChosenScanner(std::shared_ptr<ScannerSource> source, ScannerListing listing)
        : source_(std::move(source)), listing_(std::move(listing)) {}

    // Answers from the stored listing without asking the source, so a scanner unplugged since is
    // still listed here; open() is what notices.
    std::vector<ScannerListing> list() override { return {listing_}; }

    OpenedScanner open() override {
        bool attached = false;
        // Listed again now because time may have passed since the choice. A device that comes back
        // at another location, say usb:001:005 instead of usb:001:004, no longer matches and
        // counts as not attached.
        for (const auto& now : source_->list()) {
            attached = attached || sameDevice(now, listing_);
        }
        if (!attached) {
            throw ScannerError::notFound(kNotAttached);
        }
        // The catalog lists unsupported scanners too, so one can be chosen; it is refused here
        // before the source opens anything.
        if (!isSupportedProductID(listing_.productID)) {
            throw ScannerError::notFound(
                formatText("This Plustek scanner (USB ID 07b3:%04x) is not supported. Only the "
                           "OpticFilm 8100 (V2, 07b3:1824) is.",
                           static_cast<unsigned>(listing_.productID)));
        }
        OpenedScanner opened = source_->open();
        // With two supported scanners attached the source may answer with the other one;
        // scanning the wrong film would be worse than refusing.
        if (!listing_.serial.empty() && opened.serialNumber &&
            *opened.serialNumber != listing_.serial) {
            // The caller never receives this scanner, so it is closed here before the throw.
            opened.transport->close();
            throw ScannerError::usb(
                "Another Plustek scanner answered instead of the one chosen. Disconnect the "
                "other scanner, then scan again.");
        }
        return opened;
    }

  private:
    std::shared_ptr<ScannerSource> source_;
    ScannerListing listing_;
};

// A twin opened as it is: the virtual device watch's listing is the twin's only device.
class TwinScanner final : public ScannerSource {
  public:
    explicit TwinScanner(std::shared_ptr<ScannerSource> twin) : twin_(std::move(twin)) {}
    std::vector<ScannerListing> list() override { return twin_->list(); }
    OpenedScanner open() override { return twin_->open(); }

  private:
    std::shared_ptr<ScannerSource> twin_;
};

}  // namespace

std::unique_ptr<ScannerSource> chosenScanner(std::shared_ptr<ScannerSource> source,
                                             ScannerListing listing) {
    return std::make_unique<ChosenScanner>(std::move(source), std::move(listing));
}

ScannerEntry scannerEntryFor(const ScannerListing& listing) {
    ScannerEntry entry;
    entry.id = listing.id;
    entry.location = listing.location;
    entry.productID = listing.productID;
    entry.name = modelName(listing.productID, listing.name);
    entry.serial = listing.serial;
    entry.supported = isSupportedProductID(listing.productID);
    return entry;
}

void ScannerCatalog::addSource(std::shared_ptr<ScannerSource> source) {
    sources_.push_back(std::move(source));
}

std::vector<ScannerCatalog::Listed> ScannerCatalog::listAll() const {
    std::vector<Listed> all;
    for (std::size_t i = 0; i < sources_.size(); ++i) {
        for (auto& listing : sources_[i]->list()) {
            // Only the entry's id is rewritten below: a device with id 0 from the second source (i
            // = 1) is shown as 2. The listing keeps 0, which sameDevice needs to match what the
            // source lists at open time.
            Listed listed{scannerEntryFor(listing), listing, sources_[i]};
            if (listed.entry.id == 0) {
                listed.entry.id = i + 1;  // bus byte 0: clear of every USB id
            }
            all.push_back(std::move(listed));
        }
    }
    return all;
}

std::vector<ScannerEntry> ScannerCatalog::list() const {
    std::vector<ScannerEntry> entries;
    for (auto& listed : listAll()) {
        entries.push_back(std::move(listed.entry));
    }
    return entries;
}

// Matches the entry's id, the one list() shows, not the listing's own.
std::unique_ptr<ScannerSource> ScannerCatalog::sourceFor(uint64_t id) const {
    for (auto& listed : listAll()) {
        if (listed.entry.id == id) {
            return chosenScanner(std::move(listed.source), std::move(listed.listing));
        }
    }
    throw ScannerError::notFound(kNotAttached);
}

ScannerOpener::ScannerOpener(std::shared_ptr<ScannerSource> usb)
    : usb_(usb ? std::move(usb) : std::make_shared<UsbScannerSource>()) {}

void ScannerOpener::addVirtual(uint64_t id, std::shared_ptr<ScannerSource> twin) {
    // Registering an id again replaces its earlier twin.
    virtual_[id] = std::move(twin);
}

std::unique_ptr<ScannerSource> ScannerOpener::sourceFor(const USBScanner& scanner) const {
    // The map keeps its share of the twin, so each job for this id opens the same one.
    if (auto twin = virtual_.find(scanner.id); twin != virtual_.end()) {
        return std::make_unique<TwinScanner>(twin->second);
    }
    return chosenScanner(usb_, scanner);
}

}  // namespace lumivex
