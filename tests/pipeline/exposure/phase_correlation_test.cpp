#include "pipeline/exposure/phase_correlation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <thread>

#include "registration_texture.h"

namespace lumivex {
namespace {

using testing::SpotTexture;

// Film as the drift stage sees it: broad forms on several scales (smooth value noise, the
// largest `largestForm` pixels across, each finer scale 2.7 times smaller and about half as
// strong) under grain that differs between the two passes. Its correlation is broad, so a
// window that stays put while the picture moves under it pulls the measured shift towards
// zero (spots, with their sharp correlation, barely show it). A function of position, so a
// moved tile is an exact sub-pixel shift.
class FilmTexture {
  public:
    FilmTexture(unsigned seed, double largestForm) : scale_(1.0 / largestForm) {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<double> value(-1.0, 1.0);
        for (double& v : lattice_) {
            v = value(rng);
        }
    }

    // A size × size tile showing the film at (x + dx, y + dy), with grain of deviation
    // `grain` drawn from `grainSeed`.
    std::vector<float> tile(int size, double dx, double dy, double grain,
                            unsigned grainSeed) const {
        std::mt19937 rng(grainSeed);
        std::normal_distribution<double> noise(0.0, grain);
        std::vector<float> out(static_cast<std::size_t>(size) * size);
        for (int y = 0; y < size; ++y) {
            for (int x = 0; x < size; ++x) {
                out[static_cast<std::size_t>(y) * size + x] =
                    static_cast<float>(20000 + 6000 * at(x + dx, y + dy) + noise(rng));
            }
        }
        return out;
    }

  private:
    static constexpr int kSide = 64;

    double at(double x, double y) const {
        double v = 0;
        double amplitude = 1;
        double scale = scale_;
        for (int octave = 0; octave < 4; ++octave) {
            v += amplitude * smooth(x * scale + 17.3 * octave, y * scale + 31.7 * octave);
            amplitude *= 0.55;
            scale *= 2.7;
        }
        return v;
    }

    // The lattice interpolated with a smoothstep, so the film has no corners.
    double smooth(double x, double y) const {
        const double fx = std::floor(x);
        const double fy = std::floor(y);
        const double tx = x - fx;
        const double ty = y - fy;
        const double sx = tx * tx * (3 - 2 * tx);
        const double sy = ty * ty * (3 - 2 * ty);
        const int i = static_cast<int>(fx);
        const int j = static_cast<int>(fy);
        const double top = node(i, j) + sx * (node(i + 1, j) - node(i, j));
        const double bottom = node(i, j + 1) + sx * (node(i + 1, j + 1) - node(i, j + 1));
        return top + sy * (bottom - top);
    }

    double node(int i, int j) const {
        const int wrappedI = ((i % kSide) + kSide) % kSide;
        const int wrappedJ = ((j % kSide) + kSide) % kSide;
        return lattice_[static_cast<std::size_t>(wrappedJ) * kSide + wrappedI];
    }

    double scale_;
    std::vector<double> lattice_ = std::vector<double>(kSide * kSide);
};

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
    // a mean left in would add the window's spectrum, a peak at no shift. Correlated again
    // on the parts that show the same film, a whole-pixel shift comes back exact (measured:
    // under 1e-4 px; with the window pulling on the whole shift, 0.026 px).
    const auto fine = phaseCorrelate(moving, reference, 160, 120, 16);
    EXPECT_NEAR(fine.dx, -3.0, 0.005);
    EXPECT_NEAR(fine.dy, -2.0, 0.005);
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
    // places the peak between grid points. Measured: 0.005 px on 128-pixel tiles, 0.001 px
    // on 384-pixel tiles; with the window pulling on the whole shift, 0.018 and 0.009 px.
    EXPECT_LT(worst[0], 0.01) << "128-pixel tiles: " << worst[0];
    EXPECT_LT(worst[1], 0.005) << "384-pixel tiles: " << worst[1];
    RecordProperty("worst_error_128", std::to_string(worst[0]));
    RecordProperty("worst_error_384", std::to_string(worst[1]));
}

TEST(PhaseCorrelate, ShiftsOfSeveralPixelsOnGrainyFilmAreNotPulledTowardsZero) {
    // The drift tiles (384 pixels) before the whole-pixel shift is taken out, and the field
    // tiles (128 pixels) with finer film, moved by up to several pixels in all directions.
    struct Case {
        int size;
        double largestForm;
        double dx;
        double dy;
    };
    const std::vector<Case> cases = {
        {384, 96, 3.0, 0.0},  {384, 96, 0.0, -3.0},  {384, 96, 5.4, 2.2}, {384, 96, -6.3, 4.7},
        {384, 96, 2.5, -7.5}, {384, 96, -1.8, -2.6}, {384, 96, 8.0, 8.0}, {384, 96, 0.3, -0.45},
        {128, 32, 1.6, -0.7}, {128, 32, -2.0, 1.2},  {128, 32, 0.4, 1.9}, {128, 32, -1.3, -1.4},
    };
    // The pull shows as an error along the shift in proportion to it: the least-squares
    // slope of the error against the shift over the whole table.
    double worst = 0;
    double errorAlong = 0;
    double squaredShift = 0;
    PhaseWorkspace workspace;
    for (unsigned seed = 1; seed <= 2; ++seed) {
        for (const Case& c : cases) {
            const FilmTexture film(seed, c.largestForm);
            const auto reference = film.tile(c.size, 0, 0, 150, 100 + seed);
            const auto moving = film.tile(c.size, c.dx, c.dy, 150, 200 + seed);
            const auto r = phaseCorrelate(moving, reference, c.size, c.size, 16, workspace);
            // Measured: 0.014 px at most; with the window pulling on the whole shift, up to
            // 0.15 px.
            EXPECT_NEAR(r.dx, c.dx, 0.03) << c.size << ": " << c.dx << "," << c.dy;
            EXPECT_NEAR(r.dy, c.dy, 0.03) << c.size << ": " << c.dx << "," << c.dy;
            worst = std::max({worst, std::abs(r.dx - c.dx), std::abs(r.dy - c.dy)});
            errorAlong += (c.dx - r.dx) * c.dx + (c.dy - r.dy) * c.dy;
            squaredShift += c.dx * c.dx + c.dy * c.dy;
        }
    }
    // Measured: 0.01 %; with the window pulling on the whole shift, 1.4 %.
    const double pull = errorAlong / squaredShift;
    EXPECT_LT(std::abs(pull), 0.002) << pull;
    RecordProperty("worst_error", std::to_string(worst));
    RecordProperty("pull", std::to_string(pull));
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
    // Measured: 0.005 px; with the means kept, 0.3 px and up to 2 px.
    EXPECT_LT(worst, 0.01) << worst;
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
