#include "pipeline/exposure/registration_fit.h"

#include <gtest/gtest.h>

#include <cmath>

namespace lumivex {
namespace {

TEST(Median, MiddleValueOrMeanOfTheTwoMiddleValues) {
    const std::vector<std::pair<std::vector<double>, double>> cases = {
        {{}, 0.0},        {{3}, 3.0},          {{4, 1}, 2.5},
        {{5, 1, 3}, 3.0}, {{4, 1, 3, 2}, 2.5}, {{-1, 7, 7, 2, 100, -50}, 4.5},
    };
    for (const auto& [values, expected] : cases) {
        EXPECT_DOUBLE_EQ(median(values), expected);
        const std::vector<float> floats(values.begin(), values.end());
        EXPECT_DOUBLE_EQ(median(floats), expected);
    }
}

TEST(Linspace, IncludesBothEnds) {
    EXPECT_EQ(linspace(0, 10, 6), (std::vector<double>{0, 2, 4, 6, 8, 10}));
    EXPECT_EQ(linspace(3, 3, 1), (std::vector<double>{3}));
    EXPECT_TRUE(linspace(0, 1, 0).empty());
    const auto v = linspace(0, 1216, 6);
    EXPECT_EQ(v.back(), 1216.0);
    EXPECT_EQ(static_cast<int>(v[3]), 729);
}

TEST(LeastSquaresLine, FitsThroughTheChosenPoints) {
    const std::vector<double> x = {0, 1, 2, 3, 4};
    const std::vector<double> y = {1, 3, 5, 7, 100};
    const auto all = leastSquaresLine(x, y);
    EXPECT_GT(all.slope, 2.0);
    const auto some = leastSquaresLine(x, y, {true, true, true, true, false});
    EXPECT_DOUBLE_EQ(some.slope, 2.0);
    EXPECT_DOUBLE_EQ(some.intercept, 1.0);
    // All x equal: no slope, the mean of y.
    const auto flat = leastSquaresLine(std::vector<double>{2, 2, 2}, std::vector<double>{1, 2, 6});
    EXPECT_EQ(flat.slope, 0.0);
    EXPECT_DOUBLE_EQ(flat.intercept, 3.0);
}

TEST(RobustLineFit, RejectsOutliersAndKeepsTheLine) {
    std::vector<double> x;
    std::vector<double> y;
    for (int i = 0; i < 30; ++i) {
        x.push_back(192 + 40.0 * i);
        // A line with small, deterministic scatter.
        y.push_back(1.5 + 0.002 * x.back() + 0.02 * std::sin(i * 1.7));
    }
    y[4] += 3.0;
    y[17] -= 2.0;
    const auto fit = robustLineFit(x, y, 0.25);
    ASSERT_TRUE(fit.has_value());
    EXPECT_NEAR(fit->line.slope, 0.002, 1e-4);
    EXPECT_NEAR(fit->line.intercept, 1.5, 0.05);
    EXPECT_FALSE(fit->inliers[4]);
    EXPECT_FALSE(fit->inliers[17]);
    EXPECT_EQ(fit->inlierCount(), 28);
}

TEST(RobustLineFit, TheFloorKeepsSmallScatterIn) {
    // Nine points on the line and three 0.2 off it: the spread of the residuals alone
    // would call those three outliers; the floor keeps scatter that small as inliers.
    std::vector<double> x, y;
    for (int i = 0; i < 12; ++i) {
        x.push_back(i);
        y.push_back(0.5 * i + (i % 4 == 1 ? (i % 8 == 1 ? 0.2 : -0.2) : 0.0));
    }
    struct Case {
        double floor;
        int inliers;
    };
    for (Case c : {Case{0.25, 12}, Case{0.0, 9}}) {
        const auto fit = robustLineFit(x, y, c.floor);
        ASSERT_TRUE(fit.has_value());
        EXPECT_EQ(fit->inlierCount(), c.inliers) << "floor " << c.floor;
    }
}

TEST(RobustLineFit, NeedsThreePoints) {
    EXPECT_FALSE(robustLineFit(std::vector<double>{1, 2}, std::vector<double>{1, 2}, 0.25));
    EXPECT_TRUE(robustLineFit(std::vector<double>{1, 2, 3}, std::vector<double>{1, 2, 3}, 0.25));
}

TEST(SolveLeastSquares, RecoversExactCoefficients) {
    // y = 2 − 3t + 0.5t² sampled at 7 points.
    std::vector<double> design;
    std::vector<double> targets;
    for (int i = 0; i < 7; ++i) {
        const double t = i - 3.0;
        design.insert(design.end(), {1.0, t, t * t});
        targets.push_back(2 - 3 * t + 0.5 * t * t);
    }
    const auto c = solveLeastSquares(design, 3, targets);
    ASSERT_EQ(c.size(), 3u);
    EXPECT_NEAR(c[0], 2.0, 1e-12);
    EXPECT_NEAR(c[1], -3.0, 1e-12);
    EXPECT_NEAR(c[2], 0.5, 1e-12);
}

TEST(SolveLeastSquares, AVanishingPivotLeavesItsCoefficientZero) {
    // The middle basis function is zero everywhere: its coefficient cannot be determined.
    std::vector<double> design;
    std::vector<double> targets;
    for (int i = 0; i < 5; ++i) {
        design.insert(design.end(), {1.0, 0.0, static_cast<double>(i)});
        targets.push_back(4.0 + 2.0 * i);
    }
    const auto c = solveLeastSquares(design, 3, targets);
    EXPECT_NEAR(c[0], 4.0, 1e-12);
    EXPECT_EQ(c[1], 0.0);
    EXPECT_NEAR(c[2], 2.0, 1e-12);
    // Normal equations whose first pivot is smaller than the entry below it.
    const std::vector<double> swapped = {0.1, 1, 0, 2, 0.1, 3};
    const auto d = solveLeastSquares(swapped, 2, std::vector<double>{2, 2, 4});
    EXPECT_NEAR(d[0], 10.0, 1e-9);
    EXPECT_NEAR(d[1], 1.0, 1e-9);
}

// Tiles on a grid of `columns` × `rows` centres over a width × height frame, with the
// shifts a surface gives there.
std::vector<ShiftTile> gridTiles(int columns, int rows, int width, int height,
                                 const ShiftSurface& sx, const ShiftSurface& sy) {
    std::vector<ShiftTile> tiles;
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < columns; ++c) {
            const double x = 128 + 192.0 * c;
            const double y = 128 + 192.0 * r;
            const double u = ShiftSurface::normalised(x, width);
            const double v = ShiftSurface::normalised(y, height);
            tiles.push_back({x, y, sx.at(u, v), sy.at(u, v)});
        }
    }
    return tiles;
}

