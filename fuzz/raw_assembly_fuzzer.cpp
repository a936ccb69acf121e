// Fuzzes raw line assembly with hostile geometry: the input chooses a layout and the bytes of
// the pass. A layout the check refuses must be refused before a byte is read; one it accepts
// must assemble without reading outside the pass, to exactly what the steps give one by one
// and what assembly while the pass arrives gives.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <vector>

#include "base/scanner_error.h"
#include "pipeline/raw_assembly.h"
#include "pipeline/raw_layout_check.h"

namespace {

using lumivex::RawLayout;
using lumivex::SampleBlock;
using lumivex::SaturationMap;
using lumivex::ScannerError;

void expect(bool holds) {
    if (!holds) {
        std::abort();
    }
}

// Mostly a value of a real pass's scale, so that assembly runs to its end; now and then any
// value at all.
int pick(FuzzedDataProvider& in, int low, int high) {
    if (in.ConsumeIntegralInRange<int>(0, 15) == 0) {
        return in.ConsumeIntegral<int>();
    }
    return in.ConsumeIntegralInRange<int>(low, high);
}

double pickStagger(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
        case 0:
            return std::bit_cast<double>(in.ConsumeIntegral<uint64_t>());  // NaN, inf, anything
        case 1:
            return in.ConsumeIntegralInRange<int>(0, 8) / 4.0;  // quarter lines
        default:
            return in.ConsumeIntegralInRange<int>(0, 8);  // whole lines
    }
}

RawLayout pickLayout(FuzzedDataProvider& in) {
    RawLayout g;
    g.pixels = pick(in, 1, 24);
    const bool wholeLines =
        in.ConsumeBool() && g.pixels >= -(INT_MAX / 6) && g.pixels <= INT_MAX / 6;
    g.lineBytes = wholeLines ? g.pixels * 6 : pick(in, 0, 150);
    g.opticalLineCount = pick(in, 1, 48);
    g.lines = pick(in, 0, 48);
    g.shiftR = pick(in, 0, 6);
    g.shiftG = pick(in, 0, 6);
    g.shiftB = pick(in, 0, 6);
    const int stagger = in.ConsumeIntegralInRange<int>(0, 3);
    for (int i = 0; i < stagger; ++i) {
        g.staggerY.push_back(pickStagger(in));
    }
    g.numStaggeredLines = pick(in, 0, 8);
    g.staggerPhase = pick(in, 0, 3);
    g.hostDownsample = pick(in, 1, 4);
    g.frameLines = pick(in, 0, 48);
    return g;
}

SampleBlock stepByStep(const std::vector<uint8_t>& bytes, const RawLayout& g) {
    using namespace lumivex;
    SampleBlock b = decodeSamples(bytes, g);
    b = binRows(std::move(b), g);
    b = alignColorLines(std::move(b), g);
    b = destagger(std::move(b), g);
    b = cropToFrame(std::move(b), g);
    b = downsample(std::move(b), g);
    return cropToPixels(std::move(b), g);
}

// Hands the pass over in requests of `requestBytes`, as the reader does, and checks the
// saturation map against the one of the whole pass.
SampleBlock streamed(const std::vector<uint8_t>& bytes, const RawLayout& g,
                     std::size_t requestBytes, bool trackSaturation,
                     const SaturationMap& wholePass) {
    expect(lumivex::StreamedRawAssembly::canStream(g));
    lumivex::StreamedRawAssembly assembly(g, trackSaturation);
    for (std::size_t at = 0; at < bytes.size(); at += requestBytes) {
        const std::size_t n = std::min(requestBytes, bytes.size() - at);
        std::span<uint8_t> space = assembly.space(n);
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), n, space.begin());
        assembly.arrived(n);
    }
    SaturationMap saturation;
    SampleBlock block = assembly.finish(trackSaturation ? &saturation : nullptr);
    if (trackSaturation) {
        expect(saturation == wholePass);
    }
    return block;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const RawLayout g = pickLayout(in);
    const bool trackSaturation = in.ConsumeBool();
    // Streaming sets up a window of a few megabytes, which costs far more than a small pass
    // under the sanitizers: one input in eight compares it.
    const bool stream = in.ConsumeIntegralInRange<int>(0, 7) == 0;
    const std::size_t requestBytes = in.ConsumeIntegralInRange<std::size_t>(1, 4096);
    std::vector<uint8_t> bytes = in.ConsumeRemainingBytes<uint8_t>();
    const std::vector<uint8_t> copy = bytes;

    bool accepted = true;
    try {
        lumivex::checkRawLayout(g, bytes.size());
    } catch (const ScannerError&) {
        accepted = false;
    }

    SaturationMap saturation;
    std::optional<SampleBlock> fused;
    std::optional<ScannerError> fusedError;
    try {
        fused =
            lumivex::assembleRawScan(std::move(bytes), g, trackSaturation ? &saturation : nullptr);
    } catch (const ScannerError& e) {
        fusedError = e;
    }
    if (!accepted) {
        expect(fusedError.has_value());
        return 0;
    }

    // The steps one by one may read only what an accepted layout allows, and agree.
    std::optional<SampleBlock> steps;
    std::optional<ScannerError> stepsError;
    try {
        steps = stepByStep(copy, g);
    } catch (const ScannerError& e) {
        stepsError = e;
    }
    expect(fused.has_value() == steps.has_value());
    if (fused) {
        expect(*fused == *steps);
        if (stream) {
            expect(*fused == streamed(copy, g, requestBytes, trackSaturation, saturation));
        }
        expect(fused->width <= g.pixels && fused->height <= std::max(g.lines, 0));
        if (trackSaturation) {
            expect(saturation.width == fused->width && saturation.height == fused->height &&
                   saturation.flags.size() == fused->samples.size());
        }
    } else {
        expect(*fusedError == *stepsError);
    }
    return 0;
}
