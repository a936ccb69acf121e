// The virtual scanner's USB endpoint: claiming and releasing the interface, vendor
// control requests, the bulk pipes and their recording.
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

// --- USB --------------------------------------------------------------------------------------

void VirtualScanner::record(VirtualTransfer transfer) {
    if (options_.recordTransfers) {
        transfers_.push_back(std::move(transfer));
    }
}

void VirtualScanner::failControl(const ControlSetup& setup, const char* reason) {
    throw ScannerError::usb(controlFailure(setup, reason));
}

// The virtual clock moves on by the full timeout before the throw, so a failed read costs the
// caller the same time as a real one.
void VirtualScanner::failBulkReadTimeout(std::size_t length, double timeoutSeconds) {
    clock_->advance(timeoutSeconds);
    throw ScannerError::usb(concatText("USB bulk read of ", length, " bytes failed: ", kTimedOut));
}

void VirtualScanner::claim() {
    std::lock_guard lock(mutex_);
    // The phase is set before the fault checks below, so that they are made with the device in its
    // opening phase.
    phase_ = DevicePhase::open;
    phaseOccurrence_ = 1;
    if (strikes(DeviceFault::unplug)) {
        // Gone between being listed and being opened.
        unplugged_ = true;
    }
    // Tested after the strike, so a device that was already gone and one that vanishes now give
    // the same error, ahead of the busy test.
    if (unplugged_) {
        throw ScannerError::notFound(kNotFoundMessage);
    }
    if (claimed_ || strikes(DeviceFault::busy)) {
        throw ScannerError::usb(
            "The scanner is in use by another app (the virtual scanner is already open). Quit "
            "VueScan or any other scanning app and try again.");
    }
    claimed_ = true;
    ++openCount_;
    // These counts and flags belong to one claim; clearing them lets the byte limit and the short
    // and empty read faults start afresh for the next user.
    imagePasses_ = 0;
    imageBytes_ = 0;
    shortReadUsed_ = false;
    emptyReadUsed_ = false;
    enterPhase(DevicePhase::warmUp, 1, clock_->now());
}

void VirtualScanner::release(bool reset) noexcept {
    std::lock_guard lock(mutex_);
    claimed_ = false;
    // Without a reset just the claim is dropped here: announced bytes, a pending memory write and
    // a running acquisition are left as they are.
    if (!reset) {
        return;
    }
    // The host's reset request is recorded even when the device is gone; only a present
    // device has USB state to reset.
    ++resetCount_;
    if (unplugged_) {
        return;
    }
    const double now = clock_->now();
    advanceTo(now);
    announced_ = 0;
    ahbWrite_.reset();
    if (acquisition_) {
        // The reset empties the ASIC's buffer; a running pass stops (and goes home when
        // AGOHOME is set).
        stopAcquisition(now, true);
        acquisition_.reset();
    }
}

