// Film conversion and file output of a full-frame 7200-dpi scan: a 10368 x 7200 RGB block
// (about 450 MB) to grey, levels, tone curve, a quarter turn, and the three file formats.
//
// Reported per run: wall time and throughput over the pixels ("pixels_per_second"). The file
// benchmarks write into the system's temporary folder and include the flush to disk.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "imaging/film_conversion.h"
#include "imaging/film_render.h"
#include "imaging/image_writer.h"
#include "imaging/orientation.h"

namespace lumivex {
namespace {

// Times the steps from a raw RGB scan to a finished grey picture and its file, each on its own and
// then chained in processScan. The inputs build on one another: the scan gives the grey image, and
// the grey image gives the toned one. Each is made on first use and kept for the whole process,
// and the benchmarks fetch them before their loops so that this work is not timed. Steps that
// consume their input get a copy made while the timer is paused.
constexpr int kWidth = 10368;
constexpr int kHeight = 7200;
constexpr int64_t kPixels = int64_t{kWidth} * kHeight;

// A film-like scan: smooth gradients with grain, so neither the encoders nor the branch
// predictor see constant data.
const RawScan& fullFrameScan() {
    static const RawScan scan = [] {
        RawScan s{kWidth, kHeight, 7200, SampleVector(static_cast<std::size_t>(kPixels) * 3)};
#pragma omp parallel for schedule(static)
        for (int y = 0; y < kHeight; ++y) {
            for (int x = 0; x < kWidth; ++x) {
                const std::size_t i = (static_cast<std::size_t>(y) * kWidth + x) * 3;
                // The top 6 bits of the wrapped product give a grain of 0 to 63, which the next
                // line spreads over 0 to 504 levels.
                const uint32_t grain = (static_cast<uint32_t>(i) * 2654435761u) >> 26;
                // The brightest pixel stays in range: 3000 + 10367 × 4 + 7199 × 2 + 504 = 59370,
                // and the third channel adds 90 for 59460, so no sample wraps around 65535.
                const auto base = static_cast<uint16_t>(3000 + x * 4 + y * 2 + grain * 8);
                s.rgb[i] = base;
                s.rgb[i + 1] = static_cast<uint16_t>(base + 40);
                s.rgb[i + 2] = static_cast<uint16_t>(base + 90);
            }
        }
        return s;
    }();
    return scan;
}

const GrayImage& fullFrameGray() {
    static const GrayImage gray = grayFromRGB(fullFrameScan());
    return gray;
}

// The grey image is passed as a const reference, so toning cannot alter the cached copy that other
// benchmarks read.
const GrayImage& fullFrameToned() {
    static const GrayImage toned = [] {
        const auto curve = buildToneCurve(FilmKind::bwNegative, 3000, 60000, 0, 0);
        return applyToneCurve(curve, fullFrameGray());
    }();
    return toned;
}

// kIsRate divides the total by the elapsed time, so the count must cover all iterations, not just
// one. With UseRealTime that is wall time.
void reportPixels(benchmark::State& state) {
    state.counters["pixels_per_second"] =
        benchmark::Counter(static_cast<double>(kPixels) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
}

void BM_GrayFromRGB(benchmark::State& state) {
    const RawScan& scan = fullFrameScan();
    for (auto _ : state) {
        GrayImage gray = grayFromRGB(scan);
        benchmark::DoNotOptimize(gray.pixels.data());
    }
    reportPixels(state);
}
BENCHMARK(BM_GrayFromRGB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MeasureLevels(benchmark::State& state) {
    const GrayImage& gray = fullFrameGray();
    for (auto _ : state) {
        // The rectangle leaves out 3 % at each side, so the levels come from the inner part of the
        // frame.
        benchmark::DoNotOptimize(measureLevels(gray, NormRect{0.03, 0.03, 0.97, 0.97}, 0.1));
    }
}
BENCHMARK(BM_MeasureLevels)->Unit(benchmark::kMillisecond)->UseRealTime();

// Unlike the curves elsewhere in these benchmarks, the last two arguments are not zero here. No
// picture is involved, so no pixel rate is reported.
void BM_BuildToneCurve(benchmark::State& state) {
    for (auto _ : state) {
        auto curve = buildToneCurve(FilmKind::bwNegative, 3000, 60000, 0.2, 0.3);
        benchmark::DoNotOptimize(curve.data());
    }
}
BENCHMARK(BM_BuildToneCurve)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ApplyToneCurve(benchmark::State& state) {
    const auto curve = buildToneCurve(FilmKind::bwNegative, 3000, 60000, 0, 0);
    const GrayImage& gray = fullFrameGray();
    for (auto _ : state) {
        // applyToneCurve is given an image it may take over, so each iteration needs its own copy;
        // copying about 150 MB inside the timing would distort the result.
        state.PauseTiming();
        GrayImage copy = gray;
        state.ResumeTiming();
        GrayImage toned = applyToneCurve(curve, std::move(copy));
        benchmark::DoNotOptimize(toned.pixels.data());
    }
    reportPixels(state);
}
BENCHMARK(BM_ApplyToneCurve)->Unit(benchmark::kMillisecond)->UseRealTime();

// The first argument is the rotation in degrees, the second the flip. The cases cover a quarter
// turn, a half turn, a turn combined with a flip, and a flip alone.
void BM_OrientImage(benchmark::State& state) {
    const int rotation = static_cast<int>(state.range(0));
    const bool flip = state.range(1) != 0;
    const GrayImage& gray = fullFrameToned();
    for (auto _ : state) {
        state.PauseTiming();
        GrayImage copy = gray;
        state.ResumeTiming();
        GrayImage out = orientImage(std::move(copy), rotation, flip);
        benchmark::DoNotOptimize(out.pixels.data());
    }
    reportPixels(state);
}
BENCHMARK(BM_OrientImage)
    ->Args({90, 0})
    ->Args({180, 0})
    ->Args({270, 1})
    ->Args({0, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The finished picture with the settings a scan gets by default (no rotation, no flip);
// argument 90: rotated a quarter turn, which adds a transposing pass.
void BM_ProcessScan(benchmark::State& state) {
    const RawScan& scan = fullFrameScan();
    const Orientation orientation{static_cast<int>(state.range(0)), false};
    for (auto _ : state) {
        // The scan is passed as const and needs no copy, so the whole iteration is timed,
        // including the release of the finished picture.
        GrayImage out = processScan(scan, std::nullopt, Adjustments{}, orientation);
        benchmark::DoNotOptimize(out.pixels.data());
    }
    reportPixels(state);
}
BENCHMARK(BM_ProcessScan)->Arg(0)->Arg(90)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WriteImage(benchmark::State& state) {
    const auto format = static_cast<OutputFormat>(state.range(0));
    const int bits = static_cast<int>(state.range(1));
    const GrayImage& picture = fullFrameToned();
    // The process id in the folder name keeps benchmark processes running at the same time from
    // overwriting or deleting each other's files.
    const auto folder =
        std::filesystem::temp_directory_path() / ("lumivex-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    std::uintmax_t bytes = 0;
    for (auto _ : state) {
        // Every iteration writes to the same path, so an existing file has to be replaced for a
        // second one to succeed.
        const auto path = writeImage(picture.width, picture.height, picture.pixels,
                                     folder / ("bench." + std::string(fileExtension(format))),
                                     format, bits, 7200, ExistingFile::replace);
        bytes = std::filesystem::file_size(path);
    }
    state.counters["file_MB"] = static_cast<double>(bytes) / 1e6;
    reportPixels(state);
    // The folder goes once the loop is over, so the cleanup is not timed and the large files do
    // not pile up from one format to the next.
    std::filesystem::remove_all(folder);
}
// Each pair is a format and its bits per sample; JPEG runs at 8 bits only. A single iteration
// limits how much is written to disk.
BENCHMARK(BM_WriteImage)
    ->Args({static_cast<int>(OutputFormat::tiff), 16})
    ->Args({static_cast<int>(OutputFormat::tiff), 8})
    ->Args({static_cast<int>(OutputFormat::png), 16})
    ->Args({static_cast<int>(OutputFormat::png), 8})
    ->Args({static_cast<int>(OutputFormat::jpeg), 8})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace
}  // namespace lumivex
