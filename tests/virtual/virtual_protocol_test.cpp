// The virtual scanner's USB face: the vendor requests it answers and rejects, the register
// file and its banks, the AFE window, AHB memory, bulk announcements, the transfer record,
// the transport's claim, release and reset, and the scanner source.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "base/scanner_error.h"
#include "virtual/twin_rig.h"
#include "virtual/virtual_scanner_source.h"

namespace lumivex {
namespace {

using testing::Acquire;
using testing::TwinRig;

// Runs the action and hands back the message of the ScannerError it throws, so a test can compare
// the whole text. Without an exception it returns "(no error)", which fails such a comparison
// readably. Exceptions of other types pass through to the test framework.
std::string usbMessageOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const ScannerError& e) {
        // The kind check is non-fatal, so the message is still returned and compared even when the
        // kind is wrong.
        EXPECT_EQ(e.kind(), ScannerError::Kind::usb) << e.message();
        return e.message();
    }
    return "(no error)";
}

TEST(VirtualProtocol, RejectsRequestsOutsideTheRegisterProtocol) {
    struct Case {
        ControlSetup setup;
        std::vector<uint8_t> out;
        std::size_t inLength;
        std::string message;
    };
    // Every message repeats the four setup fields in lower-case hex, two digits for type and
    // request, four for value and index, so a case also proves that the error names the request
    // that failed.
    const std::vector<Case> cases = {
        // Standard (not vendor) request type.
        {{0x80, 0x06, 0x0100, 0x0000},
         {},
         18,
         "USB control transfer failed (type=0x80 req=0x06 val=0x0100 idx=0x0000): Pipe error"},
        // Register read with an unknown value, a wrong index tail, a wrong length.
        {{0xC0, 0x04, 0x0083, 0x0122},
         {},
         2,
         "USB control transfer failed (type=0xc0 req=0x04 val=0x0083 idx=0x0122): Pipe error"},
        {{0xC0, 0x04, 0x008E, 0x0123},
         {},
         2,
         "USB control transfer failed (type=0xc0 req=0x04 val=0x008e idx=0x0123): Pipe error"},
        {{0xC0, 0x04, 0x008E, 0x0122},
         {},
         4,
         "USB control transfer failed (type=0xc0 req=0x04 val=0x008e idx=0x0122): Pipe error"},
        // Register writes: odd byte count, high bank with more than one pair.
        {{0x40, 0x04, 0x0083, 0x0000},
         {0x01, 0x22, 0x02},
         0,
         "USB control transfer failed (type=0x40 req=0x04 val=0x0083 idx=0x0000): Pipe error"},
        {{0x40, 0x04, 0x0183, 0x0000},
         {0x14, 0x80, 0x15, 0x80},
         0,
         "USB control transfer failed (type=0x40 req=0x04 val=0x0183 idx=0x0000): Pipe error"},
        // Bulk announcement at another address, with an unknown index, with a short header.
        {{0x40, 0x04, 0x0082, 0x0008},
         {0, 0, 0, 0x20, 0x10, 0, 0, 0},
         0,
         "USB control transfer failed (type=0x40 req=0x04 val=0x0082 idx=0x0008): Pipe error"},
        {{0x40, 0x04, 0x0082, 0x0002},
         {0, 0, 0, 0x10, 0x10, 0, 0, 0},
         0,
         "USB control transfer failed (type=0x40 req=0x04 val=0x0082 idx=0x0002): Pipe error"},
        {{0x40, 0x04, 0x0082, 0x0001},
         {0, 0, 0, 0x10},
         0,
         "USB control transfer failed (type=0x40 req=0x04 val=0x0082 idx=0x0001): Pipe error"},
        // The 0x8C write with two bytes, and an unknown vendor request.
        {{0x40, 0x0C, 0x008C, 0x0010},
         {0x0E, 0x0E},
         0,
         "USB control transfer failed (type=0x40 req=0x0c val=0x008c idx=0x0010): Pipe error"},
        {{0x40, 0x09, 0x0000, 0x0000},
         {0x00},
         0,
         "USB control transfer failed (type=0x40 req=0x09 val=0x0000 idx=0x0000): Pipe error"},
    };
    for (const auto& c : cases) {
        // A new rig for every case keeps the transfer record down to this case, and no state left
        // by one rejected request can influence the next.
        TwinRig rig;
        EXPECT_EQ(usbMessageOf([&] { rig.transport->controlTransfer(c.setup, c.out, c.inLength); }),
                  c.message);
        // A rejected request still enters the transfer record, marked as failed. The ASSERT guards
        // back(), which is undefined on an empty vector.
        auto transfers = rig.scanner->transfers();
        ASSERT_FALSE(transfers.empty());
        EXPECT_TRUE(transfers.back().failed);
    }
}

