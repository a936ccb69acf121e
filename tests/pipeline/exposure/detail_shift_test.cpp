#include "pipeline/exposure/detail_shift.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <utility>
#include <vector>

namespace lumivex {
namespace {

// Film as the scanner sees it: rectangles of other densities on a base, each pixel the
// exact mean over its square footprint, so every edge is a one-pixel step whose height
// tells where the edge lies within the pixel.
class RectangleFilm {
  public:
    explicit RectangleFilm(unsigned seed, int size) {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<double> position(-10, size + 10);
        std::uniform_real_distribution<double> extent(4, 40);
        std::uniform_real_distribution<double> level(-9000, 9000);
        for (int i = 0; i < size * size / 250; ++i) {
            const double x = position(rng);
            const double y = position(rng);
            rects_.push_back({x, y, x + extent(rng), y + extent(rng), level(rng)});
        }
    }

    // The film moved by (dx, dy + slope·(y ÷ size − 0.5)) as a size × size scan: the
    // alignment that brings it back is the opposite.
    std::vector<float> scan(int size, double dx, double dy, double slope = 0) const {
        std::vector<float> out(static_cast<std::size_t>(size) * size, 20000.0f);
        for (int y = 0; y < size; ++y) {
            const double shiftY = dy + slope * ((y + 0.5) / size - 0.5);
            for (const Rect& r : rects_) {
                const double oy = overlap(y, r.y1 + shiftY, r.y2 + shiftY);
                if (oy <= 0) {
                    continue;
                }
                const int first = std::max(0, static_cast<int>(std::floor(r.x1 + dx)));
                const int last = std::min(size - 1, static_cast<int>(std::floor(r.x2 + dx)));
                for (int x = first; x <= last; ++x) {
                    out[static_cast<std::size_t>(y) * size + x] +=
                        static_cast<float>(r.value * oy * overlap(x, r.x1 + dx, r.x2 + dx));
                }
            }
        }
        return out;
    }

  private:
    struct Rect {
        double x1, y1, x2, y2, value;
    };
    static double overlap(int pixel, double a, double b) {
        return std::max(0.0, std::min(pixel + 1.0, b) - std::max<double>(pixel, a));
    }
    std::vector<Rect> rects_;
};

void addNoise(std::vector<float>& image, double sigma, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0, sigma);
    for (float& v : image) {
        v += static_cast<float>(noise(rng));
    }
}

// Samples at or above `ceiling` in either image become unusable in both.
void clipBoth(std::vector<float>& a, std::vector<float>& b, float ceiling) {
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i] >= ceiling || b[i] >= ceiling) {
            a[i] = b[i] = std::numeric_limits<float>::quiet_NaN();
        }
    }
}

TEST(DetailShiftFit, MeasuresSubPixelMovesOfSharpEdgedFilm) {
    // Central differences would spread each edge's change over three pixels and overstate
    // the movement by up to a third.
    constexpr int kSize = 256;
    const RectangleFilm film(3, kSize);
    const auto reference = film.scan(kSize, 0, 0);
    struct Case {
        double dx;
        double dy;
    };
    for (Case c : {Case{0.37, -0.3}, Case{-0.12, 0.45}, Case{0.05, 0.0}}) {
        auto moved = film.scan(kSize, -c.dx, -c.dy);
        auto shortPass = reference;
        addNoise(moved, 30, 1);
        addNoise(shortPass, 30, 2);
        DetailShiftFit fit(false);
        fit.add(shortPass, moved, kSize, kSize);
        const auto shift = fit.solve();
        ASSERT_TRUE(shift) << c.dx;
        EXPECT_NEAR(shift->dx, c.dx, 0.025) << c.dx;
        EXPECT_NEAR(shift->dy, c.dy, 0.025) << c.dy;
        EXPECT_LT(shift->dxError, 0.01);
        EXPECT_GT(shift->edgeShare, 0.5);
    }
}

TEST(DetailShiftFit, ClippedAreasCarryNoWeight) {
    // A third of the film is clipped in the long pass and marked in both; the outlines of
    // those areas sit on the same pixels in both passes and would hold a correlation at no
    // movement.
    constexpr int kSize = 256;
    const RectangleFilm film(4, kSize);
    auto shortPass = film.scan(kSize, 0, 0);
    auto longPass = film.scan(kSize, -0.3, 0.25);
    std::vector<float> sorted = shortPass;
    std::sort(sorted.begin(), sorted.end());
    clipBoth(shortPass, longPass, sorted[sorted.size() * 2 / 3]);
    DetailShiftFit fit(false);
    fit.add(shortPass, longPass, kSize, kSize);
    const auto shift = fit.solve();
    ASSERT_TRUE(shift);
    EXPECT_NEAR(shift->dx, 0.3, 0.025);
    EXPECT_NEAR(shift->dy, -0.25, 0.025);
}

