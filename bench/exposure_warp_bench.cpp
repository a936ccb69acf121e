// Resampling the long exposure onto the short pass's grid at full-frame 2400 and 7200 dpi,
// for each kind of alignment the registration produces.
#include <benchmark/benchmark.h>

#include "exposure_scene.h"
#include "pipeline/exposure/warp.h"

namespace lumivex {
namespace {

Alignment alignmentOfKind(int kind, int height) {
    std::vector<double> dyRows(static_cast<std::size_t>(height));
    for (int y = 0; y < height; ++y) {
        dyRows[static_cast<std::size_t>(y)] = 2.2 + 1.2 * y / (height - 1.0);
    }
    switch (kind) {
        case 0:
            return Alignment::global(2.0, 3.0);  // whole pixels
        case 1:
            return Alignment::global(1.4, 2.7);
        case 2:
            return Alignment::rowDrift(1.4, std::move(dyRows));
        default: {
            ShiftSurface surface;
            surface.c = {0.05, 0.02, 0.0, 0.3, 0.01, -0.02};
            return Alignment::field(1.4, std::move(dyRows), surface);
        }
    }
}

void warpFrame(benchmark::State& state, bench::FrameSize size) {
    const bench::ValueNoiseScene scene(5);
    // Some clipped highlights, so that the clip propagation runs as well.
    const SampleBlock longPass = scene.render(
        size, 70000.0, 90.0, 2, [](int, int) { return 0.0; }, [](int) { return 0.0; });
    const Alignment alignment = alignmentOfKind(static_cast<int>(state.range(0)), size.height);
    for (auto _ : state) {
        WarpResult result = warpLongExposure(longPass, alignment, kLongExposureSaturation);
        benchmark::DoNotOptimize(result.block.samples.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(longPass.samples.size() * sizeof(uint16_t)));
}

void BM_WarpLongExposure2400(benchmark::State& state) {
    warpFrame(state, bench::kFrame2400);
}
void BM_WarpLongExposure7200(benchmark::State& state) {
    warpFrame(state, bench::kFrame7200);
}

// Arguments: 0 whole-pixel global, 1 fractional global, 2 row drift, 3 shift field.
BENCHMARK(BM_WarpLongExposure2400)
    ->DenseRange(0, 3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK(BM_WarpLongExposure7200)
    ->DenseRange(0, 3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace
}  // namespace lumivex
