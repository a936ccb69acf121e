// The registration's FFT and phase correlation, each on one thread: the 2-D transform at the
// size of the reduced full-frame image (720 × 1080) and of a drift tile (384²), complex and
// real-input; and the phase correlation of the 30 drift tiles of one registration, textured
// film with known shifts, with its error against those shifts (moved by about 2.3 and −1.7
// pixels, and by the fraction of a pixel the drift stage actually leaves).
//
// With LUMIVEX_BENCH_KEEP=<folder> the 30 tile pairs are written there (tiles.f32: moving then
// reference for each tile, 384 × 384 float32 row-major; shifts.txt: the true shift of each),
// so that bench/fft_anchor.sh can run other implementations on the same data.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include "exposure_scene.h"
#include "pipeline/exposure/fft_plan.h"
#include "pipeline/exposure/phase_correlation.h"

namespace lumivex {
namespace {

std::vector<double> noiseImage(int rows, int columns, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> value(0.0, 1000.0);
    std::vector<double> v(static_cast<std::size_t>(rows) * columns);
    for (double& x : v) {
        x = value(rng);
    }
    return v;
}

void BM_Fft2DComplex(benchmark::State& state) {
    const int rows = static_cast<int>(state.range(0));
    const int columns = static_cast<int>(state.range(1));
    auto re = noiseImage(rows, columns, 1);
    auto im = noiseImage(rows, columns, 2);
    FFTWorkspace workspace;
    for (auto _ : state) {
        fft2D(re, im, rows, columns, false, workspace, FFTThreads::one);
        benchmark::DoNotOptimize(re.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Fft2DComplex)->Args({720, 1080})->Args({384, 384})->Unit(benchmark::kMillisecond);

void BM_Fft2DReal(benchmark::State& state) {
    const int rows = static_cast<int>(state.range(0));
    const int columns = static_cast<int>(state.range(1));
    const auto image = noiseImage(rows, columns, 3);
    const std::size_t half = static_cast<std::size_t>(rows) * halfSpectrumColumns(columns);
    std::vector<double> re(half), im(half);
    FFTWorkspace workspace;
    for (auto _ : state) {
        fft2DReal(image, rows, columns, re, im, workspace, FFTThreads::one);
        benchmark::DoNotOptimize(re.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Fft2DReal)->Args({720, 1080})->Args({384, 384})->Unit(benchmark::kMillisecond);

// The inverse the phase correlation runs: half spectrum back to the real surface.
void BM_Fft2DRealInverse(benchmark::State& state) {
    const int rows = static_cast<int>(state.range(0));
    const int columns = static_cast<int>(state.range(1));
    const std::size_t half = static_cast<std::size_t>(rows) * halfSpectrumColumns(columns);
    std::vector<double> re(half), im(half), image(static_cast<std::size_t>(rows) * columns);
    FFTWorkspace workspace;
    fft2DReal(noiseImage(rows, columns, 4), rows, columns, re, im, workspace, FFTThreads::one);
    const auto spectrumRe = re;
    const auto spectrumIm = im;
    for (auto _ : state) {
        state.PauseTiming();
        re = spectrumRe;
        im = spectrumIm;
        state.ResumeTiming();
        fft2DRealInverse(re, im, rows, columns, image, workspace, FFTThreads::one);
        benchmark::DoNotOptimize(image.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Fft2DRealInverse)->Args({720, 1080})->Args({384, 384})->Unit(benchmark::kMillisecond);

constexpr int kTile = 384;
constexpr int kTiles = 30;

// 30 tiles of film texture with grain, the moving tile displaced by about (baseX, baseY)
// pixels with a different fraction (±0.2) for each tile.
struct TileSet {
    std::vector<std::vector<float>> moving;
    std::vector<std::vector<float>> reference;
    std::vector<double> shiftX;
    std::vector<double> shiftY;
};

TileSet makeTiles(double baseX, double baseY) {
    const bench::ValueNoiseScene scene(11);
    TileSet set;
    std::mt19937 rng(7);
    std::normal_distribution<float> grain(0.0f, 150.0f);
    for (int t = 0; t < kTiles; ++t) {
        const double sx = baseX + 0.4 * ((t * 7) % 10) / 10.0 - 0.2;
        const double sy = baseY + 0.4 * ((t * 3) % 10) / 10.0 - 0.2;
        const double ox = 500.0 * (t % 6);
        const double oy = 500.0 * (t / 6);
        std::vector<float> m(static_cast<std::size_t>(kTile) * kTile);
        std::vector<float> r(m.size());
        for (int y = 0; y < kTile; ++y) {
            for (int x = 0; x < kTile; ++x) {
                const std::size_t i = static_cast<std::size_t>(y) * kTile + x;
                r[i] = 30000.0f * scene.at(ox + x, oy + y) + grain(rng);
                m[i] = 30000.0f * scene.at(ox + x - sx, oy + y - sy) + grain(rng);
            }
        }
        set.moving.push_back(std::move(m));
        set.reference.push_back(std::move(r));
        set.shiftX.push_back(sx);
        set.shiftY.push_back(sy);
    }
    return set;
}

void keepForComparison(const TileSet& set) {
    const char* keep = std::getenv("LUMIVEX_BENCH_KEEP");
    if (keep == nullptr) {
        return;
    }
    const std::filesystem::path folder(keep);
    std::ofstream tiles(folder / "tiles.f32", std::ios::binary);
    std::ofstream shifts(folder / "shifts.txt");
    shifts.precision(17);
    for (int t = 0; t < kTiles; ++t) {
        for (const auto* tile : {&set.moving[static_cast<std::size_t>(t)],
                                 &set.reference[static_cast<std::size_t>(t)]}) {
            tiles.write(reinterpret_cast<const char*>(tile->data()),
                        static_cast<std::streamsize>(tile->size() * sizeof(float)));
        }
        shifts << set.shiftX[static_cast<std::size_t>(t)] << ' '
               << set.shiftY[static_cast<std::size_t>(t)] << '\n';
    }
}

// All 30 tiles on one thread, with one workspace, upsampled 16 times as the drift stage does.
// The moving tile sampled at (x − dx, y − dy) gives the reference, so the expected result is
// the negated displacement.
void correlateTiles(benchmark::State& state, const TileSet& set) {
    PhaseWorkspace workspace;
    std::vector<PhaseShift> found(kTiles);
    for (auto _ : state) {
        for (int t = 0; t < kTiles; ++t) {
            const auto i = static_cast<std::size_t>(t);
            found[i] = phaseCorrelate(set.moving[i], set.reference[i], kTile, kTile, 16, workspace);
        }
        benchmark::DoNotOptimize(found.data());
    }
    double sum = 0;
    double worst = 0;
    for (int t = 0; t < kTiles; ++t) {
        const auto i = static_cast<std::size_t>(t);
        const double error = std::hypot(found[i].dx + set.shiftX[i], found[i].dy + set.shiftY[i]);
        sum += error;
        worst = std::max(worst, error);
    }
    state.counters["mean_error_px"] = sum / kTiles;
    state.counters["max_error_px"] = worst;
}

// Tiles moved by about (2.3, −1.7) pixels; these are the tiles the anchors script compares.
void BM_PhaseCorrelate30Tiles(benchmark::State& state) {
    static const TileSet set = makeTiles(2.3, -1.7);
    keepForComparison(set);
    correlateTiles(state, set);
}

// Tiles as the drift stage gives them: already displaced by the whole-pixel estimate of the
// global shift, so only a fraction of a pixel (0.1 … 0.5) is left to measure.
void BM_PhaseCorrelate30TilesResidual(benchmark::State& state) {
    static const TileSet set = makeTiles(0.3, 0.3);
    correlateTiles(state, set);
}
BENCHMARK(BM_PhaseCorrelate30Tiles)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PhaseCorrelate30TilesResidual)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace lumivex
