// What the user waits for after the scanner's last byte of a full-frame 7200-dpi single pass
// (14506 optical lines of 62208 bytes, about 900 MB): the rows the streamed assembly still
// holds open, the exposure make-up (its histograms counted while the pass arrived) with the
// border clamp and the mirroring, then grey, levels, tone curve (default orientation) and the
// 16-bit LZW TIFF, through renderFinal as the application runs them (make-up, clamp,
// mirroring, grey and tone applied per strip while encoding). Budget: 1.5 s.
//
// The pass is a grainy negative (the same film and grain as tiff_write_bench), fed to the
// assembly line by line as the reader hands it over; that part runs while the scanner is
// still sending and is not timed. Reported: wall time after the last byte, the part of it
// spent on the samples ("samples_s": assembly end and deciding the corrections) and the
// file size. The OpenMP threads wait as the program makes them (sleeping, not spinning).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "asic/gl128_model.h"
#include "base/openmp_wait_policy.h"
#include "grainy_film.h"
#include "imaging/film_render.h"
#include "imaging/image_writer.h"
#include "pipeline/host_corrections.h"
#include "pipeline/raw_assembly.h"
#include "session/pipeline_inputs.h"

namespace lumivex {
namespace {

// One optical line of the pass: soft shapes of a dim negative (the make-up lifts it) under
// the grain, little endian as the ASIC sends it.
void rawLine(int line, int pixels, uint8_t* out) {
    const int y = line / 2;
#pragma omp parallel for schedule(static) if (pixels > 4096)
    for (int x = 0; x < pixels; ++x) {
        const double scene = 0.5 + 0.25 * std::sin(x * 0.0011) * std::cos(y * 0.0017) +
                             0.2 * std::sin((x + 2 * y) * 0.0004);
        for (int c = 0; c < 3; ++c) {
            const auto sample = (static_cast<uint32_t>(line) * static_cast<uint32_t>(pixels) +
                                 static_cast<uint32_t>(x)) *
                                    3u +
                                static_cast<uint32_t>(c);
            const int v = std::clamp(
                static_cast<int>(3000 + scene * 26000) + c * 300 + bench::filmGrain(sample), 0,
                65535);
            out[(x * 3 + c) * 2] = static_cast<uint8_t>(v & 0xFF);
            out[(x * 3 + c) * 2 + 1] = static_cast<uint8_t>(v >> 8);
        }
    }
}

void BM_SinglePass7200_AfterLastByte(benchmark::State& state) {
    const Gl128Model model = makeOpticFilm8100V2();
    const RawLayout layout = rawLayoutOf(makeScanGeometry(7200, model, std::nullopt));
    const auto folder =
        std::filesystem::temp_directory_path() / ("lumivex-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const std::size_t lineBytes = static_cast<std::size_t>(layout.lineBytes);
    double samplesSeconds = 0;
    std::filesystem::path written;
    const std::filesystem::path destination = folder / "frame.tif";
    for (auto _ : state) {
        state.PauseTiming();
        // Each scan goes to a new file: replacing the last one would add the freeing of its
        // blocks to the rename, which a user's scan into a fresh name does not wait for.
        std::filesystem::remove(destination);
        auto assembly = std::make_unique<StreamedRawAssembly>(layout, false, true);
        for (int line = 0; line < layout.opticalLineCount; ++line) {
            std::span<uint8_t> room = assembly->space(lineBytes);
            rawLine(line, layout.pixels, room.data());
            assembly->arrived(lineBytes);
        }
        state.ResumeTiming();

        const auto start = std::chrono::steady_clock::now();
        ChannelHistograms counted;
        SampleBlock block = assembly->finish(nullptr, &counted);
        assembly.reset();
        // As the scan flow asks for it: the last row correction decided, and left for the
        // strips of the file to apply.
        const RowCorrection pending = planExposureMakeupAndClamp(
            block, "asic shading", false, model.mirrorX ? RowOrder::mirrored : RowOrder::asScanned,
            &counted);
        samplesSeconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const RawScan scan{block.width, block.height, 7200, std::move(block.samples), pending};
        written = renderFinal(scan, std::nullopt, Adjustments{}, Orientation{}, OutputFormat::tiff,
                              16, destination, ExistingFile::replace);
    }
    state.counters["samples_s"] = samplesSeconds;
    state.counters["file_MB"] = static_cast<double>(std::filesystem::file_size(written)) / 1e6;
    state.counters["budget_s"] = 1.5;
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_SinglePass7200_AfterLastByte)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace
}  // namespace lumivex

// The OpenMP threads wait as they do in the program, which sets their policy at start.
int main(int argc, char** argv) {
    lumivex::restartWithPassiveOpenMpWait(argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
