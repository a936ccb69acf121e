// Host corrections over the block of a full-frame 7200-dpi pass: 10368 x 7200 pixels,
// about 450 MB of samples. Throughput is over the block's bytes.
#include <benchmark/benchmark.h>

#include "pipeline/host_corrections.h"

namespace lumivex {
namespace {

// Times each host correction on the same synthetic frame, which is built once on first use and
// then shared by all the benchmarks. The corrections take their block by move and may change it,
// so every iteration hands over a fresh copy. Copying the source and releasing the result happen
// with the timer paused, which leaves the correction itself as the timed part.
constexpr int kWidth = 10368;
constexpr int kHeight = 7200;

// A dim negative (interior peak near 30000, so the make-up applies a gain) with a bright
// film-holder edge in the border (so the clamp has pixels to limit).
const SampleBlock& syntheticBlock() {
    static const SampleBlock block = [] {
        SampleBlock b(kWidth, kHeight);
        // The bright edge covers a fortieth of the width, 259 pixels, along the left and the top
        // only.
        const int edge = kWidth / 40;
#pragma omp parallel for schedule(static)
        for (int y = 0; y < kHeight; ++y) {
            uint16_t* row = b.row(y);
            for (int x = 0; x < kWidth; ++x) {
                // The unsigned products wrap, and the shift by 22 keeps the top 10 bits, so the
                // noise is 0 to 1023. It depends on x and y alone, which makes the block the same
                // for any number of threads.
                uint32_t noise =
                    (static_cast<uint32_t>(x) * 2654435761u ^ static_cast<uint32_t>(y) * 40503u) >>
                    22;
                // At most 4000 + 23999 + 1023 = 29022, well below the edge, whose values run from
                // 60000 to 61023 and still fit 16 bits.
                uint16_t v = static_cast<uint16_t>(4000 + (x + y) % 24000 + noise);
                if (x < edge || y < edge) {
                    v = static_cast<uint16_t>(60000 + (noise & 0x3FF));
                }
                row[x * 3] = v;
                row[x * 3 + 1] = static_cast<uint16_t>(v * 7 / 8);
                row[x * 3 + 2] = static_cast<uint16_t>(v * 3 / 4);
            }
        }
        return b;
    }();
    return block;
}

// One triple per column, each channel stepping through the spread at its own pace. With
// levels(800, 400), column 150 gets 950, 850 and 1050. The white levels used below start at 50000
// and the dark ones end at 1199, so white stays above dark in every column.
HostLevels levels(int base, int spread) {
    HostLevels out(kWidth);
    for (int x = 0; x < kWidth; ++x) {
        out[x] = {base + x % spread, base + (x * 3) % spread, base + (x * 7) % spread};
    }
    return out;
}

int64_t blockBytes() {
    return static_cast<int64_t>(kWidth) * kHeight * 3 * 2;
}

// Fetching the source before the loop keeps its one-time construction out of the timing.
template <class Correction>
void runOnFreshCopies(benchmark::State& state, Correction correction) {
    const SampleBlock& source = syntheticBlock();
    for (auto _ : state) {
        state.PauseTiming();
        SampleBlock copy = source;
        state.ResumeTiming();
        SampleBlock out = correction(std::move(copy));
        benchmark::DoNotOptimize(out.samples.data());
        state.PauseTiming();
        // Assigning an empty block drops the large result here, while the timer is paused, instead
        // of at the end of the timed iteration.
        out = SampleBlock();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * blockBytes());
}

void BM_ApplyHostCalibration_Finish(benchmark::State& state) {
    const HostLevels dark = levels(800, 400);
    const HostLevels white = levels(50000, 6000);
    runOnFreshCopies(state, [&](SampleBlock b) {
        return applyHostCalibration(std::move(b), dark, white, true);
    });
}
BENCHMARK(BM_ApplyHostCalibration_Finish)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinWarmUpTime(0.5);

// Same levels as the benchmark above; only the last argument differs, so the two times show what
// that step costs.
void BM_ApplyHostCalibration_FlatFieldOnly(benchmark::State& state) {
    const HostLevels dark = levels(800, 400);
    const HostLevels white = levels(50000, 6000);
    runOnFreshCopies(state, [&](SampleBlock b) {
        return applyHostCalibration(std::move(b), dark, white, false);
    });
}
BENCHMARK(BM_ApplyHostCalibration_FlatFieldOnly)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinWarmUpTime(0.5);

void BM_ExposureMakeup(benchmark::State& state) {
    runOnFreshCopies(
        state, [](SampleBlock b) { return exposureMakeup(std::move(b), "asic shading", false); });
}
BENCHMARK(BM_ExposureMakeup)->Unit(benchmark::kMillisecond)->UseRealTime()->MinWarmUpTime(0.5);

void BM_BorderHighlightClamp(benchmark::State& state) {
    runOnFreshCopies(state, [](SampleBlock b) { return borderHighlightClamp(std::move(b)); });
}
BENCHMARK(BM_BorderHighlightClamp)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinWarmUpTime(0.5);

// The make-up and the clamp as the ASIC-shading single pass and the merged multi-exposure
// result need them, in one pass.
void BM_ExposureMakeupAndClamp(benchmark::State& state) {
    runOnFreshCopies(state, [](SampleBlock b) {
        return exposureMakeupAndClamp(std::move(b), "asic shading", false);
    });
}
BENCHMARK(BM_ExposureMakeupAndClamp)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinWarmUpTime(0.5);

}  // namespace
}  // namespace lumivex
