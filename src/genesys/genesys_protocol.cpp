/*
 * Translates register and memory operations into control and bulk transfers on the transport it
 * was given. Only the low byte of a register number is sent; the bank travels in the setup's
 * value, so the two must be chosen together. Register lists are gathered into batches, while
 * memory writes send a header by control transfer and then the data by bulk. Replies that are too
 * short or carry a bad link status end in a ScannerError.
 */
#include "genesys/genesys_protocol.h"

#include <algorithm>
#include <array>

#include "base/log.h"
#include "base/scanner_error.h"

namespace lumivex {
namespace {

constexpr uint8_t kTypeOut = 0x40;
constexpr uint8_t kTypeIn = 0xC0;
constexpr uint8_t kRequestRegister = 0x0C;
constexpr uint8_t kRequestBuffer = 0x04;
constexpr uint16_t kValueReadRegister = 0x008E;
constexpr uint16_t kValueReadRegisterHigh = 0x018E;
constexpr uint16_t kValueWriteRegister = 0x0083;
constexpr uint16_t kValueWriteRegisterHigh = 0x0183;
constexpr uint16_t kValueWrite0x8c = 0x008C;
constexpr uint16_t kValueBuffer = 0x0082;
constexpr uint16_t kIndexAhbWrite = 0x01;

void putLE32(std::vector<uint8_t>& out, uint32_t word) {
    for (int shift = 0; shift < 32; shift += 8) {
        // Lowest byte first: 0x10000000 goes out as 00 00 00 10.
        out.push_back(static_cast<uint8_t>(word >> shift));
    }
}

}  // namespace

std::vector<uint8_t> ahbHeader(uint32_t first, uint32_t second) {
    std::vector<uint8_t> header;
    header.reserve(8);
    putLE32(header, first);
    putLE32(header, second);
    return header;
}

std::vector<uint8_t> GenesysProtocol::control(const ControlSetup& setup,
                                              std::span<const uint8_t> out, std::size_t inLength) {
    return transport_.controlTransfer(setup, out, inLength);
}

int GenesysProtocol::readRegister(int reg) {
    // Register 0x101 is read with value 0x018E and index 0x0122: the upper half of the index holds
    // the register's low byte.
    ControlSetup setup{kTypeIn, kRequestBuffer,
                       reg >= 0x100 ? kValueReadRegisterHigh : kValueReadRegister,
                       static_cast<uint16_t>(((reg & 0xFF) << 8) | 0x22)};
    auto reply = control(setup, {}, 2);
    // Checked first, because the status is read from the second byte.
    if (reply.size() != 2) {
        throw ScannerError::usb(
            concatText("Register read returned ", reply.size(), " bytes, expected 2"));
    }
    if (reply[1] != kLinkStatusOK) {
        throw ScannerError::usb(formatText(
            "Invalid USB link status 0x%02x (expected 0x55); scanner unplugged?", reply[1]));
    }
    return reply[0];
}

void GenesysProtocol::writeRegister(int reg, int value) {
    ControlSetup setup{kTypeOut, kRequestBuffer,
                       reg >= 0x100 ? kValueWriteRegisterHigh : kValueWriteRegister, 0};
    std::array<uint8_t, 2> data{static_cast<uint8_t>(reg & 0xFF), static_cast<uint8_t>(value)};
    control(setup, data, 0);
}

// Sends the pairs as alternating register and value bytes under the low bank's request value.
// Registers from 0x100 up must therefore not be in a batch of several; writeRegisters keeps them
// out.
void GenesysProtocol::writeBatch(std::span<const std::pair<int, int>> batch) {
    if (batch.empty()) {
        return;
    }
    if (batch.size() == 1) {
        writeRegister(batch[0].first, batch[0].second);
        return;
    }
    std::vector<uint8_t> data;
    data.reserve(batch.size() * 2);
    for (const auto& [reg, value] : batch) {
        data.push_back(static_cast<uint8_t>(reg & 0xFF));
        data.push_back(static_cast<uint8_t>(value));
    }
    control({kTypeOut, kRequestBuffer, kValueWriteRegister, 0}, data, 0);
}

void GenesysProtocol::writeRegisters(const RegisterPairs& pairs, std::size_t batchLimit) {
    // With a limit of 0 the size test below would never match, and the batch would grow to the
    // whole list.
    batchLimit = std::max<std::size_t>(batchLimit, 1);
    std::vector<std::pair<int, int>> batch;
    batch.reserve(batchLimit);
    for (const auto& pair : pairs) {
        if (pair.first >= 0x100) {
            // What is pending goes out first to keep the order: 0x10, 0x11, 0x101, 0x12 with a
            // limit of 8 become a batch of two, a single write, and 0x12 at the end.
            writeBatch(batch);
            batch.clear();
            writeRegister(pair.first, pair.second);
            continue;
        }
        batch.push_back(pair);
        if (batch.size() == batchLimit) {
            writeBatch(batch);
            batch.clear();
        }
    }
    // Sends the incomplete last batch; an empty one causes no transfer.
    writeBatch(batch);
}

void GenesysProtocol::write0x8c(int index, int value) {
    std::array<uint8_t, 1> data{static_cast<uint8_t>(value)};
    control({kTypeOut, kRequestRegister, kValueWrite0x8c, static_cast<uint16_t>(index & 0xFF)},
            data, 0);
}

int GenesysProtocol::probeRegister(int index) {
    // Unlike readRegister, this asks for a single byte, so there is no link status to check.
    auto reply = control(
        {kTypeIn, kRequestRegister, kValueReadRegister, static_cast<uint16_t>(index & 0xFF)}, {},
        1);
    if (reply.empty()) {
        throw ScannerError::usb(
            formatText("REQUEST_REGISTER probe index=0x%02x returned no data", index & 0xFF));
    }
    return reply[0];
}

void GenesysProtocol::announceBulkRead(uint32_t byteCount, uint16_t index) {
    // Only announces the length; fetching the bytes is left to the caller.
    control({kTypeOut, kRequestBuffer, kValueBuffer, index}, ahbHeader(kBulkReadAddress, byteCount),
            0);
}

void GenesysProtocol::ahbWrite(uint32_t address, std::span<const uint8_t> bytes) {
    // The header states the full length before any data, so the loop has to deliver exactly that
    // many bytes. An empty span sends the header alone.
    control({kTypeOut, kRequestBuffer, kValueBuffer, kIndexAhbWrite},
            ahbHeader(address, static_cast<uint32_t>(bytes.size())), 0);
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // 100000 bytes go out as 61440 and then 38560 when each write is taken whole; after a
        // short write the next piece starts where it stopped.
        std::size_t piece = std::min(kBulkChunkBytes, bytes.size() - sent);
        std::size_t written = transport_.bulkWrite(bytes.subspan(sent, piece));
        // Without progress the loop would never end.
        if (written == 0) {
            throw ScannerError::usb("bulk_write wrote 0 bytes mid-AHB transfer");
        }
        sent += std::min(written, piece);
    }
}

std::size_t GenesysProtocol::abortBulkStream() {
    std::size_t drained = transport_.drainBulkStream();
    logInfo("abort_bulk_stream drained=", drained);
    return drained;
}

}  // namespace lumivex