TEST(DetailShiftFit, WindowsOfOneFrameShareTheDriftDownIt) {
    // Four windows of a frame of 512 rows; the vertical shift grows by 0.4 pixel from the
    // top to the bottom of the frame. Each window has its own level.
    constexpr int kSize = 256;
    DetailShiftFit fit(true);
    for (int window = 0; window < 4; ++window) {
        const RectangleFilm film(10 + window, kSize);
        const int firstRow = window / 2 * kSize;
        // The window's rows span a quarter of the drift, centred on its own part.
        const double middle = (firstRow + kSize / 2.0) / (2.0 * kSize) - 0.5;
        auto shortPass = film.scan(kSize, 0, 0);
        auto longPass = film.scan(kSize, 0.2, -(0.1 + 0.4 * middle), -0.2);
        for (float& v : longPass) {
            v = v * 1.02f + 150.0f * static_cast<float>(window);
        }
        fit.add(shortPass, longPass, kSize, kSize, firstRow, 2.0 * kSize);
    }
    const auto shift = fit.solve();
    ASSERT_TRUE(shift);
    EXPECT_NEAR(shift->dx, -0.2, 0.02);
    EXPECT_NEAR(shift->dy, 0.1, 0.02);
    EXPECT_NEAR(shift->dySlope, 0.4, 0.05);
    EXPECT_LT(shift->firstRow, 10);
    EXPECT_GT(shift->lastRow, 500);
}

// The dense end of a step wedge: steps of equal density, so each edge rises the same way and
// its height is a fixed share of the level, across and down (the transmittance is the product
// of the two). Each pixel is the exact mean over its footprint; the wedge is displaced by
// (dx, dy).
std::vector<float> stepWedge(int size, double dx, double dy) {
    constexpr double kFirstEdge = 9.0;
    constexpr double kStepWidth = 17.3;
    constexpr double kStepRatio = 0.75;
    // The mean of kStepRatio^(steps left of t) over [a, b).
    auto meanLevel = [&](double a, double b) {
        double sum = 0;
        double t = a;
        while (t < b) {
            const double k = std::max(0.0, std::floor((t - kFirstEdge) / kStepWidth) + 1);
            const double next = std::min(b, kFirstEdge + k * kStepWidth);
            sum += (next - t) * std::pow(kStepRatio, k);
            t = next;
        }
        return sum / (b - a);
    };
    std::vector<double> across(static_cast<std::size_t>(size));
    std::vector<double> down(static_cast<std::size_t>(size));
    for (int i = 0; i < size; ++i) {
        across[static_cast<std::size_t>(i)] = meanLevel(i - dx, i + 1 - dx);
        down[static_cast<std::size_t>(i)] = meanLevel(i - dy, i + 1 - dy);
    }
    std::vector<float> out(static_cast<std::size_t>(size) * size);
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            out[static_cast<std::size_t>(y) * size + x] = static_cast<float>(
                40000.0 * across[static_cast<std::size_t>(x)] * down[static_cast<std::size_t>(y)]);
        }
    }
    return out;
}

TEST(DetailShiftFit, EdgesThatAllRiseOneWayKeepTheirMovement) {
    // Every edge changes by the same share of its level when the wedge moves, as a change of
    // the window's offset or scale would; the flat steps tell the level terms apart.
    constexpr int kSize = 200;
    const auto reference = stepWedge(kSize, 0, 0);
    struct Case {
        double dx;
        double dy;
    };
    for (Case c : {Case{0.3, -0.25}, Case{-0.12, 0.4}, Case{0.45, 0.1}}) {
        auto moved = stepWedge(kSize, -c.dx, -c.dy);
        auto shortPass = reference;
        addNoise(moved, 20, 5);
        addNoise(shortPass, 20, 6);
        DetailShiftFit fit(false);
        fit.add(shortPass, moved, kSize, kSize);
        const auto shift = fit.solve();
        ASSERT_TRUE(shift) << c.dx;
        // Level terms fitted on the edges alone take up 5–8 % of the movement here.
        EXPECT_NEAR(shift->dx, c.dx, 0.02) << c.dx;
        EXPECT_NEAR(shift->dy, c.dy, 0.02) << c.dy;
    }
}

TEST(DetailShiftFit, NothingToMeasureGivesNone) {
    constexpr int kSize = 64;
    std::vector<float> flat(static_cast<std::size_t>(kSize) * kSize, 1000.0f);
    std::vector<float> noisy = flat;
    addNoise(noisy, 20, 3);
    const std::vector<float> unusable(flat.size(), std::numeric_limits<float>::quiet_NaN());
    for (const std::vector<float>* other : {&std::as_const(noisy), &unusable}) {
        DetailShiftFit fit(false);
        fit.add(flat, *other, kSize, kSize);
        EXPECT_FALSE(fit.solve().has_value());
    }
    DetailShiftFit wrongSize(false);
    wrongSize.add(flat, std::vector<float>(10), kSize, kSize);
    EXPECT_FALSE(wrongSize.solve().has_value());
}

}  // namespace
}  // namespace lumivex
