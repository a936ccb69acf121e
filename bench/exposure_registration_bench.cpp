// Registration of the long exposure against the short one at full-frame 2400 and 7200 dpi,
// and its phase correlation on the tile sizes it uses.
#include <benchmark/benchmark.h>

#include "exposure_scene.h"
#include "pipeline/exposure/phase_correlation.h"
#include "pipeline/exposure/registration.h"

namespace lumivex {
namespace {

// Measures registration at two scales: whole synthetic frames, and single square tiles through the
// phase correlation. The inputs are rendered before the timed loops, so only the measurement
// itself is on the clock. The frame runs also report the shift and the kind of alignment found,
// taken from the last iteration.
void registerFrame(benchmark::State& state, bench::FrameSize size) {
    const auto pair = bench::makeExposurePair(size);
    for (auto _ : state) {
        Alignment alignment = registerExposures(pair.shortPass, pair.longPass);
        benchmark::DoNotOptimize(alignment);
        const auto summary = summaryShift(alignment);
        state.counters["dx"] = summary.dx;
        state.counters["dy"] = summary.dy;
        state.counters["kind"] = static_cast<double>(alignment.kind);
    }
    state.counters["Mpx"] = size.width * static_cast<double>(size.height) / 1e6;
}

void BM_RegisterExposures2400(benchmark::State& state) {
    registerFrame(state, bench::kFrame2400);
}
void BM_RegisterExposures7200(benchmark::State& state) {
    registerFrame(state, bench::kFrame7200);
}

BENCHMARK(BM_RegisterExposures2400)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_RegisterExposures7200)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// One tile measurement, single-threaded, as the parallel tile loops run it.
void BM_PhaseCorrelateTile(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const bench::ValueNoiseScene scene(3);
    std::vector<float> a(static_cast<std::size_t>(n) * n);
    std::vector<float> b(a.size());
    for (int y = 0; y < n; ++y) {
        for (int x = 0; x < n; ++x) {
            a[static_cast<std::size_t>(y) * n + x] = 30000 * scene.at(x, y);
            // `b` is the same scene sampled 0.4 pixels further right and 0.3 further up, so the
            // pair differs by a known fraction of a pixel. There is no grain, and the result is
            // not compared with that shift.
            b[static_cast<std::size_t>(y) * n + x] = 30000 * scene.at(x + 0.4, y - 0.3);
        }
    }
    // One workspace serves all iterations of a run, so its setup stays outside the timed loop.
    PhaseWorkspace workspace;
    for (auto _ : state) {
        benchmark::DoNotOptimize(phaseCorrelate(b, a, n, n, 16, workspace));
    }
}
BENCHMARK(BM_PhaseCorrelateTile)->Arg(128)->Arg(384)->Arg(512)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace lumivex
