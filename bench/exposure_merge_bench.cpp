// The merge of a short and a warped long exposure at full-frame 2400 and 7200 dpi.
#include <benchmark/benchmark.h>

#include "exposure_scene.h"
#include "pipeline/exposure/merge.h"

namespace lumivex {
namespace {

// Times the merge alone: the synthetic pair and the per-row noise values are made once before the
// loop, every iteration merges the same inputs, and the counters keep what the last iteration
// gave.
void mergeFrame(benchmark::State& state, bench::FrameSize size) {
    const auto pair = bench::makeExposurePair(size);
    const std::vector<double> noise(static_cast<std::size_t>(size.height), 0.85);
    for (auto _ : state) {
        MergeResult result = mergeExposures(pair.shortPass, pair.longPass, noise, 3.0);
        benchmark::DoNotOptimize(result.block.samples.data());
        state.counters["ratioG"] = result.ratios[1];
        state.counters["fitted"] = result.fitted[0] + result.fitted[1] + result.fitted[2];
    }
    // Both passes count as input, hence the factor 2 on the short pass's samples: at 2400 dpi,
    // 3456 × 2400 × 3 × 2 samples of 2 bytes, about 99.5 MB per iteration.
    state.SetBytesProcessed(
        static_cast<int64_t>(state.iterations()) *
        static_cast<int64_t>(pair.shortPass.samples.size() * 2 * sizeof(uint16_t)));
}

void BM_MergeExposures2400(benchmark::State& state) {
    mergeFrame(state, bench::kFrame2400);
}
void BM_MergeExposures7200(benchmark::State& state) {
    mergeFrame(state, bench::kFrame7200);
}

BENCHMARK(BM_MergeExposures2400)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_MergeExposures7200)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
}  // namespace lumivex