TEST(VirtualProtocol, RegisterFileKeepsTwoBanksAndTheStatusIsLive) {
    TwinRig rig;
    // Both banks are mixed in one list, and the addresses share their low byte. If the bank bit
    // were dropped, 0x114 would overwrite register 0x14 and the first read would give 0x80 instead
    // of 0x11.
    rig.protocol.writeRegisters({{0x14, 0x11}, {0x114, 0x80}, {0x15, 0x22}, {0x115, 0x81}}, 32);
    EXPECT_EQ(rig.protocol.readRegister(0x14), 0x11);
    EXPECT_EQ(rig.protocol.readRegister(0x114), 0x80);
    EXPECT_EQ(rig.protocol.readRegister(0x15), 0x22);
    EXPECT_EQ(rig.protocol.readRegister(0x115), 0x81);
    // 0x01 in the low bank is a control register, 0x101 the read-only status.
    rig.write(0x01, 0x22);
    // The write of 0xFF must leave the status untouched. The expected 0x48 is 0x40 (no data) plus
    // 0x08 (at home), with 0x04 (lamp) and 0x01 (busy) clear.
    rig.write(0x101, 0xFF);
    EXPECT_EQ(rig.protocol.readRegister(0x01), 0x22);
    EXPECT_EQ(rig.protocol.readRegister(0x101), 0x48) << "at home, no data, lamp off, idle";
    // Switching the lamp on adds 0x04 to the next status read, 0x48 becoming 0x4C, although nobody
    // wrote to 0x101 in between.
    rig.setLamp(true);
    EXPECT_EQ(rig.protocol.readRegister(0x101), 0x4C);
}

TEST(VirtualProtocol, BatchedWritesAndTheAfeWindow) {
    TwinRig rig;
    RegisterPairs pairs;
    // Forty consecutive registers, 0x60 to 0x87, more than the 32 given to writeRegisters below.
    // The XOR gives each one a different value, 0x60 holding 0x3A for instance, so a pair that
    // lands in the wrong register shows.
    for (int r = 0x60; r < 0x60 + 40; ++r) {
        pairs.emplace_back(r, r ^ 0x5A);
    }
    rig.protocol.writeRegisters(pairs, 32);
    for (const auto& [reg, value] : pairs) {
        // Asks the twin directly instead of reading back over USB, so an error in the write path
        // cannot be hidden by a matching one in the read path.
        EXPECT_EQ(rig.scanner->registerValue(reg), value) << "register " << reg;
    }
    // AFE registers take a 16-bit value through address, high byte, low byte.
    rig.writeAfe(0x06, 0x0123);
    rig.writeAfe(0x03, 0x003F);
    EXPECT_EQ(rig.scanner->afeRegister(0x06), 0x0123);
    EXPECT_EQ(rig.scanner->afeRegister(0x03), 0x003F);
    // A register that was not written stays zero, so the two writes did not spill into others.
    EXPECT_EQ(rig.scanner->afeRegister(0x05), 0);
}

