// RecordingTransport: a USBTransport double that records every transfer in order and
// answers from functions the test supplies. Tests of the protocol and the driver check
// what went over the wire against it.
#pragma once

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include "base/scanner_error.h"
#include "usb/usb_transport.h"

namespace lumivex::testing {

struct Transfer {
    enum class Kind { controlOut, controlIn, bulkWrite, bulkRead, drain, close };
    Kind kind;
    ControlSetup setup{};       // control transfers
    std::vector<uint8_t> data;  // bytes sent (OUT, bulk write) or received (IN, bulk read)
    std::size_t length = 0;     // requested length (IN, bulk read)
    double timeout = 0;         // bulk read
};

class RecordingTransport : public USBTransport {
  public:
    // Reply to an IN control request; default: a register read answering value 0 and link OK.
    std::function<std::vector<uint8_t>(const ControlSetup&, std::size_t length)> onControlIn =
        [](const ControlSetup&, std::size_t length) {
            std::vector<uint8_t> reply(length, 0);
            if (length == 2) {
                reply[1] = 0x55;
            }
            return reply;
        };
    // Called for every OUT control request; may throw to simulate a failure.
    std::function<void(const ControlSetup&, std::span<const uint8_t>)> onControlOut;
    // Bytes a bulk write reports as transferred; default: all of them.
    std::function<std::size_t(std::size_t requested)> onBulkWrite = [](std::size_t n) { return n; };
    // Data queued for bulk reads; each read takes up to its length from the front.
    std::deque<uint8_t> bulkInData;
    std::size_t drainResult = 0;

    std::vector<Transfer> transfers;
    int closeCount = 0;

    std::vector<uint8_t> controlTransfer(const ControlSetup& setup,
                                         std::span<const uint8_t> outData,
                                         std::size_t inLength) override {
        if (setup.isIn()) {
            auto reply = onControlIn(setup, inLength);
            transfers.push_back({Transfer::Kind::controlIn, setup, reply, inLength, 0});
            return reply;
        }
        transfers.push_back({Transfer::Kind::controlOut, setup,
                             std::vector<uint8_t>(outData.begin(), outData.end()), 0, 0});
        if (onControlOut) {
            onControlOut(setup, outData);
        }
        return {};
    }

    std::size_t bulkRead(std::span<uint8_t> buffer, double timeoutSeconds) override {
        std::size_t n = std::min(buffer.size(), bulkInData.size());
        std::copy_n(bulkInData.begin(), n, buffer.begin());
        bulkInData.erase(bulkInData.begin(), bulkInData.begin() + static_cast<long>(n));
        transfers.push_back(
            {Transfer::Kind::bulkRead,
             {},
             std::vector<uint8_t>(buffer.begin(), buffer.begin() + static_cast<long>(n)),
             buffer.size(),
             timeoutSeconds});
        return n;
    }

    std::size_t bulkWrite(std::span<const uint8_t> data) override {
        transfers.push_back(
            {Transfer::Kind::bulkWrite, {}, std::vector<uint8_t>(data.begin(), data.end()), 0, 0});
        return onBulkWrite(data.size());
    }

    std::size_t drainBulkStream() override {
        transfers.push_back({Transfer::Kind::drain, {}, {}, 0, 0});
        return drainResult;
    }

    void close() noexcept override { ++closeCount; }

    std::vector<Transfer> ofKind(Transfer::Kind kind) const {
        std::vector<Transfer> out;
        std::copy_if(transfers.begin(), transfers.end(), std::back_inserter(out),
                     [kind](const Transfer& t) { return t.kind == kind; });
        return out;
    }
};

}  // namespace lumivex::testing
