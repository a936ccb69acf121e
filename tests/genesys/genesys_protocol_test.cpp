/*
 * Checks the USB traffic that GenesysProtocol produces, without a device. Each test builds a
 * RecordingTransport, hands it to a GenesysProtocol, makes calls and then compares the recorded
 * transfers with exact setup fields, payload bytes and lengths. Replies, short writes and failures
 * are injected by setting the transport's callbacks before the call that should meet them.
 * Transfers are recorded in call order, so the indices used in the checks also pin down the
 * sequence on the wire.
 */
#include "genesys/genesys_protocol.h"

#include <gtest/gtest.h>

#include "base/scanner_error.h"
#include "support/log_capture.h"
#include "support/recording_transport.h"

namespace lumivex {
namespace {

using testing::LogCapture;
using testing::RecordingTransport;
using testing::Transfer;

// Bit 8 of the register number goes into the high byte of the value, and the low eight bits go
// into the high byte of the index above a fixed 0x22. Register 0x101 therefore gives value 0x018E
// but the same index, 0x0122, as register 0x01.
TEST(GenesysProtocol, RegisterReadSelectsTheBankByValueAlone) {
    struct Case {
        int reg;
        uint16_t value;
        uint16_t index;
    };
    for (Case c :
         {Case{0x01, 0x008E, 0x0122}, Case{0x101, 0x018E, 0x0122}, Case{0x3D, 0x008E, 0x3D22}}) {
        // No onControlIn is set, so the transport's default reply has to pass the length and
        // status checks, or readRegister would throw here.
        RecordingTransport transport;
        GenesysProtocol protocol(transport);
        protocol.readRegister(c.reg);
        ASSERT_EQ(transport.transfers.size(), 1u);
        const auto& t = transport.transfers[0];
        EXPECT_EQ(t.setup.requestType, 0xC0);
        EXPECT_EQ(t.setup.request, 0x04);
        EXPECT_EQ(t.setup.value, c.value) << "register " << c.reg;
        EXPECT_EQ(t.setup.index, c.index) << "register " << c.reg;
        EXPECT_EQ(t.length, 2u);
    }
}

TEST(GenesysProtocol, RegisterReadChecksLengthAndLinkStatus) {
    struct Case {
        std::vector<uint8_t> reply;
        // Empty when the read must throw; error then holds the expected message.
        std::optional<int> value;
        std::string error;
    };
    // The second byte must be 0x55 for the first to count as the register value. A one-byte reply
    // is reported as a length error, so the length has to be tested before the status byte is
    // looked at.
    const std::vector<Case> cases = {
        {{0x12, 0x55}, 0x12, ""},
        {{0x12, 0x00},
         std::nullopt,
         "Invalid USB link status 0x00 (expected 0x55); scanner unplugged?"},
        {{0x12}, std::nullopt, "Register read returned 1 bytes, expected 2"},
        {{}, std::nullopt, "Register read returned 0 bytes, expected 2"},
    };
    for (const auto& c : cases) {
        RecordingTransport transport;
        transport.onControlIn = [&](const ControlSetup&, std::size_t) { return c.reply; };
        GenesysProtocol protocol(transport);
        if (c.value) {
            EXPECT_EQ(protocol.readRegister(0x01), *c.value);
        } else {
            try {
                protocol.readRegister(0x01);
                ADD_FAILURE() << "expected " << c.error;
            } catch (const ScannerError& e) {
                EXPECT_EQ(e, ScannerError::usb(c.error));
            }
        }
    }
}

TEST(GenesysProtocol, SingleWritesUseTheBankValueAndSendLowByte) {
    RecordingTransport transport;
    GenesysProtocol protocol(transport);
    // Both numbers exceed eight bits: 0x114 becomes value 0x0183 plus data byte 0x14, and 0x180 is
    // sent as 0x80.
    protocol.writeRegister(0x114, 0x180);
    protocol.writeRegister(0x03, 0x30);
    ASSERT_EQ(transport.transfers.size(), 2u);
    EXPECT_EQ(transport.transfers[0].setup.value, 0x0183);
    EXPECT_EQ(transport.transfers[0].setup.index, 0);
    EXPECT_EQ(transport.transfers[0].data, (std::vector<uint8_t>{0x14, 0x80}));
    EXPECT_EQ(transport.transfers[1].setup.requestType, 0x40);
    EXPECT_EQ(transport.transfers[1].setup.value, 0x0083);
    EXPECT_EQ(transport.transfers[1].data, (std::vector<uint8_t>{0x03, 0x30}));
}

TEST(GenesysProtocol, FortyPairsGoOutAsTwoBatches) {
    RecordingTransport transport;
    GenesysProtocol protocol(transport);
    RegisterPairs pairs;
    for (int r = 0; r < 40; ++r) {
        pairs.emplace_back(r, 0x100 + r);  // values above 8 bits are cut to their low byte
    }
    // At most 32 pairs go into one transfer, two bytes each: 32 pairs make 64 bytes and the
    // remaining 8 make 16. The second batch starts with register 32, whose value 0x120 is cut to
    // 0x20, again 32.
    protocol.writeRegisters(pairs, 32);
    ASSERT_EQ(transport.transfers.size(), 2u);
    EXPECT_EQ(transport.transfers[0].data.size(), 64u);
    EXPECT_EQ(transport.transfers[1].data.size(), 16u);
    EXPECT_EQ(transport.transfers[1].data[0], 32);
    EXPECT_EQ(transport.transfers[1].data[1], 32);
    EXPECT_EQ(transport.transfers[0].setup.value, 0x0083);
}

TEST(GenesysProtocol, HighBankRegistersBreakBatchesAndGoAlone) {
    RecordingTransport transport;
    GenesysProtocol protocol(transport);
    // The bank is part of the setup value, so one transfer cannot serve both banks. Registers 0x01
    // and 0x02 would fit one batch, but merging them would move a write across the one to 0x101
    // and change the order.
    protocol.writeRegisters({{0x01, 0xAA}, {0x101, 0xBB}, {0x02, 0xCC}}, 32);
    ASSERT_EQ(transport.transfers.size(), 3u);
    EXPECT_EQ(transport.transfers[0].setup.value, 0x0083);
    EXPECT_EQ(transport.transfers[0].data, (std::vector<uint8_t>{0x01, 0xAA}));
    EXPECT_EQ(transport.transfers[1].setup.value, 0x0183);
    EXPECT_EQ(transport.transfers[1].data, (std::vector<uint8_t>{0x01, 0xBB}));
    EXPECT_EQ(transport.transfers[2].data, (std::vector<uint8_t>{0x02, 0xCC}));
}

TEST(GenesysProtocol, FirstFailureEndsTheWalk) {
    RecordingTransport transport;
    int calls = 0;
    transport.onControlOut = [&](const ControlSetup&, std::span<const uint8_t>) {
        if (++calls == 2) {
            throw ScannerError::usb("boom");
        }
    };
    GenesysProtocol protocol(transport);
    EXPECT_THROW(protocol.writeRegisters({{0x01, 1}, {0x114, 2}, {0x02, 3}}, 32), ScannerError);
    // The failing transfer is recorded too, hence two; the pair for register 0x02 is never sent.
    EXPECT_EQ(transport.transfers.size(), 2u);
}

TEST(GenesysProtocol, ClockBytesAndProbe) {
    RecordingTransport transport;
    transport.onControlIn = [](const ControlSetup&, std::size_t) {
        return std::vector<uint8_t>{4};
    };
    GenesysProtocol protocol(transport);
    protocol.write0x8c(0x10, 0x0E);
    // Unlike readRegister, the probe asks for a single byte and expects no status byte after it.
    EXPECT_EQ(protocol.probeRegister(0x21), 4);
    const auto& w = transport.transfers[0];
    EXPECT_EQ(w.setup.request, 0x0C);
    EXPECT_EQ(w.setup.value, 0x008C);
    EXPECT_EQ(w.setup.index, 0x10);
    EXPECT_EQ(w.data, std::vector<uint8_t>{0x0E});
    const auto& p = transport.transfers[1];
    EXPECT_EQ(p.setup.requestType, 0xC0);
    EXPECT_EQ(p.setup.request, 0x0C);
    EXPECT_EQ(p.setup.value, 0x008E);
    EXPECT_EQ(p.setup.index, 0x21);
    EXPECT_EQ(p.length, 1u);

    transport.onControlIn = [](const ControlSetup&, std::size_t) { return std::vector<uint8_t>{}; };
    try {
        protocol.probeRegister(0x21);
        ADD_FAILURE();
    } catch (const ScannerError& e) {
        EXPECT_EQ(e, ScannerError::usb("REQUEST_REGISTER probe index=0x21 returned no data"));
    }
}

TEST(GenesysProtocol, BulkReadAnnouncementHeader) {
    RecordingTransport transport;
    GenesysProtocol protocol(transport);
    protocol.announceBulkRead(12000, GenesysProtocol::kAnnounceImagePass);
    const auto& t = transport.transfers.at(0);
    EXPECT_EQ(t.setup.requestType, 0x40);
    EXPECT_EQ(t.setup.request, 0x04);
    EXPECT_EQ(t.setup.value, 0x0082);
    EXPECT_EQ(t.setup.index, 0x08);
    // The last four bytes are the length in little-endian order: 12000 is 0x2EE0, sent as E0 2E 00
    // 00.
    EXPECT_EQ(t.data, (std::vector<uint8_t>{0x00, 0x00, 0x00, 0x10, 0xE0, 0x2E, 0x00, 0x00}));
}

TEST(GenesysProtocol, AhbWriteSplitsIntoPiecesAndContinuesShortWrites) {
    RecordingTransport transport;
    GenesysProtocol protocol(transport);
    std::vector<uint8_t> block(131072);
    for (std::size_t i = 0; i < block.size(); ++i) {
        // A varying pattern lets the checks below notice a piece that starts at the wrong offset:
        // block[1000] is 88 and block[2000] is 176, while block[0] is 0.
        block[i] = static_cast<uint8_t>(i * 7);
    }
    // One control transfer with the header comes first, then bulk pieces of at most 61440 bytes:
    // 131072 = 2 * 61440 + 8192.
    protocol.ahbWrite(0x10014000, block);
    ASSERT_EQ(transport.transfers.size(), 4u);
    EXPECT_EQ(transport.transfers[0].setup.index, 0x01);
    EXPECT_EQ(transport.transfers[0].data, ahbHeader(0x10014000, 131072));
    EXPECT_EQ(transport.transfers[1].data.size(), 61440u);
    EXPECT_EQ(transport.transfers[2].data.size(), 61440u);
    EXPECT_EQ(transport.transfers[3].data.size(), 8192u);

    // A device that accepts only 1000 bytes per write: each piece starts where the last ended.
    RecordingTransport slow;
    slow.onBulkWrite = [](std::size_t n) { return std::min<std::size_t>(n, 1000); };
    GenesysProtocol slowProtocol(slow);
    slowProtocol.ahbWrite(0x1000C000, std::span(block).first(2500));
    auto writes = slow.ofKind(Transfer::Kind::bulkWrite);
    ASSERT_EQ(writes.size(), 3u);
    // The recorded data is what was offered, not what was accepted: 2500 bytes, then 1500, then
    // 500.
    EXPECT_EQ(writes[1].data.size(), 1500u);
    EXPECT_EQ(writes[1].data[0], block[1000]);
    EXPECT_EQ(writes[2].data.size(), 500u);
    EXPECT_EQ(writes[2].data[0], block[2000]);
}

TEST(GenesysProtocol, AhbWriteEdgeCases) {
    RecordingTransport transport;
    GenesysProtocol protocol(transport);
    protocol.ahbWrite(0x000FFF00, {});
    EXPECT_EQ(transport.transfers.size(), 1u) << "an empty block sends the header only";

    RecordingTransport stalled;
    // Accepting nothing makes no progress, so the write must end in an error instead of repeating
    // the same piece forever.
    stalled.onBulkWrite = [](std::size_t) { return std::size_t{0}; };
    GenesysProtocol stalledProtocol(stalled);
    std::vector<uint8_t> block(10);
    try {
        stalledProtocol.ahbWrite(0x10000000, block);
        ADD_FAILURE();
    } catch (const ScannerError& e) {
        EXPECT_EQ(e, ScannerError::usb("bulk_write wrote 0 bytes mid-AHB transfer"));
    }
}

TEST(GenesysProtocol, AbortBulkStreamDrainsAndLogs) {
    // The capture has to exist before the call that logs. Comparing the whole list also fails on
    // any extra line.
    LogCapture log;
    RecordingTransport transport;
    transport.drainResult = 4096;
    GenesysProtocol protocol(transport);
    EXPECT_EQ(protocol.abortBulkStream(), 4096u);
    EXPECT_EQ(transport.ofKind(Transfer::Kind::drain).size(), 1u);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"INFO abort_bulk_stream drained=4096"});
}

}  // namespace
}  // namespace lumivex
