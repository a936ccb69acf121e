// TwinRig: a virtual scanner opened through its transport, with the few register
// sequences the tests need to program it directly (lamp, AFE, feeds, strips, passes) and
// helpers to read and decode what it delivers. No driver code is involved.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "genesys/genesys_protocol.h"
#include "virtual/feed_tables.h"
#include "virtual/virtual_physics.h"
#include "virtual/virtual_scanner.h"
#include "virtual/virtual_transport.h"

namespace lumivex::testing {

// A twin without temporal noise or fixed pattern, whose output is exactly predictable.
inline VirtualScannerOptions quietOptions() {
    VirtualScannerOptions options;
    options.noise = false;
    options.fixedPatternNoise = false;
    return options;
}

// One acquisition's window and timing, as register values.
struct Acquire {
    int startPixel = 0x40;
    int endPixel = 0x240;
    int dpiset = 1200;
    int lincnt = 1;
    bool stripLines = true;  // 0xA7 bit 0: LINCNT in whole lines
    bool motorised = false;
    bool shading = false;  // DVDSET
    bool goHome = true;    // AGOHOME, for motorised acquisitions
    int exposure = 14000;
    int linePeriod = 10979;

    int pixels() const { return (endPixel - startPixel) / std::max(1, 7200 / (6 * dpiset)); }
    std::size_t lineBytes() const { return static_cast<std::size_t>(pixels()) * 6; }
    int lines() const { return stripLines ? lincnt : lincnt / 2; }
};

class TwinRig {
  public:
    explicit TwinRig(VirtualScannerOptions options = quietOptions())
        : TwinRig(std::make_shared<VirtualScanner>(std::move(options))) {}
    // Opens an existing twin.
    explicit TwinRig(std::shared_ptr<VirtualScanner> twin)
        : scanner(std::move(twin)),
          transport(std::make_unique<VirtualTransport>(scanner)),
          protocol(*transport) {}

    std::shared_ptr<VirtualScanner> scanner;
    std::unique_ptr<VirtualTransport> transport;
    GenesysProtocol protocol;

    VirtualClock& clock() { return *scanner->clock(); }
    double now() { return clock().now(); }
    int status() { return protocol.readRegister(0x101); }