TEST(VirtualProtocol, ProbeAndClockWrites) {
    TwinRig rig;
    rig.protocol.write0x8c(0x10, 0x0E);
    EXPECT_EQ(rig.protocol.probeRegister(0x21), 0) << "no feed has ended yet";
    auto transfers = rig.scanner->transfers();
    // Exactly two entries: each call is one transfer, and setting up the rig leaves none in the
    // record. The indexing below relies on this order, the write first and the probe second.
    ASSERT_EQ(transfers.size(), 2u);
    EXPECT_EQ(transfers[0].kind, VirtualTransfer::Kind::controlOut);
    EXPECT_EQ(transfers[0].payload, (std::vector<uint8_t>{0x0E}));
    EXPECT_EQ(transfers[1].kind, VirtualTransfer::Kind::controlIn);
    EXPECT_EQ(transfers[1].length, 1u);
}

TEST(VirtualProtocol, LinkStatusByteAndTheBadLinkFault) {
    for (std::optional<uint8_t> bad :
         {std::optional<uint8_t>{}, std::optional<uint8_t>{0x00}, std::optional<uint8_t>{0xAA}}) {
        auto options = testing::quietOptions();
        options.faults.badLinkStatus = bad;
        TwinRig rig(options);
        // Goes to the transport directly, because the protocol's own register read would throw on
        // a bad link byte before the test could look at it. The link status is the second byte of
        // the reply.
        auto reply = rig.transport->controlTransfer({0xC0, 0x04, 0x008E, 0x0122}, {}, 2);
        ASSERT_EQ(reply.size(), 2u);
        EXPECT_EQ(reply[1], bad.value_or(0x55));
        // This tests whether a fault is set, not its value, so the fault value 0x00 takes this
        // branch too. Only the healthy case skips it.
        if (bad) {
            char expected[96];
            std::snprintf(expected, sizeof expected,
                          "Invalid USB link status 0x%02x (expected 0x55); scanner unplugged?",
                          *bad);
            EXPECT_EQ(usbMessageOf([&] { rig.protocol.readRegister(0x01); }), expected);
        }
    }
}

