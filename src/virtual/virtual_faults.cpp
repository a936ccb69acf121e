// Fault injection of the virtual scanner: the faults as the command line names them, and
// switching them on and off on a running twin.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
#include <utility>

#include "base/log.h"
#include "base/scanner_error.h"
#include "virtual/virtual_scanner.h"
#include "virtual/virtual_scanner_internals.h"

namespace lumivex {

using namespace virtual_device;

// --- Faults from the command line -----------------------------------------------------------

namespace {

// The parser, the name lookups and the list of accepted names all read this table and the next
// one. A kind without an entry here cannot be aimed and is logged as "?".
constexpr std::pair<DeviceFault, std::string_view> kDeviceFaultNames[] = {
    {DeviceFault::unplug, "unplug"},           {DeviceFault::busy, "busy"},
    {DeviceFault::transferTimeout, "timeout"}, {DeviceFault::emptyRead, "empty-read"},
    {DeviceFault::motorStall, "stall"},        {DeviceFault::lampFailure, "lamp-failure"},
};

constexpr std::pair<DevicePhase, std::string_view> kDevicePhaseNames[] = {
    {DevicePhase::open, "open"},
    {DevicePhase::warmUp, "warm-up"},
    {DevicePhase::calibration, "calibration"},
    {DevicePhase::positioning, "positioning"},
    {DevicePhase::imagePass, "image-pass"},
    {DevicePhase::afterImagePass, "after-pass"},
};

template <class Enum, std::size_t N>
std::optional<Enum> enumOfName(const std::pair<Enum, std::string_view> (&table)[N],
                               std::string_view name) {
    // The comparison is exact and case-sensitive, so "Stall" finds nothing.
    for (const auto& [value, text] : table) {
        if (text == name) {
            return value;
        }
    }
    return std::nullopt;
}

// "KIND@PHASE" or "KIND@PHASE#N".
std::optional<AimedFault> parseAimedFault(std::string_view text) {
    // Example: "stall@image-pass#2" splits at the '@' into "stall" and "image-pass#2", then at the
    // '#' into the phase "image-pass" and the digits "2", giving motorStall, imagePass and
    // occurrence 2. Without a '#' the occurrence stays 1. A second '@' ends up in the phase text,
    // which then matches no name.
    const auto at = text.find('@');
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view phaseText = text.substr(at + 1);
    int occurrence = 1;
    if (const auto hash = phaseText.find('#'); hash != std::string_view::npos) {
        const std::string_view digits = phaseText.substr(hash + 1);
        const auto result =
            std::from_chars(digits.data(), digits.data() + digits.size(), occurrence);
        // Each test catches a different bad count: "#" has no digits, "#2x" stops before the end,
        // and "#0" is below 1. The error code matters for a number too large for int: from_chars
        // then leaves occurrence at 1, which would otherwise pass as a valid count.
        if (digits.empty() || result.ec != std::errc() ||
            result.ptr != digits.data() + digits.size() || occurrence < 1) {
            return std::nullopt;
        }
        phaseText = phaseText.substr(0, hash);
    }
    const auto fault = enumOfName(kDeviceFaultNames, text.substr(0, at));
    const auto phase = enumOfName(kDevicePhaseNames, phaseText);
    // Busy pairs with the open phase alone; the other kinds are accepted with whichever phase is
    // named.
    if (!fault || !phase || (*fault == DeviceFault::busy && *phase != DevicePhase::open)) {
        return std::nullopt;
    }
    return AimedFault{*fault, *phase, occurrence};
}

}  // namespace

std::string_view deviceFaultName(DeviceFault fault) noexcept {
    for (const auto& [value, text] : kDeviceFaultNames) {
        if (value == fault) {
            return text;
        }
    }
    return "?";
}

std::string_view devicePhaseName(DevicePhase phase) noexcept {
    for (const auto& [value, text] : kDevicePhaseNames) {
        if (value == phase) {
            return text;
        }
    }
    return "?";
}

bool applyVirtualFault(VirtualFaults& faults, std::string_view text) {
    // An '@' settles the form at once: such text is not tried against the plain names below, and a
    // malformed aimed fault leaves `faults` untouched. Valid ones accumulate in the order given,
    // while a repeated plain name overwrites its setting.
    if (text.find('@') != std::string_view::npos) {
        const auto aimed = parseAimedFault(text);
        if (aimed) {
            faults.aimed.push_back(*aimed);
        }
        return aimed.has_value();
    }
    // Splits at the first '='. "bad-link" and "bad-link=" both come out with an empty value, so
    // the code below treats them alike.
    auto [name, value] = [&]() -> std::pair<std::string_view, std::string_view> {
        auto eq = text.find('=');
        if (eq == std::string_view::npos) {
            return {text, {}};
        }
        return {text.substr(0, eq), text.substr(eq + 1)};
    }();
    // Accepts decimal, or hexadecimal after 0x: "0x1F" gives 31 and "31" gives the same. The whole
    // text must be consumed, so "12k", a bare "0x" and, because the target is unsigned, "-1" are
    // refused.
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
    // A value on a plain switch is an error, so "stuck-motor=1" is refused instead of having its
    // value ignored.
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
        // The "-once" form shares one slot with the permanent form, so whichever is applied last
        // decides. The empty reads below work the same way.
        faults.shortBulkReads =
            BulkReadFault{name == "short-read" ? FaultRepeat::always : FaultRepeat::once,
                          FaultScope::imagePasses};
    } else if (name == "empty-read" || name == "empty-read-once") {
        faults.emptyBulkReads =
            BulkReadFault{name == "empty-read" ? FaultRepeat::always : FaultRepeat::once,
                          FaultScope::imagePasses};
    } else if (name == "bad-link") {
        unsigned long long byte = 0;
        // A missing value is allowed here and leaves the byte at 0. A given value must fit in one
        // byte and differ from kLinkStatusOK.
        if (!value.empty() && (!parseNumber(value, byte) || byte > 0xFF || byte == kLinkStatusOK)) {
            return false;
        }
        faults.badLinkStatus = static_cast<uint8_t>(byte);
    } else if (name == "lamp-stays-bright") {
        faults.lampStaysBright = true;
    } else if (name == "unplug-after") {
        unsigned long long bytes = 0;
        // The byte count is required: an empty value has no digits and fails the parse.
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
    // An aimed fault: "{unplug|busy|...}@{open|warm-up|...}[#N]".
    auto alternatives = [](const auto& table) {
        std::string text;
        for (const auto& [value, name] : table) {
            text.append(text.empty() ? "{" : "|").append(name);
        }
        return text.append("}");
    };
    const std::string aimed =
        alternatives(kDeviceFaultNames) + "@" + alternatives(kDevicePhaseNames) + "[#N]";
    return {"carriage-away",     "stuck-motor",
            "no-data",           "no-data-image",
            "no-data-strip",     "short-read",
            "short-read-once",   "empty-read",
            "empty-read-once",   "bad-link[=BYTE]",
            "lamp-stays-bright", "unplug-after=BYTES",
            "white-dropouts",    aimed};
}

VirtualFaults VirtualScanner::faults() const {
    std::lock_guard lock(mutex_);
    return options_.faults;
}

void VirtualScanner::setFaults(const VirtualFaults& faults) {
    std::lock_guard lock(mutex_);
    // Must come before options_ changes, so that the time up to now is accounted for under the old
    // faults.
    advanceTo(clock_->now());
    bool wasAway = options_.faults.carriageAwayFromHome;
    options_.faults = faults;
    // Only switching the fault on moves the carriage, and only when it rests at position 0.
    // Setting the same fault again, or clearing it, leaves the carriage where it is.
    if (faults.carriageAwayFromHome && !wasAway && motion_ == Motion::idle && position_ == 0) {
        position_ = P::kAwayFromHomeSteps;
    }
    // One-time read faults and aimed faults are armed afresh, even when the new set equals the old
    // one. The flags for an unplugged device, a jam and a dead lamp are not touched here;
    // powerCycle clears them.
    shortReadUsed_ = false;
    emptyReadUsed_ = false;
    aimedSpent_.assign(faults.aimed.size(), false);
}

bool VirtualScanner::faultApplies(const std::optional<BulkReadFault>& fault, bool& usedOnce) const {
    // The scope is tested before usedOnce is set, so a read outside the fault's scope does not use
    // up a one-time fault. A true result does use it up, so ask once per read.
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

// --- Aimed faults ---------------------------------------------------------------------------

bool VirtualScanner::strikes(DeviceFault kind) {
    const auto& aimed = options_.faults.aimed;
    // Keeps one spent flag per aimed fault, so indexing by k stays in range even if the list was
    // filled without setFaults.
    aimedSpent_.resize(aimed.size(), false);
    for (std::size_t k = 0; k < aimed.size(); ++k) {
        const AimedFault& f = aimed[k];
        // For open and warm-up the occurrence number is ignored: "stall@warm-up#3" already strikes
        // at the first warm-up. In the other phases it has to match the current occurrence.
        const bool oncePerOpening = f.phase == DevicePhase::open || f.phase == DevicePhase::warmUp;
        if (!aimedSpent_[k] && f.fault == kind && f.phase == phase_ &&
            (oncePerOpening || f.occurrence == phaseOccurrence_)) {
            // One call spends one entry, so listing the same fault twice makes two successive
            // matching calls strike.
            aimedSpent_[k] = true;
            logInfo("virtual scanner: ", deviceFaultName(kind), " at ", devicePhaseName(phase_),
                    " #", phaseOccurrence_);
            return true;
        }
    }
    return false;
}

void VirtualScanner::enterPhase(DevicePhase phase, int occurrence, double now) {
    // Entering the current phase again with the same occurrence changes nothing. Without this
    // return, a repeated call would let a second transfer of the phase count as its first.
    if (phase == phase_ && occurrence == phaseOccurrence_) {
        return;
    }
    // The phase fields are set before strikes is asked, because it matches against them. Motor and
    // lamp faults take effect here on entry; unplug and timeout wait for a transfer.
    phase_ = phase;
    phaseOccurrence_ = occurrence;
    phaseTransferSeen_ = false;
    if (strikes(DeviceFault::motorStall)) {
        jamCarriage(now);
    }
    if (strikes(DeviceFault::lampFailure)) {
        lampDead_ = true;
    }
}

void VirtualScanner::jamCarriage(double now) {
    // The position is computed while jammed_ is still unset, so the carriage sticks where its
    // motion had brought it at `now`.
    jamPosition_ = positionAt(now);
    jammed_ = true;
}

// Transfer faults strike the first transfer of a phase that can meet them: the warm-up's
// first write (the job reads the status before it warms up), the first bulk read of a
// calibration or pass (handled by bulkRead itself), and any transfer of the other phases.
void VirtualScanner::strikeOnTransfer(bool bulk, bool write, const ControlSetup* setup,
                                      std::size_t length, VirtualTransfer& t) {
    const bool dataPhase = phase_ == DevicePhase::calibration || phase_ == DevicePhase::imagePass;
    const bool eligible = phase_ == DevicePhase::warmUp ? write && !bulk
                          : dataPhase                   ? false
                                                        : phase_ != DevicePhase::open;
    if (!eligible || phaseTransferSeen_) {
        return;
    }
    // Set whether or not a fault strikes, so later transfers of the same phase occurrence go
    // through untouched. If an unplug and a timeout are both aimed here, the unplug wins and the
    // timeout stays unspent.
    phaseTransferSeen_ = true;
    const char* reason = nullptr;
    if (strikes(DeviceFault::unplug)) {
        unplugged_ = true;
        reason = kNoDevice;
    } else if (strikes(DeviceFault::transferTimeout)) {
        // The timeout costs the clock the 5 seconds a real transfer would have waited, so
        // time-dependent state moves on before the error is raised.
        clock_->advance(USBTransport::kTransferTimeoutSeconds);
        reason = kTimedOut;
    }
    if (reason == nullptr) {
        return;
    }
    // The transfer is recorded as failed before anything is thrown. It is moved into the record,
    // so `t` must not be read afterwards.
    t.failed = true;
    record(std::move(t));
    if (setup != nullptr) {
        failControl(*setup, reason);
    }
    throw ScannerError::usb(concatText("USB bulk ", write ? "write" : "read", " of ", length,
                                       " bytes failed: ", reason));
}

void VirtualScanner::powerCycle() {
    std::lock_guard lock(mutex_);
    unplugged_ = false;
    // Of the configured faults only this one is dropped. The others stay in options_, and aimed
    // faults that have struck stay spent, as do the current phase and its occurrence.
    options_.faults.unplugAfterImageBytes.reset();
    registers_.fill(0);
    afe_.fill(0);
    clockRegisters_.fill(0);
    pages_.clear();
    ahbWrite_.reset();
    announced_ = 0;
    acquisition_.reset();
    motion_ = Motion::idle;
    // The carriage returns to home unless the fault that keeps it away is still configured, in
    // which case it starts from that position again.
    position_ = options_.faults.carriageAwayFromHome ? P::kAwayFromHomeSteps : 0.0;
    feedFinished_ = false;
    lamp_ = false;
    jammed_ = false;
    lampDead_ = false;
}

DevicePhase VirtualScanner::phase() const {
    std::lock_guard lock(mutex_);
    return phase_;
}

int VirtualScanner::phaseOccurrence() const {
    std::lock_guard lock(mutex_);
    return phaseOccurrence_;
}

bool VirtualScanner::carriageJammed() const {
    std::lock_guard lock(mutex_);
    return jammed_;
}

}  // namespace lumivex