// Checks for an unplugged device, brings the device up to the present, applies faults and then
// matches the request against the accepted shapes. The transfer record is built first so that
// refused requests can be logged as well as answered ones.
std::vector<uint8_t> VirtualScanner::controlTransfer(const ControlSetup& setup,
                                                     std::span<const uint8_t> out,
                                                     std::size_t inLength) {
    std::lock_guard lock(mutex_);
    VirtualTransfer t;
    t.kind = setup.isIn() ? VirtualTransfer::Kind::controlIn : VirtualTransfer::Kind::controlOut;
    t.setup = setup;
    t.length = setup.isIn() ? inLength : out.size();
    t.time = clock_->now();
    if (!setup.isIn()) {
        // The record keeps at most the first 64 bytes of the payload, while its length field holds
        // the full size.
        t.payload.assign(out.begin(),
                         out.begin() + static_cast<long>(std::min<std::size_t>(out.size(), 64)));
    }
    // This moves the record away and then throws, so nothing after a call to it may run or use t.
    auto fail = [&](const char* reason) {
        t.failed = true;
        record(std::move(t));
        failControl(setup, reason);
    };
    if (unplugged_) {
        fail(kNoDevice);
    }
    advanceTo(t.time);
    strikeOnTransfer(false, !setup.isIn(), &setup, t.length, t);

    std::vector<uint8_t> reply;
    bool handled = false;
    if (setup.requestType == kTypeIn) {
        if (setup.request == kRequestBuffer && (setup.value == 0x008E || setup.value == 0x018E) &&
            (setup.index & 0xFF) == 0x22 && inLength == 2) {
            // The high byte of the index is the register number and the request value picks the
            // bank: value 0x018E with index 0x0122 reads register 0x101. The second reply byte is
            // the link status, 0x55 unless a fault replaces it.
            int reg = (setup.index >> 8) | (setup.value == 0x018E ? 0x100 : 0);
            reply = {static_cast<uint8_t>(readRegisterLocked(reg)),
                     options_.faults.badLinkStatus.value_or(kLinkStatusOK)};
            handled = true;
        } else if (setup.request == kRequestRegister && setup.value == 0x008E && inLength == 1) {
            // The probe reports an ended feed just for the motion index, and only once the feed
            // has finished and the motor is idle; other indices get 0.
            bool feedEnded =
                (setup.index & 0xFF) == kProbeMotion && feedFinished_ && motion_ == Motion::idle;
            reply = {static_cast<uint8_t>(feedEnded ? kProbeFeedEnded : 0)};
            handled = true;
        }
    } else if (setup.requestType == kTypeOut) {
        if (setup.request == kRequestBuffer && setup.value == 0x0083 && setup.index == 0 &&
            out.size() >= 2 && out.size() % 2 == 0) {
            // The payload is a list of register and value pairs applied in order, which matters
            // for registers with side effects. An empty or odd-sized list never gets here.
            for (std::size_t k = 0; k < out.size(); k += 2) {
                writeRegisterLocked(out[k], out[k + 1]);
            }
            handled = true;
        } else if (setup.request == kRequestBuffer && setup.value == 0x0183 && setup.index == 0 &&
                   out.size() == 2) {
            writeRegisterLocked(0x100 | out[0], out[1]);
            handled = true;
        } else if (setup.request == kRequestBuffer && setup.value == 0x0082 && out.size() == 8) {
            // Both numbers are little-endian: the bytes 00 10 00 00 give 0x1000, or 4096.
            uint32_t address = littleEndian32(out, 0);
            uint32_t count = littleEndian32(out, 4);
            if (setup.index == 0x01) {
                // A new announcement replaces an unfinished one, and a count of zero merely
                // cancels it.
                ahbWrite_.reset();
                if (count > 0) {
                    ahbWrite_ = PendingAhbWrite{address, count};
                }
                handled = true;
            } else if ((setup.index == 0x00 || setup.index == 0x08) &&
                       address == kBulkReadAddress) {
                // The count replaces what was left of the previous announcement; it is not added
                // to it.
                announced_ = count;
                handled = true;
            }
        } else if (setup.request == kRequestRegister && setup.value == 0x008C && out.size() == 1) {
            clockRegisters_[setup.index & 0xFF] = out[0];
            handled = true;
        }
    }
    if (!handled) {
        // A request of unknown shape, wrong size or wrong read address ends here and fails as a
        // pipe error.
        fail(kPipeError);
    }
    t.transferred = setup.isIn() ? reply.size() : out.size();
    if (setup.isIn()) {
        t.payload = reply;
    }
    record(std::move(t));
    return reply;
}

// Treats the acquisition as one continuous run of bytes, lineBytes per line, and renders lines
// only when the copy reaches them. The caller must not ask for more than remaining(), as there are
// no lines to render past the end.
void VirtualScanner::copyStream(Acquisition& acq, uint8_t* out, std::size_t count) {
    std::size_t pos = acq.consumed;
    while (count > 0) {
        int line = static_cast<int>(pos / acq.lineBytes);
        if (line < acq.batchFirst || line >= acq.batchFirst + acq.batchLines) {
            // With lines of 100000 bytes a batch holds 41 lines; with 10000 bytes the limit of 64
            // applies. A line larger than the batch size still gets a batch of one.
            int perBatch = static_cast<int>(
                std::clamp<std::size_t>(kBatchBytes / acq.lineBytes, 1, kMaxBatchLines));
            int n = std::min(perBatch, acq.lines - line);
            acq.batch.resize(static_cast<std::size_t>(n) * acq.lineBytes / 2);
            acq.renderer->render(line, n, acq.batch.data());
            acq.batchFirst = line;
            acq.batchLines = n;
        }
        std::size_t offset = pos - static_cast<std::size_t>(acq.batchFirst) * acq.lineBytes;
        std::size_t take =
            std::min(count, static_cast<std::size_t>(acq.batchLines) * acq.lineBytes - offset);
        std::memcpy(out, reinterpret_cast<const uint8_t*>(acq.batch.data()) + offset, take);
        out += take;
        pos += take;
        count -= take;
    }
    acq.consumed = pos;
}

