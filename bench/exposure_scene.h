// Synthetic two-exposure passes for the exposure benchmarks: a film-like scene (value noise
// over several scales plus grain) seen by a short pass and by a long pass with three times
// the light, displaced by a shift that drifts down the frame and varies across it. The
// scene is a function of position, so the displacement is exact at any fraction of a
// pixel; it is cheap enough to render a 7200-dpi frame in a few seconds.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "base/sample_block.h"

namespace lumivex::bench {

// Full film frames: 36 × 24 mm at 2400 and 7200 dpi.
struct FrameSize {
    int width;
    int height;
};
inline constexpr FrameSize kFrame2400{3456, 2400};
inline constexpr FrameSize kFrame7200{10368, 7200};

class ValueNoiseScene {
  public:
    explicit ValueNoiseScene(unsigned seed) {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> value(-1.0f, 1.0f);
        lattice_.resize(kLattice * kLattice);
        for (auto& v : lattice_) {
            v = value(rng);
        }
    }

    // The scene at (x, y), 0…1.
    float at(double x, double y) const {
        float v = 0.45f;
        float amplitude = 0.22f;
        double scale = 1.0 / 96.0;
        for (int octave = 0; octave < 4; ++octave) {
            v += amplitude * lattice(x * scale + octave * 17.3, y * scale + octave * 31.7);
            amplitude *= 0.55f;
            scale *= 2.7;
        }
        return std::clamp(v, 0.02f, 0.98f);
    }

    // An RGB pass: pixel (x, y) shows the scene at (x + dx(x, y), y + dy(y)), scaled by
    // `gain` (16-bit units at scene value 1), with read noise of `noise` units and shot
    // noise (variance 1.5 units per unit of signal).
    template <class ShiftX, class ShiftY>
    SampleBlock render(FrameSize size, double gain, double noise, unsigned seed, ShiftX shiftX,
                       ShiftY shiftY) const {
        SampleBlock block(size.width, size.height);
#pragma omp parallel
        {
            std::mt19937 rng(seed);
            std::normal_distribution<float> unit(0.0f, 1.0f);
            const auto readVariance = static_cast<float>(noise * noise);
#pragma omp for schedule(static)
            for (int y = 0; y < size.height; ++y) {
                rng.seed(seed * 7919u + static_cast<unsigned>(y));
                uint16_t* row = block.row(y);
                const double sy = y + shiftY(y);
                for (int x = 0; x < size.width; ++x) {
                    const float v = at(x + shiftX(x, y), sy);
                    for (int c = 0; c < 3; ++c) {
                        const float signal = static_cast<float>(gain) * v * (0.9f + 0.1f * c);
                        const float s =
                            signal + unit(rng) * std::sqrt(readVariance + 1.5f * signal);
                        row[3 * x + c] = static_cast<uint16_t>(std::clamp(s, 0.0f, 65535.0f));
                    }
                }
            }
        }
        return block;
    }

  private:
    static constexpr int kLattice = 256;

    float node(long x, long y) const {
        const auto i = static_cast<std::size_t>(((x % kLattice) + kLattice) % kLattice);
        const auto j = static_cast<std::size_t>(((y % kLattice) + kLattice) % kLattice);
        return lattice_[j * kLattice + i];
    }
    // Smoothly interpolated lattice values.
    float lattice(double x, double y) const {
        const double fx = std::floor(x);
        const double fy = std::floor(y);
        const auto ix = static_cast<long>(fx);
        const auto iy = static_cast<long>(fy);
        auto smooth = [](double t) { return static_cast<float>(t * t * (3 - 2 * t)); };
        const float tx = smooth(x - fx);
        const float ty = smooth(y - fy);
        const float a = node(ix, iy) + tx * (node(ix + 1, iy) - node(ix, iy));
        const float b = node(ix, iy + 1) + tx * (node(ix + 1, iy + 1) - node(ix, iy + 1));
        return a + ty * (b - a);
    }

    std::vector<float> lattice_;
};

// The two passes of one benchmark frame: the long pass 3× the short, shifted by
// (1.4 + 0.3·u, 2.2 → 3.4 down the frame).
struct ExposurePair {
    SampleBlock shortPass;
    SampleBlock longPass;
};

inline ExposurePair makeExposurePair(FrameSize size) {
    const ValueNoiseScene scene(5);
    ExposurePair pair;
    pair.shortPass = scene.render(
        size, 18000.0, 60.0, 1, [](int, int) { return 0.0; }, [](int) { return 0.0; });
    const double w = size.width - 1.0;
    const double h = size.height - 1.0;
    pair.longPass = scene.render(
        size, 54000.0, 90.0, 2, [w](int x, int) { return 1.4 + 0.3 * (2.0 * x / w - 1.0); },
        [h](int y) { return 2.2 + 1.2 * y / h; });
    return pair;
}

}  // namespace lumivex::bench
