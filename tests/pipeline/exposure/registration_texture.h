// A test scene whose value is known between pixels, for registration and warp tests: a
// base level with random Gaussian spots of both signs (grain and detail of all sizes from
// a pixel up) over a few broad waves (the picture's large forms). Because the scene is a
// function of position, rendering it with moved coordinates is an exact sub-pixel shift.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <numbers>
#include <random>
#include <vector>

#include "base/sample_block.h"

namespace lumivex::testing {

class SpotTexture {
  public:
    // `contrast` is roughly the standard deviation of the scene around `base`. Spots are
    // placed over a field of `fieldWidth` × `fieldHeight` (with a margin for shifts).
    SpotTexture(unsigned seed, int fieldWidth, int fieldHeight, double base = 24000,
                double contrast = 5000)
        : base_(base) {
        std::mt19937 rng(seed);
        const double margin = 40;
        std::uniform_real_distribution<double> px(-margin, fieldWidth + margin);
        std::uniform_real_distribution<double> py(-margin, fieldHeight + margin);
        std::uniform_real_distribution<double> sigma(0.8, 4.0);
        std::uniform_real_distribution<double> sign(-1.0, 1.0);
        // One spot per 16 square pixels on average; each adds about πσ²a²/3 of variance
        // (σ² averages 5.8 over the range, a² a third of its bound).
        const double area = (fieldWidth + 2 * margin) * (fieldHeight + 2 * margin);
        const int count = static_cast<int>(area / 16);
        const double amplitude = contrast * std::sqrt(16.0 * 3.0 / (std::numbers::pi * 5.8));
        spots_.reserve(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i) {
            spots_.push_back({px(rng), py(rng), sigma(rng), amplitude * sign(rng)});
        }
        std::uniform_real_distribution<double> frequency(-0.01, 0.01);
        std::uniform_real_distribution<double> phase(0, 2 * std::numbers::pi);
        for (int k = 0; k < 4; ++k) {
            waves_.push_back({frequency(rng), frequency(rng), phase(rng), contrast * 0.4});
        }
    }

    // A width × height plane whose pixel (x, y) shows the scene at
    // (x + shiftX(x), y + shiftY(y)). A pass rendered with shifts (dx, dy) is the
    // reference displaced so that sampling it at (x − dx, y − dy) gives the reference.
    // The shifts must change slowly (|d shift / dx| < 1).
    std::vector<double> plane(int width, int height, const std::function<double(int)>& shiftX,
                              const std::function<double(int)>& shiftY) const {
        std::vector<double> sceneX(static_cast<std::size_t>(width));
        std::vector<double> sceneY(static_cast<std::size_t>(height));
        for (int x = 0; x < width; ++x) {
            sceneX[static_cast<std::size_t>(x)] = x + shiftX(x);
        }
        for (int y = 0; y < height; ++y) {
            sceneY[static_cast<std::size_t>(y)] = y + shiftY(y);
        }
        std::vector<double> out(static_cast<std::size_t>(width) * height, base_);
        for (const auto& w : waves_) {
            for (int y = 0; y < height; ++y) {
                for (int x = 0; x < width; ++x) {
                    out[static_cast<std::size_t>(y) * width + x] +=
                        w.amplitude * std::cos(2 * std::numbers::pi *
                                                   (w.fx * sceneX[static_cast<std::size_t>(x)] +
                                                    w.fy * sceneY[static_cast<std::size_t>(y)]) +
                                               w.phase);
                }
            }
        }
        std::vector<double> gx;
        std::vector<double> gy;
        for (const auto& s : spots_) {
            const double reach = 3.5 * s.sigma;
            const auto x0 =
                std::lower_bound(sceneX.begin(), sceneX.end(), s.x - reach) - sceneX.begin();
            const auto x1 =
                std::upper_bound(sceneX.begin(), sceneX.end(), s.x + reach) - sceneX.begin();
            const auto y0 =
                std::lower_bound(sceneY.begin(), sceneY.end(), s.y - reach) - sceneY.begin();
            const auto y1 =
                std::upper_bound(sceneY.begin(), sceneY.end(), s.y + reach) - sceneY.begin();
            if (x0 >= x1 || y0 >= y1) {
                continue;
            }
            const double k = -0.5 / (s.sigma * s.sigma);
            gx.resize(static_cast<std::size_t>(x1 - x0));
            for (auto x = x0; x < x1; ++x) {
                const double d = sceneX[static_cast<std::size_t>(x)] - s.x;
                gx[static_cast<std::size_t>(x - x0)] = std::exp(k * d * d);
            }
            for (auto y = y0; y < y1; ++y) {
                const double d = sceneY[static_cast<std::size_t>(y)] - s.y;
                const double a = s.amplitude * std::exp(k * d * d);
                double* row = out.data() + static_cast<std::size_t>(y) * width;
                for (auto x = x0; x < x1; ++x) {
                    row[x] += a * gx[static_cast<std::size_t>(x - x0)];
                }
            }
        }
        return out;
    }

    // The plane as an RGB pass, each channel the scene times its gain.
    SampleBlock block(int width, int height, const std::function<double(int)>& shiftX,
                      const std::function<double(int)>& shiftY,
                      std::array<double, 3> gains = {0.9, 1.0, 1.1}) const {
        const auto values = plane(width, height, shiftX, shiftY);
        SampleBlock out(width, height);
        for (std::size_t i = 0; i < values.size(); ++i) {
            for (std::size_t c = 0; c < 3; ++c) {
                out.samples[3 * i + c] = static_cast<uint16_t>(
                    std::lround(std::clamp(values[i] * gains[c], 0.0, 65535.0)));
            }
        }
        return out;
    }

    SampleBlock block(int width, int height, double dx = 0, double dy = 0) const {
        return block(
            width, height, [dx](int) { return dx; }, [dy](int) { return dy; });
    }

    std::vector<float> luminance(int width, int height, double dx = 0, double dy = 0) const {
        const auto values = plane(
            width, height, [dx](int) { return dx; }, [dy](int) { return dy; });
        return std::vector<float>(values.begin(), values.end());
    }

    // Adds independent Gaussian noise of the given deviation to every sample, as sensor
    // noise differs between two passes.
    static void addNoise(SampleBlock& block, double sigma, unsigned seed) {
        std::mt19937 rng(seed);
        std::normal_distribution<double> noise(0.0, sigma);
        for (auto& s : block.samples) {
            s = static_cast<uint16_t>(std::lround(std::clamp(s + noise(rng), 0.0, 65535.0)));
        }
    }
    static void addNoise(std::vector<float>& image, double sigma, unsigned seed) {
        std::mt19937 rng(seed);
        std::normal_distribution<double> noise(0.0, sigma);
        for (auto& v : image) {
            v = static_cast<float>(v + noise(rng));
        }
    }

  private:
    struct Spot {
        double x;
        double y;
        double sigma;
        double amplitude;
    };
    struct Wave {
        double fx;
        double fy;
        double phase;
        double amplitude;
    };
    double base_;
    std::vector<Spot> spots_;
    std::vector<Wave> waves_;
};

}  // namespace lumivex::testing