// Works out how many bytes this read may deliver, waits on the virtual clock until their lines
// exist, then copies them and updates the counts. Faults can cut the amount, fail the read or
// unplug the device on the way.
std::size_t VirtualScanner::bulkRead(std::span<uint8_t> buffer, double timeoutSeconds) {
    std::lock_guard lock(mutex_);
    VirtualTransfer t;
    t.kind = VirtualTransfer::Kind::bulkRead;
    t.length = buffer.size();
    t.time = clock_->now();
    // The thrower must throw: the record has been moved away, and the code after a call relies on
    // not being reached.
    auto failWith = [&](auto&& thrower) {
        t.failed = true;
        record(std::move(t));
        thrower();
    };
    if (unplugged_) {
        failWith([&] {
            throw ScannerError::usb(
                concatText("USB bulk read of ", buffer.size(), " bytes failed: ", kNoDevice));
        });
    }
    advanceTo(t.time);
    strikeOnTransfer(true, false, nullptr, buffer.size(), t);
    if (announced_ == 0 || !acquisition_ || buffer.empty()) {
        failWith([&] { failBulkReadTimeout(buffer.size(), timeoutSeconds); });
    }
    // The first bulk read of a calibration or pass meets the faults aimed at its data.
    const bool firstDataRead =
        (phase_ == DevicePhase::calibration || phase_ == DevicePhase::imagePass) &&
        !phaseTransferSeen_;
    // Marked before the faults are tried, so a read that fails still counts as the first one and a
    // retry in the same phase does not meet them again.
    phaseTransferSeen_ = phaseTransferSeen_ || firstDataRead;
    if (firstDataRead && strikes(DeviceFault::transferTimeout)) {
        failWith([&] { failBulkReadTimeout(buffer.size(), timeoutSeconds); });
    }
    if (faultApplies(options_.faults.emptyBulkReads, emptyReadUsed_) ||
        (firstDataRead && strikes(DeviceFault::emptyRead))) {
        // Neither the announced count nor the stream position changes, so the data is still there
        // for the next read.
        record(std::move(t));
        return 0;
    }
    Acquisition& acq = *acquisition_;
    std::size_t want = std::min(buffer.size(), announced_);
    // Pulled out in the middle of a read: part of it arrives, then the device is gone.
    const bool unplugAfterThisRead = firstDataRead && strikes(DeviceFault::unplug);
    if (unplugAfterThisRead) {
        want = std::max<std::size_t>(want / 2, 1);
    }
    // For example, 3000 bytes become 1500 and then 1024, and 1000 become 500. At least one byte is
    // kept, so this step does not turn the read into an empty one.
    if (faultApplies(options_.faults.shortBulkReads, shortReadUsed_)) {
        // A short packet: about half, in whole 512-byte packets when there are several.
        want = want > 1024 ? (want / 2) & ~std::size_t{511} : std::max<std::size_t>(want / 2, 1);
    }
    want = std::min(want, acq.remaining());
    if (want == 0) {
        failWith([&] { failBulkReadTimeout(buffer.size(), timeoutSeconds); });
    }
    // The read blocks until the lines it needs have been read out of the sensor.
    const std::size_t lastLine = (acq.consumed + want - 1) / acq.lineBytes;
    const double ready = acq.start + static_cast<double>(lastLine + 1) * acq.lineTime;
    double now = clock_->now();
    if (ready > now) {
        if (ready - now <= timeoutSeconds) {
            clock_->advance(ready - now);
        } else {
            clock_->advance(timeoutSeconds);
            // When the timeout runs out first, the read still succeeds with the bytes of the lines
            // finished by then, and fails only if there are none.
            want = std::min(want, acq.availableAt(clock_->now()));
            if (want == 0) {
                // The clock has already moved by the timeout, so the usual timeout helper would
                // charge it twice.
                t.failed = true;
                record(std::move(t));
                throw ScannerError::usb(
                    concatText("USB bulk read of ", buffer.size(), " bytes failed: ", kTimedOut));
            }
        }
        advanceTo(clock_->now());
    }
    bool unplugNow = false;
    if (acq.imagePass && options_.faults.unplugAfterImageBytes) {
        std::size_t limit = *options_.faults.unplugAfterImageBytes;
        // With a limit of 10000, 9000 image bytes already delivered and 4096 wanted, the read
        // delivers 1000 and then the device goes. Reaching the limit exactly also unplugs it.
        std::size_t left = limit > imageBytes_ ? limit - imageBytes_ : 0;
        if (want >= left) {
            want = left;
            unplugNow = true;
        }
    }
    if (want > 0) {
        copyStream(acq, buffer.data(), want);
    }
    // Subtracted after all the cuts above, so bytes that were not delivered stay announced and can
    // be read later.
    announced_ -= want;
    if (acq.imagePass) {
        imageBytes_ += want;
    }
    if (acq.imagePass && acq.remaining() == 0) {
        // The last line of the pass has been read: what follows is the return home.
        enterPhase(DevicePhase::afterImagePass, imagePasses_, clock_->now());
    }
    unplugNow = unplugNow || unplugAfterThisRead;
    if (unplugNow) {
        unplugged_ = true;
        // A read that got some bytes still succeeds, and the loss shows at the next transfer; a
        // read that got none reports it at once.
        if (want == 0) {
            failWith([&] {
                throw ScannerError::usb(
                    concatText("USB bulk read of ", buffer.size(), " bytes failed: ", kNoDevice));
            });
        }
    }
    t.transferred = want;
    record(std::move(t));
    return want;
}

