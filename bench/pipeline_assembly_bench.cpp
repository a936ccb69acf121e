// Raw line assembly of a full-frame 7200-dpi pass: 14506 optical lines of 62208 bytes
// (about 900 MB) become a 10368 x 7200 block (about 450 MB).
//
// Reported per run: wall time, throughput over the raw bytes, and the peak resident
// memory of the assembly relative to the raw pass ("peak_x_raw"; for the whole-buffer
// assembly the byte buffer itself counts, so 1.0 is its floor). Every run assembles into
// fresh memory and so pays its first touch, as the scan job does.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>

#include "asic/gl128_model.h"
#include "pipeline/raw_assembly.h"
#include "process_memory.h"
#include "session/pipeline_inputs.h"

namespace lumivex {
namespace {

using bench::resetPeakResident;
using bench::statusBytes;

const RawLayout& fullFrame7200() {
    static const RawLayout geometry =
        rawLayoutOf(makeScanGeometry(7200, makeOpticFilm8100V2(), std::nullopt));
    return geometry;
}

std::size_t rawBytes(const RawLayout& g) {
    return static_cast<std::size_t>(g.opticalLineCount) * static_cast<std::size_t>(g.lineBytes);
}

// A film-like pattern: smooth gradients with some texture, so that no branch or cache
// effect sees constant data.
std::vector<uint8_t> syntheticPass(const RawLayout& g) {
    std::vector<uint8_t> bytes(rawBytes(g));
    const std::size_t samples = bytes.size() / 2;
    const std::size_t perLine = static_cast<std::size_t>(g.pixels) * 3;
#pragma omp parallel for schedule(static)
    for (std::size_t i = 0; i < samples; ++i) {
        std::size_t line = i / perLine;
        std::size_t column = i % perLine;
        uint16_t v =
            static_cast<uint16_t>((line * 3 + column * 5 + (i * 2654435761u >> 20)) & 0xFFFF);
        bytes[i * 2] = static_cast<uint8_t>(v & 0xFF);
        bytes[i * 2 + 1] = static_cast<uint8_t>(v >> 8);
    }
    return bytes;
}

void BM_AssembleRawScan_FullFrame7200(benchmark::State& state) {
    const RawLayout& g = fullFrame7200();
    double peakRatio = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::size_t before = statusBytes("VmRSS");
        std::vector<uint8_t> bytes = syntheticPass(g);
        resetPeakResident();
        state.ResumeTiming();

        SaturationMap saturation;
        SampleBlock block =
            assembleRawScan(std::move(bytes), g, state.range(0) != 0 ? &saturation : nullptr);
        benchmark::DoNotOptimize(block.samples.data());

        state.PauseTiming();
        std::size_t peak = statusBytes("VmHWM");
        if (peak > before) {
            peakRatio = std::max(
                peakRatio, static_cast<double>(peak - before) / static_cast<double>(rawBytes(g)));
        }
        block = SampleBlock();
        saturation = SaturationMap();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(rawBytes(g)));
    state.counters["peak_x_raw"] = peakRatio;
    state.counters["raw_MB"] = static_cast<double>(rawBytes(g)) / 1e6;
}
// Argument: 1 also maps where the pass saturated (as for the long pass of a two-exposure
// scan), 0 does not.
BENCHMARK(BM_AssembleRawScan_FullFrame7200)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinWarmUpTime(0.5);

// The same pass as the session assembles it: handed over line by line while it arrives
// (each line copied in as the bulk read would land it), into a fresh block every run.
// Reported besides the wall time: "after_last_byte_ms", what finish() still had to do.
void BM_StreamedAssembly_FullFrame7200(benchmark::State& state) {
    const RawLayout& g = fullFrame7200();
    static const std::vector<uint8_t> pass = syntheticPass(g);
    const std::size_t line = static_cast<std::size_t>(g.lineBytes);
    double afterLastByte = 0;
    double peakRatio = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::size_t before = statusBytes("VmRSS");
        resetPeakResident();
        state.ResumeTiming();

        StreamedRawAssembly assembly(g, false);
        for (std::size_t at = 0; at < pass.size(); at += line) {
            std::memcpy(assembly.space(line).data(), pass.data() + at, line);
            assembly.arrived(line);
        }
        const auto lastByte = std::chrono::steady_clock::now();
        SampleBlock block = assembly.finish();
        afterLastByte =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - lastByte)
                .count();
        benchmark::DoNotOptimize(block.samples.data());

        state.PauseTiming();
        const std::size_t peak = statusBytes("VmHWM");
        if (peak > before) {
            peakRatio = std::max(
                peakRatio, static_cast<double>(peak - before) / static_cast<double>(rawBytes(g)));
        }
        block = SampleBlock();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(rawBytes(g)));
    state.counters["after_last_byte_ms"] = afterLastByte;
    // What the assembly adds to the process: the finished block (half the raw pass) and
    // the window of lines.
    state.counters["peak_x_raw"] = peakRatio;
}
BENCHMARK(BM_StreamedAssembly_FullFrame7200)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinWarmUpTime(0.5);

// The same pass through the separate steps, for comparison with the fused first pass.
void BM_AssembleStepByStep_FullFrame7200(benchmark::State& state) {
    const RawLayout& g = fullFrame7200();
    const std::vector<uint8_t> bytes = syntheticPass(g);
    for (auto _ : state) {
        SampleBlock b = decodeSamples(bytes, g);
        b = binRows(std::move(b), g);
        b = alignColorLines(std::move(b), g);
        b = destagger(std::move(b), g);
        b = cropToFrame(std::move(b), g);
        b = downsample(std::move(b), g);
        b = cropToPixels(std::move(b), g);
        benchmark::DoNotOptimize(b.samples.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(rawBytes(g)));
}
BENCHMARK(BM_AssembleStepByStep_FullFrame7200)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinWarmUpTime(0.5);

// A 2400-dpi full frame goes through the Catmull-Rom de-stagger.
void BM_AssembleRawScan_FullFrame2400(benchmark::State& state) {
    static const RawLayout g =
        rawLayoutOf(makeScanGeometry(2400, makeOpticFilm8100V2(), std::nullopt));
    const std::vector<uint8_t> pass = syntheticPass(g);
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<uint8_t> bytes = pass;
        state.ResumeTiming();
        SaturationMap saturation;
        SampleBlock block =
            assembleRawScan(std::move(bytes), g, state.range(0) != 0 ? &saturation : nullptr);
        benchmark::DoNotOptimize(block.samples.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(rawBytes(g)));
}
BENCHMARK(BM_AssembleRawScan_FullFrame2400)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinWarmUpTime(0.5);

}  // namespace
}  // namespace lumivex