TEST(FitShiftSurface, TwentyTilesGiveAPlane) {
    ShiftSurface sx;
    sx.c = {0.1, 0.2, 0.3, -0.4, 0.25, 0.15};
    ShiftSurface sy;
    sy.c = {-0.3, 0.5, 0, 0.1, 0, 0};
    // 5 × 4 tiles over 1000 × 800: their centres cover most of the frame.
    const auto tiles = gridTiles(5, 4, 1000, 800, sx, sy);
    ASSERT_EQ(tiles.size(), 20u);
    const auto fit = fitShiftSurface(tiles, 1000, 800);
    ASSERT_TRUE(fit.has_value());
    for (const auto* s : {&fit->dx, &fit->dy}) {
        EXPECT_EQ(s->c[2], 0.0);
        EXPECT_EQ(s->c[4], 0.0);
        EXPECT_EQ(s->c[5], 0.0);
    }
    // The planar dy surface is recovered exactly.
    EXPECT_NEAR(fit->dy.c[0], -0.3, 1e-9);
    EXPECT_NEAR(fit->dy.c[1], 0.5, 1e-9);
    EXPECT_NEAR(fit->dy.c[3], 0.1, 1e-9);
}

TEST(FitShiftSurface, TwentyFourTilesGiveAQuadraticAndDropOutliers) {
    ShiftSurface sx;
    sx.c = {0.1, 0.2, 0.3, -0.4, 0.25, 0.15};
    ShiftSurface sy;
    sy.c = {-0.3, 0.5, -0.2, 0.1, 0.05, 0.3};
    auto tiles = gridTiles(6, 5, 1200, 1000, sx, sy);
    tiles[7].dx += 1.5;  // a tile that locked onto the wrong feature
    tiles[20].dy -= 2.0;
    const auto fit = fitShiftSurface(tiles, 1200, 1000);
    ASSERT_TRUE(fit.has_value());
    for (std::size_t k = 0; k < 6; ++k) {
        EXPECT_NEAR(fit->dx.c[k], sx.c[k], 1e-6) << "dx c" << k;
        EXPECT_NEAR(fit->dy.c[k], sy.c[k], 1e-6) << "dy c" << k;
    }
}

TEST(FitShiftSurface, RefusesTooFewTilesOrTilesFromPartOfTheFrame) {
    ShiftSurface sx;
    sx.c = {0.1, 0, 0, 0.2, 0, 0};
    const ShiftSurface sy;
    const auto seven = gridTiles(7, 1, 1600, 1600, sx, sy);
    EXPECT_FALSE(fitShiftSurface(seven, 1600, 1600).has_value());
    // 4 × 4 tiles in the top-left quarter of a 3000 × 3000 frame: they span
    // u and v from −0.91 to −0.53 only.
    const auto corner = gridTiles(4, 4, 3000, 3000, sx, sy);
    EXPECT_FALSE(fitShiftSurface(corner, 3000, 3000).has_value());
    // The same tiles over a frame they cover.
    EXPECT_TRUE(fitShiftSurface(corner, 960, 960).has_value());
}

}  // namespace
}  // namespace lumivex