std::size_t VirtualScanner::bulkWrite(std::span<const uint8_t> data) {
    std::lock_guard lock(mutex_);
    VirtualTransfer t;
    t.kind = VirtualTransfer::Kind::bulkWrite;
    t.length = data.size();
    t.time = clock_->now();
    const char* reason = nullptr;
    if (!unplugged_) {
        strikeOnTransfer(true, true, nullptr, data.size(), t);
    }
    if (unplugged_) {
        reason = kNoDevice;
    } else if (!ahbWrite_) {
        // Nothing announced: the device does not take the data.
        clock_->advance(USBTransport::kTransferTimeoutSeconds);
        reason = kTimedOut;
    }
    if (reason != nullptr) {
        t.failed = true;
        record(std::move(t));
        throw ScannerError::usb(
            concatText("USB bulk write of ", data.size(), " bytes failed: ", reason));
    }
    // Data beyond the announced count is not taken: with 4096 bytes announced, a write of 5000
    // returns 4096. The address advances too, so one announcement can be filled by several writes,
    // and once it is used up a new one is needed.
    std::size_t n = std::min(data.size(), ahbWrite_->remaining);
    writeMemory(ahbWrite_->address, data.first(n));
    ahbWrite_->address += static_cast<uint32_t>(n);
    ahbWrite_->remaining -= n;
    if (ahbWrite_->remaining == 0) {
        ahbWrite_.reset();
    }
    t.transferred = n;
    record(std::move(t));
    return n;
}

std::size_t VirtualScanner::drainBulkStream() noexcept {
    std::lock_guard lock(mutex_);
    VirtualTransfer t;
    t.kind = VirtualTransfer::Kind::drain;
    t.time = clock_->now();
    std::size_t drained = 0;
    if (!unplugged_) {
        advanceTo(t.time);
        if (acquisition_ && announced_ > 0) {
            Acquisition& acq = *acquisition_;
            // Takes only what has been read out by now, without waiting for further lines. The
            // bytes are skipped by moving the position, so nothing is rendered or copied for them.
            drained = std::min({announced_, acq.availableAt(t.time), kDrainLimitBytes});
            acq.consumed += drained;
        }
        // Cleared even if less was drained than announced, so a later read needs a new
        // announcement.
        announced_ = 0;
    }
    // The drain ends with a read that times out after 0.05 s.
    clock_->advance(0.05);
    t.transferred = drained;
    try {
        record(std::move(t));
    } catch (...) {
        // Recording is best effort here: draining never throws.
    }
    return drained;
}

}  // namespace lumivex