    void write(int reg, int value) { protocol.writeRegister(reg, value); }
    // A multi-byte register value, most significant byte first.
    void writeWord(int first, int bytes, long value) {
        RegisterPairs pairs;
        for (int k = 0; k < bytes; ++k) {
            pairs.emplace_back(first + k,
                               static_cast<int>((value >> (8 * (bytes - 1 - k))) & 0xFF));
        }
        protocol.writeRegisters(pairs, 32);
    }
    void setLamp(bool on) { write(0x03, on ? 0x30 : 0x20); }
    // Signed offset codes (encoded here as 9-bit sign and magnitude) and gain codes.
    void setAfe(std::array<int, 3> offsets, std::array<int, 3> gains) {
        for (int c = 0; c < 3; ++c) {
            writeAfe(2 + c, gains[c]);
        }
        for (int c = 0; c < 3; ++c) {
            int v = offsets[c];
            writeAfe(5 + c, v >= 0 ? v : 256 - v);
        }
    }
    void writeAfe(int address, int value) {
        write(0x51, address);
        write(0x5D, value >> 8);
        write(0x5E, value & 0xFF);
    }
    void uploadFeedTables(const std::array<uint16_t, 256>& table) {
        std::vector<uint8_t> bytes;
        for (uint16_t v : table) {
            bytes.push_back(static_cast<uint8_t>(v));
            bytes.push_back(static_cast<uint8_t>(v >> 8));
        }
        protocol.ahbWrite(VirtualScanner::kAccelerationTableAddress, bytes);
        protocol.ahbWrite(VirtualScanner::kDecelerationTableAddress, bytes);
    }
    // Arms and starts a feed of `steps` with the tables already uploaded.
    void startFeed(long steps) {
        write(0x01, 0x22);
        writeWord(0x3D, 3, steps);
        write(0x02, 0x18);
        write(0x0F, 0x01);
    }
    // Polls the status every `poll` seconds until the motor stops; returns the seconds it
    // took, or a negative value when it did not stop within `limit`.
    double waitMotorStopped(double poll = 0.002, double limit = 120) {
        double t0 = now();
        while (now() - t0 < limit) {
            if ((status() & 0x01) == 0) {
                return now() - t0;
            }
            clock().sleep(poll);
        }
        return -1;
    }
    // The driver's default positioning: the slow reference feed, then a fast feed.
    void positionFromHome(long secondFeed) {
        uploadFeedTables(kSlowFeedTable);
        startFeed(28292);
        ASSERT_GE(waitMotorStopped(), 0);
        uploadFeedTables(kFastFeedTable);
        startFeed(secondFeed);
        ASSERT_GE(waitMotorStopped(), 0);
        write(0x02, 0x08);
    }
    void program(const Acquire& a) {
        writeWord(0x2C, 2, a.dpiset);
        writeWord(0x82, 3, a.startPixel);
        writeWord(0x85, 3, a.endPixel);
        writeWord(0x25, 3, a.lincnt);
        writeWord(0x28, 3, a.linePeriod);
        writeWord(0x7D, 3, a.exposure);
        writeWord(0x3D, 3, 1);
        write(0xA7, a.stripLines ? 0x01 : 0x00);
        write(0x02, a.motorised ? (a.goHome ? 0x30 : 0x10) : 0x00);
        write(0x01, 0x02 | (a.shading ? 0x20 : 0x00));
    }
    void start() {
        write(0x0D, 0x07);
        write(0x01, protocol.readRegister(0x01) | 0x01);
        write(0x0F, 0x01);
    }
    // Clears scan enable, which ends the acquisition.
    void stop() { write(0x01, protocol.readRegister(0x01) & ~0x01); }
    // Polls until `ready(status)` holds; false after `limit` seconds.
    template <class Ready>
    bool waitStatus(Ready ready, double poll = 0.01, double limit = 30) {
        double t0 = now();
        while (now() - t0 < limit) {
            if (ready(status())) {
                return true;
            }
            clock().sleep(poll);
        }
        return false;
    }
    // Announces and reads `bytes` in whole requests of at most 61440 bytes per bulk read.
    std::vector<uint8_t> read(std::size_t bytes, uint16_t index) {
        std::vector<uint8_t> out(bytes);
        std::size_t got = 0;
        protocol.announceBulkRead(static_cast<uint32_t>(bytes), index);
        while (got < bytes) {
            std::size_t chunk = std::min<std::size_t>(61440, bytes - got);
            std::size_t n = transport->bulkRead(std::span(out).subspan(got, chunk), 5.0);
            if (n == 0) {
                ADD_FAILURE() << "empty bulk read after " << got << " of " << bytes;
                out.resize(got);
                return out;
            }
            got += n;
        }
        return out;
    }
    // A stationary strip read at home: program, start, wait for data, read it all.
    std::vector<uint8_t> stationaryStrip(const Acquire& a) {
        program(a);
        start();
        EXPECT_TRUE(waitStatus([](int s) { return (s & 0x48) == 0x08; }));
        auto bytes = read(a.lineBytes() * static_cast<std::size_t>(a.lines()), 0x00);
        stop();
        return bytes;
    }
};

inline int sampleAt(const std::vector<uint8_t>& bytes, std::size_t lineBytes, int line, int pixel,
                    int channel) {
    std::size_t at = static_cast<std::size_t>(line) * lineBytes +
                     6 * static_cast<std::size_t>(pixel) + 2 * static_cast<std::size_t>(channel);
    return bytes[at] | bytes[at + 1] << 8;
}

// Mean of one channel over pixels [first, last) of every line.
inline double channelMean(const std::vector<uint8_t>& bytes, std::size_t lineBytes, int channel,
                          int first, int last) {
    double sum = 0;
    std::size_t count = 0;
    const int lines = static_cast<int>(bytes.size() / lineBytes);
    for (int j = 0; j < lines; ++j) {
        for (int p = first; p < last; ++p) {
            sum += sampleAt(bytes, lineBytes, j, p, channel);
            ++count;
        }
    }
    return count ? sum / static_cast<double>(count) : 0.0;
}

inline double gainFactor(int code) {
    return 75.6 / (75.6 - code);
}

}  // namespace lumivex::testing
