// Fault injection of the virtual scanner: the faults as the command line names them, and
// switching them on and off on a running twin.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "base/log.h"
#include "base/scanner_error.h"
#include "virtual/virtual_scanner.h"
#include "virtual/virtual_scanner_internals.h"

namespace lumivex {

using namespace virtual_device;

// --- Faults from the command line -----------------------------------------------------------

bool applyVirtualFault(VirtualFaults& faults, std::string_view text) {
    auto [name, value] = [&]() -> std::pair<std::string_view, std::string_view> {
        auto eq = text.find('=');
        if (eq == std::string_view::npos) {
            return {text, {}};
        }
        return {text.substr(0, eq), text.substr(eq + 1)};
    }();
    auto parseNumber = [](std::string_view digits, unsigned long long& out) {
        int base = 10;
        if (digits.starts_with("0x") || digits.starts_with("0X")) {
            digits.remove_prefix(2);
            base = 16;
        }
        auto result = std::from_chars(digits.data(), digits.data() + digits.size(), out, base);
        return !digits.empty() && result.ec == std::errc() &&
               result.ptr == digits.data() + digits.size();
    };
    if (!value.empty() && name != "bad-link" && name != "unplug-after") {
        return false;
    }
    if (name == "carriage-away") {
        faults.carriageAwayFromHome = true;
    } else if (name == "stuck-motor") {
        faults.stuckMotor = true;
    } else if (name == "no-data") {
        faults.noDataAfterStart = FaultScope::all;
    } else if (name == "no-data-image") {
        faults.noDataAfterStart = FaultScope::imagePasses;
    } else if (name == "no-data-strip") {
        faults.noDataAfterStart = FaultScope::strips;
    } else if (name == "short-read" || name == "short-read-once") {
        faults.shortBulkReads =
            BulkReadFault{name == "short-read" ? FaultRepeat::always : FaultRepeat::once,
                          FaultScope::imagePasses};
    } else if (name == "empty-read" || name == "empty-read-once") {
        faults.emptyBulkReads =
            BulkReadFault{name == "empty-read" ? FaultRepeat::always : FaultRepeat::once,
                          FaultScope::imagePasses};
    } else if (name == "bad-link") {
        unsigned long long byte = 0;
        if (!value.empty() && (!parseNumber(value, byte) || byte > 0xFF || byte == kLinkStatusOK)) {
            return false;
        }
        faults.badLinkStatus = static_cast<uint8_t>(byte);
    } else if (name == "lamp-stays-bright") {
        faults.lampStaysBright = true;
    } else if (name == "unplug-after") {
        unsigned long long bytes = 0;
        if (!parseNumber(value, bytes)) {
            return false;
        }
        faults.unplugAfterImageBytes = static_cast<std::size_t>(bytes);
    } else if (name == "white-dropouts") {
        faults.whiteDropouts = true;
    } else {
        return false;
    }
    return true;
}

std::vector<std::string> virtualFaultNames() {
    return {"carriage-away",   "stuck-motor",     "no-data",           "no-data-image",
            "no-data-strip",   "short-read",      "short-read-once",   "empty-read",
            "empty-read-once", "bad-link[=BYTE]", "lamp-stays-bright", "unplug-after=BYTES",
            "white-dropouts"};
}

VirtualFaults VirtualScanner::faults() const {
    std::lock_guard lock(mutex_);
    return options_.faults;
}

void VirtualScanner::setFaults(const VirtualFaults& faults) {
    std::lock_guard lock(mutex_);
    advanceTo(clock_->now());
    bool wasAway = options_.faults.carriageAwayFromHome;
    options_.faults = faults;
    if (faults.carriageAwayFromHome && !wasAway && motion_ == Motion::idle && position_ == 0) {
        position_ = P::kAwayFromHomeSteps;
    }
    shortReadUsed_ = false;
    emptyReadUsed_ = false;
}

bool VirtualScanner::faultApplies(const std::optional<BulkReadFault>& fault, bool& usedOnce) const {
    if (!fault || !acquisition_ || !scopeMatches(fault->scope, acquisition_->imagePass)) {
        return false;
    }
    if (fault->repeat == FaultRepeat::once) {
        if (usedOnce) {
            return false;
        }
        usedOnce = true;
    }
    return true;
}

}  // namespace lumivex