TEST(VirtualProtocol, AhbWritesFillMemoryFromTheHeaderAddress) {
    TwinRig rig;
    std::vector<uint8_t> block(131072);
    for (std::size_t i = 0; i < block.size(); ++i) {
        // The term i * 7 runs through all 256 byte values before repeating, and i >> 9 shifts the
        // pattern every 512 bytes. Pieces written to the wrong place therefore differ: the byte at
        // 61440 is 120, while the one at 0 is 0.
        block[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
    }
    rig.protocol.ahbWrite(0x10014000, block);
    EXPECT_EQ(rig.scanner->memory(0x10014000, block.size()), block);
    // The four bytes just below the start address must still be zero, which catches a write that
    // begins too early.
    EXPECT_EQ(rig.scanner->memory(0x10013FFC, 4), (std::vector<uint8_t>{0, 0, 0, 0}));
    std::vector<std::size_t> pieces;
    for (const auto& t : rig.scanner->transfers()) {
        if (t.kind == VirtualTransfer::Kind::bulkWrite) {
            pieces.push_back(t.transferred);
        }
    }
    // The protocol splits the block into bulk writes of at most 61440 bytes: 131072 = 61440 +
    // 61440 + 8192.
    EXPECT_EQ(pieces, (std::vector<std::size_t>{61440, 61440, 8192}));

    // A write that does not fit the announced length is cut short at the announcement, and
    // bulk data without a header is refused.
    rig.transport->controlTransfer({0x40, 0x04, 0x0082, 0x0001}, ahbHeader(0x10000000, 4), 0);
    // Six bytes meet an announcement of four. The write returns 4 instead of throwing, and the
    // last two bytes do not reach memory. That uses up the announcement, so the same write fails
    // when repeated.
    std::vector<uint8_t> six = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(rig.transport->bulkWrite(six), 4u);
    EXPECT_EQ(rig.scanner->memory(0x10000000, 6), (std::vector<uint8_t>{1, 2, 3, 4, 0, 0}));
    EXPECT_EQ(usbMessageOf([&] { rig.transport->bulkWrite(six); }),
              "USB bulk write of 6 bytes failed: Operation timed out");
}

TEST(VirtualProtocol, BulkReadWithoutAnAnnouncedStreamTimesOut) {
    TwinRig rig;
    std::vector<uint8_t> buffer(512);
    // Time here is the rig's own clock, not the wall clock. A timed-out read moves it forward by
    // exactly the timeout, so the test can check the five seconds without waiting for them.
    double t0 = rig.now();
    EXPECT_EQ(usbMessageOf([&] { rig.transport->bulkRead(buffer, 5.0); }),
              "USB bulk read of 512 bytes failed: Operation timed out");
    EXPECT_DOUBLE_EQ(rig.now() - t0, 5.0);

    // Announced, but no acquisition was started: nothing comes either.
    rig.protocol.announceBulkRead(512, 0x00);
    EXPECT_EQ(usbMessageOf([&] { rig.transport->bulkRead(buffer, 0.5); }),
              "USB bulk read of 512 bytes failed: Operation timed out");
}

TEST(VirtualProtocol, StripBytesAreAnnouncedAndStreamedAcrossReads) {
    TwinRig rig;
    rig.setLamp(true);
    Acquire strip;  // 512 pixels, 4 lines
    strip.lincnt = 4;
    rig.program(strip);
    rig.start();
    // Waits until 0x40 (no data) is clear while 0x08 (at home) is still set. It is fatal because
    // the reads below would otherwise only time out.
    ASSERT_TRUE(rig.waitStatus([](int s) { return (s & 0x48) == 0x08; }));
    // One announcement, read in odd pieces: the stream continues where the last read ended.
    std::vector<uint8_t> pieces(strip.lineBytes() * 4);
    rig.protocol.announceBulkRead(static_cast<uint32_t>(pieces.size()), 0x00);
    std::size_t got = 0;
    // The pieces add up to the announced 12288 bytes, 4 lines of 3072, and none of them ends on a
    // line boundary except the last. A stream that restarted or realigned at a line would give
    // different bytes.
    for (std::size_t piece : {1000u, 5000u, 6288u}) {
        got += rig.transport->bulkRead(std::span(pieces).subspan(got, piece), 5.0);
    }
    EXPECT_EQ(got, pieces.size());
    EXPECT_EQ(rig.status() & 0x40, 0x40) << "everything read: no data left";

    // The same strip again in one request gives the same bytes (the twin is quiet).
    rig.stop();
    // The rig must have been stopped first, so that this is a new acquisition and not the rest of
    // the old one.
    auto whole = rig.stationaryStrip(strip);
    EXPECT_EQ(whole, pieces);

    std::vector<std::size_t> lengths;
    for (const auto& t : rig.scanner->transfers()) {
        if (t.kind == VirtualTransfer::Kind::bulkRead) {
            lengths.push_back(t.length);
            EXPECT_TRUE(t.payload.empty()) << "bulk data is not kept";
        }
    }
    // Three reads for the pieces, then 12288 for the repeated strip, which arrived in a single
    // bulk read.
    EXPECT_EQ(lengths, (std::vector<std::size_t>{1000, 5000, 6288, 12288}));
}

TEST(VirtualTransport, ClaimReleaseAndResetAfterADrain) {
    // The scanner is shared and outlives both transports, so its open and reset counts add up over
    // the two blocks below.
    auto scanner = std::make_shared<VirtualScanner>(testing::quietOptions());
    {
        VirtualTransport first(scanner);
        EXPECT_TRUE(scanner->interfaceClaimed());
        EXPECT_EQ(scanner->openCount(), 1);
        // The constructor makes the claim, so it is the constructor that throws. The refused
        // attempt does not count as an opening: the total at the end is 2, one for each block.
        EXPECT_EQ(usbMessageOf([&] { VirtualTransport second(scanner); }),
                  "The scanner is in use by another app (the virtual scanner is already open). "
                  "Quit VueScan or any other scanning app and try again.");
        first.close();
        EXPECT_FALSE(scanner->interfaceClaimed());
        EXPECT_EQ(scanner->resetCount(), 0) << "no drain, no reset";
        EXPECT_EQ(usbMessageOf([&] {
                      first.controlTransfer({0xC0, 0x04, 0x008E, 0x0122}, {}, 2);
                  }),
                  "USB control transfer failed (type=0xc0 req=0x04 val=0x008e idx=0x0122): "
                  "the transport is closed");
        // The destructor closes as well when the block ends, so closing a transport that is
        // already closed must do nothing.
        first.close();  // idempotent
    }
    {
        VirtualTransport transport(scanner);
        GenesysProtocol protocol(transport);
        protocol.writeRegister(0x03, 0x30);
        // Start a long strip, read a little of it and abandon the stream.
        testing::Acquire strip;
        // This strip object only supplies lineBytes() below. The scanner gets its settings from
        // the registers written by hand, so the 200 here must agree with register 0x27.
        strip.lincnt = 200;
        // The values are split over several registers, high byte first: 0x82 to 0x84 hold 64 and
        // 0x85 to 0x87 hold 0x0240 = 576. That makes 512 pixels, or 3072 bytes a line.
        protocol.writeRegisters({{0x2C, 0x04},
                                 {0x2D, 0xB0},
                                 {0x82, 0},
                                 {0x83, 0},
                                 {0x84, 0x40},
                                 {0x85, 0},
                                 {0x86, 0x02},
                                 {0x87, 0x40},
                                 {0x25, 0},
                                 {0x26, 0},
                                 {0x27, 200},
                                 {0x7D, 0},
                                 {0x7E, 0x36},
                                 {0x7F, 0xB0},
                                 {0xA7, 1},
                                 {0x02, 0},
                                 {0x01, 0x03}},
                                32);
        protocol.writeRegister(0x0F, 0x01);
        scanner->clock()->sleep(0.5);
        protocol.announceBulkRead(static_cast<uint32_t>(strip.lineBytes() * 200), 0x00);
        // One line out of the 200 announced, so most of the stream is still outstanding when it is
        // aborted.
        std::vector<uint8_t> buffer(3072);
        ASSERT_EQ(transport.bulkRead(buffer, 5.0), 3072u);
        std::size_t drained = protocol.abortBulkStream();
        EXPECT_GT(drained, 0u);
        EXPECT_LE(drained, VirtualScanner::kDrainLimitBytes);
        // Aborting only marks the transport as needing a reset. The reset itself belongs to the
        // close, which is why the count is checked after this block.
        EXPECT_TRUE(transport.needsReset());
    }  // destructor closes
    EXPECT_FALSE(scanner->interfaceClaimed());
    EXPECT_EQ(scanner->resetCount(), 1);
    EXPECT_EQ(scanner->openCount(), 2);
}

TEST(VirtualScannerSource, ListsAndOpensTheTwinWithItsClock) {
    VirtualScannerOptions options = testing::quietOptions();
    options.serialNumber = "TWIN-42";
    VirtualScannerSource source(options);
    auto listed = source.list();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0], (ScannerListing{0x07B3, 0x1824, "OpticFilm 8100", "TWIN-42", "virtual"}));

    OpenedScanner opened = source.open();
    ASSERT_TRUE(opened.transport);
    EXPECT_EQ(opened.serialNumber, std::optional<std::string>("TWIN-42"));
    // Compares the pointers, not the times. With a clock of its own, the driver's sleeps would not
    // move the twin's time, and waits for the twin would not see it progress.
    EXPECT_EQ(opened.clock.get(), source.clock().get()) << "the driver must use the twin's clock";
    EXPECT_TRUE(source.scanner()->interfaceClaimed());
    opened.clock->sleep(3.0);
    EXPECT_DOUBLE_EQ(source.clock()->now(), 3.0);
    EXPECT_THROW(source.open(), ScannerError);
    opened.transport->close();
    // Closes within the same expression, so the second opening leaves no claim behind.
    EXPECT_NO_THROW(source.open().transport->close());
}

