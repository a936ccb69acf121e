// What the user waits for after a 7200-dpi frame is assembled: grey, levels, tone curve and the
// 16-bit LZW TIFF, on a frame of grainy film (a 10368 x 7200 negative with silver grain, so
// the encoder sees the noise real scans have, not a smooth gradient that compresses well).
//
// Reported: wall time and the compressed size ("file_MB"). With LUMIVEX_BENCH_KEEP=<folder>
// the written TIFF and the RGB frame are kept there, so bench/anchors.sh and
// bench/tiff_anchor.sh can time other tools on the same picture.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "grainy_film.h"
#include "imaging/film_conversion.h"
#include "imaging/film_render.h"
#include "imaging/image_writer.h"

namespace lumivex {
namespace {

constexpr int kWidth = 10368;
constexpr int kHeight = 7200;

const RawScan& grainyFrame() {
    static const RawScan scan = [] {
        RawScan s{kWidth, kHeight, 7200,
                  SampleVector(static_cast<std::size_t>(kWidth) * kHeight * 3)};
#pragma omp parallel for schedule(static)
        for (int y = 0; y < kHeight; ++y) {
            for (int x = 0; x < kWidth; ++x) {
                // A scene of soft shapes under the grain: densities between the film base and
                // a dense highlight.
                const double scene = 0.5 + 0.25 * std::sin(x * 0.0011) * std::cos(y * 0.0017) +
                                     0.2 * std::sin((x + 2 * y) * 0.0004);
                const auto pixel = static_cast<uint32_t>(y) * kWidth + static_cast<uint32_t>(x);
                const int base = static_cast<int>(6000 + scene * 40000) + bench::filmGrain(pixel);
                const std::size_t i = static_cast<std::size_t>(pixel) * 3;
                s.rgb[i] = static_cast<uint16_t>(std::clamp(base, 0, 65535));
                s.rgb[i + 1] = static_cast<uint16_t>(std::clamp(base + 300, 0, 65535));
                s.rgb[i + 2] = static_cast<uint16_t>(std::clamp(base + 700, 0, 65535));
            }
        }
        return s;
    }();
    return scan;
}

// With LUMIVEX_BENCH_KEEP, the written TIFF and the grainy RGB frame it was made from (raw
// 16-bit samples, R G B, little endian) go to that folder for bench/anchors.sh.
void keepForComparison(const std::filesystem::path& written) {
    if (const char* keep = std::getenv("LUMIVEX_BENCH_KEEP")) {
        std::filesystem::copy_file(written, std::filesystem::path(keep) / "lumivex-frame.tif",
                                   std::filesystem::copy_options::overwrite_existing);
        const RawScan& scan = grainyFrame();
        std::ofstream rgb(std::filesystem::path(keep) / "frame-rgb16.raw", std::ios::binary);
        rgb.write(reinterpret_cast<const char*>(scan.rgb.data()),
                  static_cast<std::streamsize>(scan.rgb.size() * sizeof(uint16_t)));
    }
}

void BM_GreyLevelsToneTiff16(benchmark::State& state) {
    const RawScan& scan = grainyFrame();
    const auto folder =
        std::filesystem::temp_directory_path() / ("lumivex-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    std::filesystem::path written;
    for (auto _ : state) {
        GrayImage gray = grayFromRGB(scan);
        const Levels levels = measureLevels(gray, NormRect{0.03, 0.03, 0.97, 0.97}, 0.1);
        const auto curve = buildToneCurve(FilmKind::bwNegative, levels.low, levels.high, 0, 0);
        gray = applyToneCurve(curve, std::move(gray));
        written = writeImage(gray.width, gray.height, gray.pixels, folder / "frame.tif",
                             OutputFormat::tiff, 16, 7200, ExistingFile::replace);
    }
    state.counters["file_MB"] = static_cast<double>(std::filesystem::file_size(written)) / 1e6;
    keepForComparison(written);
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_GreyLevelsToneTiff16)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The TIFF write alone, on the toned picture.
void BM_WriteTiff16(benchmark::State& state) {
    static const GrayImage toned = [] {
        GrayImage gray = grayFromRGB(grainyFrame());
        const Levels levels = measureLevels(gray, NormRect{0.03, 0.03, 0.97, 0.97}, 0.1);
        return applyToneCurve(buildToneCurve(FilmKind::bwNegative, levels.low, levels.high, 0, 0),
                              std::move(gray));
    }();
    const auto folder =
        std::filesystem::temp_directory_path() / ("lumivex-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    std::filesystem::path written;
    for (auto _ : state) {
        written = writeImage(toned.width, toned.height, toned.pixels, folder / "w.tif",
                             OutputFormat::tiff, 16, 7200, ExistingFile::replace);
    }
    state.counters["file_MB"] = static_cast<double>(std::filesystem::file_size(written)) / 1e6;
    keepForComparison(written);
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_WriteTiff16)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
}  // namespace lumivex
