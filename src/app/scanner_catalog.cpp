#include "app/scanner_catalog.h"

#include <map>
#include <utility>

#include "base/log.h"
#include "base/scanner_error.h"
#include "usb/model_names.h"

namespace lumivex {
namespace {

constexpr const char* kNotAttached =
    "No Plustek scanner found. Connect the scanner with USB and switch it on.";

// Opens one listed scanner through the source that lists it. The source opens the supported
// device it finds; the listing and the serial number make sure it is the chosen one.
class ChosenScanner final : public ScannerSource {
  public:
    ChosenScanner(std::shared_ptr<ScannerSource> source, ScannerListing listing)
        : source_(std::move(source)), listing_(std::move(listing)) {}

    std::vector<ScannerListing> list() override { return {listing_}; }

    OpenedScanner open() override {
        bool attached = false;
        for (const auto& now : source_->list()) {
            attached = attached ||
                       (now.location == listing_.location && now.productID == listing_.productID);
        }
        if (!attached) {
            throw ScannerError::notFound(kNotAttached);
        }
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

}  // namespace

ScannerEntry scannerEntryFor(const ScannerListing& listing) {
    ScannerEntry entry;
    entry.id = listing.location;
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
    std::map<std::string, int> seen;
    for (const auto& source : sources_) {
        for (auto& listing : source->list()) {
            Listed listed{scannerEntryFor(listing), std::move(listing), source};
            const int count = ++seen[listed.entry.id];
            if (count > 1) {
                listed.entry.id.append(1, '#').append(std::to_string(count));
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

std::unique_ptr<ScannerSource> ScannerCatalog::sourceFor(const std::string& id) const {
    for (auto& listed : listAll()) {
        if (listed.entry.id == id) {
            return std::make_unique<ChosenScanner>(std::move(listed.source),
                                                   std::move(listed.listing));
        }
    }
    throw ScannerError::notFound(kNotAttached);
}

}  // namespace lumivex
