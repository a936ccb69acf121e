#include "pipeline/exposure/phase_correlation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "registration_texture.h"

namespace lumivex {
namespace {

using testing::SpotTexture;

TEST(HannWindow2D, IsTheRootOfTheProductOfTwoHannWindows) {
    EXPECT_EQ(hannWindow2D(1, 5), std::vector<float>(5, 1.0f));
    EXPECT_EQ(hannWindow2D(4, 1), std::vector<float>(4, 1.0f));
    // Rows: h5 = 0, 0.5, 1, 0.5, 0; columns: h4 = 0, 0.75, 0.75, 0.
    const auto w = hannWindow2D(5, 4);
    ASSERT_EQ(w.size(), 20u);
    struct Case {
        int y;
        int x;
        double expected;
    };
    for (Case c :
         {Case{0, 0, 0.0}, Case{2, 0, 0.0}, Case{2, 1, std::sqrt(0.75)},
          Case{1, 1, std::sqrt(0.5 * 0.75)}, Case{3, 2, std::sqrt(0.5 * 0.75)}, Case{4, 3, 0.0}}) {
        EXPECT_NEAR(w[static_cast<std::size_t>(c.y) * 4 + c.x], c.expected, 1e-7)
            << c.y << "," << c.x;
    }
}

TEST(PhaseCorrelate, IdenticalImagesGiveNoShiftAndFullResponse) {
    // Grain gives the picture energy at every frequency, as a film scan has.
    const SpotTexture texture(1, 200, 150);
    auto image = texture.luminance(200, 150);
    SpotTexture::addNoise(image, 2000, 11);
    for (int upsample : {1, 16}) {
        const auto r = phaseCorrelate(image, image, 200, 150, upsample);
        EXPECT_NEAR(r.dx, 0.0, 1e-9) << upsample;
        EXPECT_NEAR(r.dy, 0.0, 1e-9) << upsample;
        EXPECT_NEAR(r.response, 1.0, 0.05) << upsample;
    }
}

TEST(PhaseCorrelate, ImageMovedRightAndDownGivesNegativeShift) {
    // The moving image is the reference moved 3 columns right and 2 rows down, so
    // sampling it at (x + 3, y + 2) reproduces the reference.
    const SpotTexture texture(2, 160, 120);
    const auto reference = texture.luminance(160, 120);
    const auto moving = texture.luminance(160, 120, -3, -2);
    const auto coarse = phaseCorrelate(moving, reference, 160, 120, 1);
    EXPECT_NEAR(coarse.dx, -3.0, 0.08);
    EXPECT_NEAR(coarse.dy, -2.0, 0.08);
    EXPECT_GT(coarse.response, 0.3);
    // The refinement correlates the unnormalised spectra, each picture less its own mean:
    // a mean left in would add the window's spectrum, a peak at no shift. The window,
    // fixed while the picture moves under it, still costs a few hundredths here.
    const auto fine = phaseCorrelate(moving, reference, 160, 120, 16);
    EXPECT_NEAR(fine.dx, -3.0, 0.04);
    EXPECT_NEAR(fine.dy, -2.0, 0.04);
}

TEST(PhaseCorrelate, RecoversSubPixelShiftsToAFractionOfTheGrid) {
    struct Case {
        int size;
        double dx;
        double dy;
    };
    // The shift-field tiles (128 pixels, residuals within 2) and the drift tiles (384
    // pixels, residuals up to 8) as the registration measures them.
    const std::vector<Case> cases = {
        {128, 0.25, -0.5},  {128, 1.3, 1.7},    {128, -1.6, 0.1},
        {128, 0.03, -0.06}, {128, -0.8, -1.95}, {384, 7.75, -3.25},
        {384, -4.6, 0.45},  {384, 0.3, 6.1},    {384, -0.4, -0.3},
    };
    double worst[2] = {0, 0};
    for (const auto& c : cases) {
        const SpotTexture texture(3, c.size, c.size);
        const auto reference = texture.luminance(c.size, c.size);
        const auto moving = texture.luminance(c.size, c.size, c.dx, c.dy);
        const auto r = phaseCorrelate(moving, reference, c.size, c.size, 16);
        double& w = worst[c.size == 128 ? 0 : 1];
        w = std::max(w, std::max(std::abs(r.dx - c.dx), std::abs(r.dy - c.dy)));
        EXPECT_GT(r.response, 0.2) << c.dx << "," << c.dy;
    }
    // The grid steps 1/16 pixel; the parabola through the grid's peak and its neighbours
    // places the peak between grid points. The window adds a bias that grows with the
    // shift and shrinks with the tile. Measured: 0.018 px on 128-pixel tiles, 0.009 px on
    // 384-pixel tiles (the grid's highest point alone: 0.050 and 0.037).
    EXPECT_LT(worst[0], 0.03) << "128-pixel tiles: " << worst[0];
    EXPECT_LT(worst[1], 0.02) << "384-pixel tiles: " << worst[1];
    RecordProperty("worst_error_128", std::to_string(worst[0]));
    RecordProperty("worst_error_384", std::to_string(worst[1]));
}

TEST(PhaseCorrelate, TilesThatKeepTheirMeanAreMeasuredAsWithout) {
    // Film tiles as the registration cuts them: plain luminance around a bright level,
    // moved by a few pixels. Windowed with its mean, a tile adds the window's own spectrum
    // to both sides, a peak at no shift that pulls the refinement towards it; each side is
    // therefore correlated less its own mean.
    struct Case {
        int size;
        double dx;
        double dy;
    };
    const std::vector<Case> cases = {
        {384, 2.3, -1.7}, {384, -2.6, 1.4}, {256, 0.45, 0.3}, {256, -0.45, 0.15}, {128, 1.3, -1.2},
    };
    double worst = 0;
    for (unsigned seed = 20; seed < 22; ++seed) {
        for (const Case& c : cases) {
            const SpotTexture texture(seed, c.size, c.size);
            const auto reference = texture.luminance(c.size, c.size);
            const auto moving = texture.luminance(c.size, c.size, c.dx, c.dy);
            const auto r = phaseCorrelate(moving, reference, c.size, c.size, 16);
            worst = std::max({worst, std::abs(r.dx - c.dx), std::abs(r.dy - c.dy)});
        }
    }
    // Measured: 0.016 px; with the means kept, 0.3 px and up to 2 px.
    EXPECT_LT(worst, 0.04) << worst;
}

TEST(PhaseCorrelate, ThreadsWithAWorkspaceEachGiveTheSameResultsAsFreshCalls) {
    // The drift and field loops correlate tiles on several threads at once, each thread
    // reusing one workspace for tiles of whatever size comes next; the plans are shared.
    struct Tile {
        int width;
        int height;
        std::vector<float> moving;
        std::vector<float> reference;
    };
    std::vector<Tile> tiles;
    for (int i = 0; i < 12; ++i) {
        const int sizes[][2] = {{128, 128}, {135, 100}, {384, 384}};
        const int w = sizes[i % 3][0];
        const int h = sizes[i % 3][1];
        const SpotTexture texture(20u + static_cast<unsigned>(i), w, h);
        tiles.push_back(
            {w, h, texture.luminance(w, h, 0.3 * i - 1.7, 1.1 - 0.2 * i), texture.luminance(w, h)});
    }
    std::vector<PhaseShift> expected;
    for (const Tile& t : tiles) {
        expected.push_back(phaseCorrelate(t.moving, t.reference, t.width, t.height, 16));
    }
    constexpr int kThreads = 4;
    std::vector<PhaseShift> found(tiles.size());
    std::vector<std::thread> threads;
    for (int k = 0; k < kThreads; ++k) {
        threads.emplace_back([&, k] {
            PhaseWorkspace workspace;
            for (std::size_t i = static_cast<std::size_t>(k); i < tiles.size(); i += kThreads) {
                const Tile& t = tiles[i];
                found[i] = phaseCorrelate(t.moving, t.reference, t.width, t.height, 16, workspace);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (std::size_t i = 0; i < tiles.size(); ++i) {
        EXPECT_EQ(found[i].dx, expected[i].dx) << i;
        EXPECT_EQ(found[i].dy, expected[i].dy) << i;
        EXPECT_EQ(found[i].response, expected[i].response) << i;
    }
}

TEST(PhaseCorrelate, UnrelatedImagesHaveALowResponse) {
    const auto a = SpotTexture(4, 128, 96).luminance(128, 96);
    const auto b = SpotTexture(5, 128, 96).luminance(128, 96);
    EXPECT_LT(phaseCorrelate(a, b, 128, 96, 1).response, 0.03);
}

TEST(PhaseCorrelate, DegenerateInputsGiveNothing) {
    const std::vector<float> one(10, 100.0f);
    const std::vector<float> other(12, 100.0f);
    struct Case {
        std::span<const float> moving;
        std::span<const float> reference;
        int width;
        int height;
    };
    for (Case c : {Case{one, one, 10, 1}, Case{one, one, 1, 10}, Case{one, other, 5, 2},
                   Case{other, one, 6, 2}}) {
        const auto r = phaseCorrelate(c.moving, c.reference, c.width, c.height, 16);
        EXPECT_EQ(r.dx, 0.0);
        EXPECT_EQ(r.dy, 0.0);
        EXPECT_EQ(r.response, 0.0);
    }
}

}  // namespace
}  // namespace lumivex