TEST(VirtualFaultNames, ParseAsTheCommandLineSpellsThem) {
    struct Case {
        std::string text;
        bool ok;
        // Left null for rejected spellings. It is called only when ok is true, since calling an
        // empty std::function throws.
        std::function<bool(const VirtualFaults&)> check;
    };
    // The rejected spellings mark the limits: 0x55 is the healthy link byte, 300 does not fit in a
    // byte, and an occurrence must be a number from 1 up. Without a # part the occurrence is 1,
    // and a plain bad-link means 0x00.
    const std::vector<Case> cases = {
        {"carriage-away", true, [](const VirtualFaults& f) { return f.carriageAwayFromHome; }},
        {"stuck-motor", true, [](const VirtualFaults& f) { return f.stuckMotor; }},
        {"no-data", true,
         [](const VirtualFaults& f) { return f.noDataAfterStart == FaultScope::all; }},
        {"no-data-strip", true,
         [](const VirtualFaults& f) { return f.noDataAfterStart == FaultScope::strips; }},
        {"short-read-once", true,
         [](const VirtualFaults& f) {
             return f.shortBulkReads && f.shortBulkReads->repeat == FaultRepeat::once;
         }},
        {"empty-read", true,
         [](const VirtualFaults& f) {
             return f.emptyBulkReads && f.emptyBulkReads->repeat == FaultRepeat::always;
         }},
        {"bad-link", true, [](const VirtualFaults& f) { return f.badLinkStatus == 0x00; }},
        {"bad-link=0xAA", true, [](const VirtualFaults& f) { return f.badLinkStatus == 0xAA; }},
        {"bad-link=0x55", false, nullptr},
        {"bad-link=300", false, nullptr},
        {"lamp-stays-bright", true, [](const VirtualFaults& f) { return f.lampStaysBright; }},
        {"unplug-after=5000000", true,
         [](const VirtualFaults& f) { return f.unplugAfterImageBytes == 5000000u; }},
        {"unplug-after=", false, nullptr},
        {"unplug-after=12x", false, nullptr},
        {"white-dropouts", true, [](const VirtualFaults& f) { return f.whiteDropouts; }},
        {"unplug@image-pass#2", true,
         [](const VirtualFaults& f) {
             return f.aimed ==
                    std::vector<AimedFault>{{DeviceFault::unplug, DevicePhase::imagePass, 2}};
         }},
        {"stall@positioning", true,
         [](const VirtualFaults& f) {
             return f.aimed ==
                    std::vector<AimedFault>{{DeviceFault::motorStall, DevicePhase::positioning, 1}};
         }},
        {"busy@open", true,
         [](const VirtualFaults& f) {
             return f.aimed == std::vector<AimedFault>{{DeviceFault::busy, DevicePhase::open, 1}};
         }},
        {"busy@image-pass", false, nullptr},
        {"unplug@open#x", false, nullptr},
        {"timeout@calibration#0", false, nullptr},
        {"lamp-failure@nowhere", false, nullptr},
        {"gremlins@warm-up", false, nullptr},
        {"stuck-motor=1", false, nullptr},
        {"gremlins", false, nullptr},
    };
    for (const auto& c : cases) {
        VirtualFaults faults;
        EXPECT_EQ(applyVirtualFault(faults, c.text), c.ok) << c.text;
        if (c.ok) {
            EXPECT_TRUE(c.check(faults)) << c.text;
        } else {
            // A spelling that is refused must leave the faults exactly as they were, not half
            // applied.
            EXPECT_EQ(faults, VirtualFaults{}) << c.text << " must change nothing";
        }
    }
    EXPECT_EQ(virtualFaultNames().size(), 14u);
}

}  // namespace
}  // namespace lumivex
