// Data rate of the virtual scanner: an image pass programmed and read through the register
// protocol exactly as the driver reads it (one announcement per request of whole lines,
// bulk reads of at most 61440 bytes). The full 7200 dpi frame is about 900 MB.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "genesys/genesys_protocol.h"
#include "virtual/virtual_scanner.h"
#include "virtual/virtual_transport.h"

namespace lumivex {
namespace {

struct PassSetup {
    int dpiset;
    int startPixel;
    int endPixel;
    int lincnt;  // half lines
    int linePeriod;
};

// The full frame at 7200 and at 600 dpi.
constexpr PassSetup kFullFrame7200{1200, 242, 10610, 29012, 16035};
constexpr PassSetup kFullFrame600{100, 242, 10610, 2420, 11067};

void writeWord(RegisterPairs& pairs, int first, int bytes, long value) {
    for (int k = 0; k < bytes; ++k) {
        pairs.emplace_back(first + k, static_cast<int>((value >> (8 * (bytes - 1 - k))) & 0xFF));
    }
}

// Positions the carriage at the frame top and starts the pass.
void startPass(GenesysProtocol& protocol, DriverClock& clock, const PassSetup& pass) {
    std::vector<uint8_t> table;
    for (int k = 0; k < 256; ++k) {
        uint16_t period = static_cast<uint16_t>(k == 0 ? 1200 : 208);
        table.push_back(static_cast<uint8_t>(period));
        table.push_back(static_cast<uint8_t>(period >> 8));
    }
    protocol.ahbWrite(VirtualScanner::kAccelerationTableAddress, table);
    protocol.ahbWrite(VirtualScanner::kDecelerationTableAddress, table);
    RegisterPairs feed;
    writeWord(feed, 0x3D, 3, 28292 + 13128);
    feed.emplace_back(0x01, 0x22);
    feed.emplace_back(0x02, 0x18);
    protocol.writeRegisters(feed, 32);
    protocol.writeRegister(0x0F, 0x01);
    // Let the feed end, polling as the driver does (the clock is virtual).
    while ((protocol.readRegister(0x101) & 0x21) != 0x20) {
        clock.sleep(0.05);
    }
    protocol.writeRegister(0x03, 0x30);
    RegisterPairs regs;
    writeWord(regs, 0x25, 3, pass.lincnt);
    writeWord(regs, 0x28, 3, pass.linePeriod);
    writeWord(regs, 0x2C, 2, pass.dpiset);
    writeWord(regs, 0x3D, 3, 1);
    writeWord(regs, 0x7D, 3, 14000);
    writeWord(regs, 0x82, 3, pass.startPixel);
    writeWord(regs, 0x85, 3, pass.endPixel);
    regs.emplace_back(0xA7, 0x00);
    regs.emplace_back(0x02, 0x30);
    regs.emplace_back(0x01, 0x03);
    protocol.writeRegisters(regs, 32);
    protocol.writeRegister(0x0F, 0x01);
}

void readPass(benchmark::State& state, const PassSetup& pass) {
    const int factor = 7200 / (6 * pass.dpiset);
    const std::size_t lineBytes =
        static_cast<std::size_t>((pass.endPixel - pass.startPixel) / factor) * 6;
    const std::size_t lines = static_cast<std::size_t>(pass.lincnt / 2);
    const std::size_t total = lines * lineBytes;
    // Requests of whole lines, at most 61440 bytes unless a line is longer.
    const std::size_t request = lineBytes > 61440 ? lineBytes : (61440 / lineBytes) * lineBytes;
    std::vector<uint8_t> buffer(request);
    std::size_t checksum = 0;
    for (auto _ : state) {
        auto scanner = std::make_shared<VirtualScanner>();
        VirtualTransport transport(scanner);
        GenesysProtocol protocol(transport);
        startPass(protocol, *scanner->clock(), pass);
        std::size_t received = 0;
        while (received < total) {
            std::size_t want = std::min(request, total - received);
            protocol.announceBulkRead(static_cast<uint32_t>(want), 0x08);
            std::size_t got = 0;
            while (got < want) {
                std::size_t piece = std::min<std::size_t>(61440, want - got);
                std::size_t n = transport.bulkRead(std::span(buffer).subspan(got, piece), 5.0);
                if (n == 0) {
                    state.SkipWithError("empty bulk read");
                    return;
                }
                got += n;
            }
            checksum += buffer[want / 2];
            received += want;
        }
        benchmark::DoNotOptimize(checksum);
        state.counters["virtual_seconds"] = scanner->clock()->now();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(total));
}

void BM_VirtualPassFullFrame7200(benchmark::State& state) {
    readPass(state, kFullFrame7200);
}
void BM_VirtualPassFullFrame600(benchmark::State& state) {
    readPass(state, kFullFrame600);
}

BENCHMARK(BM_VirtualPassFullFrame7200)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_VirtualPassFullFrame600)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace lumivex
