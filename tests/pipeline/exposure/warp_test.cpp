#include "pipeline/exposure/warp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numbers>

#include "base/scanner_error.h"

namespace lumivex {
namespace {

using Pattern = std::function<double(double x, double y, int c)>;

ChannelImage makeImage(int width, int height, int channels, const Pattern& pattern) {
    ChannelImage image{width, height, channels, {}};
    image.samples.resize(static_cast<std::size_t>(width) * height * channels);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            for (int c = 0; c < channels; ++c) {
                image.samples[(static_cast<std::size_t>(y) * width + x) * channels + c] =
                    static_cast<uint16_t>(std::lround(std::clamp(pattern(x, y, c), 0.0, 65535.0)));
            }
        }
    }
    return image;
}

SampleBlock toBlock(ChannelImage image) {
    return SampleBlock(image.width, image.height, std::move(image.samples));
}

uint16_t at(const ChannelImage& image, int x, int y, int c) {
    return image.samples[(static_cast<std::size_t>(y) * image.width + x) * image.channels + c];
}
uint16_t at(const SampleBlock& block, int x, int y, int c) {
    return block.samples[(static_cast<std::size_t>(y) * block.width + x) * 3 + c];
}

// A smooth texture whose value between pixels is known: the reference for sub-pixel
// shifts. Periods of 20 pixels and more are passed almost unchanged by the kernel.
double smoothTexture(double x, double y, int c) {
    const double tau = 2 * std::numbers::pi;
    return 30000 + 12000 * std::sin(tau * x / 23.0 + c) * std::cos(tau * y / 29.0) +
           6000 * std::cos(tau * (x + y) / 41.0);
}

TEST(LanczosWeights, SumToOneAndPeakAtTheSourceSample) {
    for (double f : {0.0, 0.1, 0.25, 0.5, 0.75, 0.999}) {
        const auto w = lanczosWeights(f);
        double sum = 0;
        for (float x : w) {
            sum += x;
        }
        EXPECT_NEAR(sum, 1.0, 1e-6) << "f = " << f;
        // Tap 3 reads ⌊p⌋ and tap 4 reads ⌊p⌋ + 1: the nearer one weighs more.
        if (f < 0.5) {
            EXPECT_GT(w[3], w[4]) << "f = " << f;
        } else if (f > 0.5) {
            EXPECT_LT(w[3], w[4]) << "f = " << f;
        }
    }
    const auto identity = lanczosWeights(0.0);
    for (std::size_t k = 0; k < identity.size(); ++k) {
        EXPECT_NEAR(identity[k], k == 3 ? 1.0 : 0.0, 1e-7) << "tap " << k;
    }
    EXPECT_DOUBLE_EQ(lanczosKernel(0.0), 1.0);
    EXPECT_NEAR(lanczosKernel(1.0), 0.0, 1e-15);
    EXPECT_NEAR(lanczosKernel(4.0), 0.0, 1e-15);
}

TEST(LanczosWeights, HalfPixelIsSymmetricAndLowersTheNoise) {
    const auto w = lanczosWeights(0.5);
    for (std::size_t k = 0; k < 4; ++k) {
        EXPECT_FLOAT_EQ(w[k], w[7 - k]) << "tap " << k;
    }
    const std::vector<double> noShift(5, 0.0);
    const auto factors = rowNoiseFactors(noShift, 0.5);
    double expected = 0;
    for (float x : w) {
        expected += static_cast<double>(x) * x;
    }
    for (double f : factors) {
        EXPECT_DOUBLE_EQ(f, expected);
        // Below 1, but well above the 0.5 of a plain two-pixel average: the wide
        // kernel keeps the picture sharp and so removes less noise.
        EXPECT_LT(f, 0.9);
        EXPECT_GT(f, 0.5);
    }
}

TEST(RowNoiseFactors, CombineTheRowAndColumnFractions) {
    auto sumSquares = [](double f) {
        double s = 0;
        for (float x : lanczosWeights(f)) {
            s += static_cast<double>(x) * x;
        }
        return s;
    };
    struct Case {
        double dy;
        double dx;
        double expected;
    };
    const std::vector<Case> cases = {
        {0.0, 0.0, 1.0},
        {3.0, -2.0, 1.0},
        {0.25, 0.0, sumSquares(0.75)},  // row i reads i − 0.25: fraction 0.75
        {0.0, 0.3, sumSquares(0.7)},
        {-0.5, 1.5, sumSquares(0.5) * sumSquares(0.5)},
    };
    for (const auto& c : cases) {
        const std::vector<double> dyRows(3, c.dy);
        for (double f : rowNoiseFactors(dyRows, c.dx)) {
            EXPECT_NEAR(f, c.expected, 1e-12) << "dy " << c.dy << " dx " << c.dx;
        }
    }
    // Whole-pixel shifts leave the noise as it is, fractional ones always lower it.
    EXPECT_NEAR(sumSquares(0.0), 1.0, 1e-12);
    for (double f : {0.1, 0.3, 0.5, 0.9}) {
        EXPECT_LT(sumSquares(f), 1.0) << f;
    }
}

TEST(FieldNoiseFactor, AveragesTheColumnFactorOverTheFrame) {
    ShiftSurface none;
    EXPECT_NEAR(fieldNoiseFactor(none, 100, 80, 0.0), 1.0, 1e-12);
    EXPECT_NEAR(fieldNoiseFactor(none, 100, 80, 2.0), 1.0, 1e-12);
    ShiftSurface half;
    half.c[0] = 0.5;
    const auto w = lanczosWeights(0.5);
    double expected = 0;
    for (float x : w) {
        expected += static_cast<double>(x) * x;
    }
    EXPECT_NEAR(fieldNoiseFactor(half, 100, 80, 0.0), expected, 1e-12);
    // A surface sweeping through every fraction lies between the extremes.
    ShiftSurface sweep;
    sweep.c[3] = 2.0;
    const double mean = fieldNoiseFactor(sweep, 100, 80, 0.0);
    EXPECT_GT(mean, expected);
    EXPECT_LT(mean, 1.0);
}

TEST(WarpLongExposure, ZeroGlobalShiftReturnsTheInputUnchanged) {
    const SampleBlock input = toBlock(makeImage(37, 21, 3, smoothTexture));
    const auto result = warpLongExposure(input, Alignment::global(0, 0), kLongExposureSaturation);
    EXPECT_EQ(result.block, input);
    EXPECT_EQ(result.noiseFactors, std::vector<double>(21, 1.0));
}

TEST(WarpLongExposure, WholePixelShiftMovesSamplesAndZeroFillsTheUncoveredEdge) {
    const SampleBlock input = toBlock(
        makeImage(12, 9, 3, [](double x, double y, int c) { return 1000 + 100 * x + 10 * y + c; }));
    const auto result =
        warpLongExposure(input, Alignment::global(2.0, 1.0), kLongExposureSaturation);
    EXPECT_EQ(result.noiseFactors, std::vector<double>(9, 1.0));
    for (int y = 0; y < 9; ++y) {
        for (int x = 0; x < 12; ++x) {
            for (int c = 0; c < 3; ++c) {
                const uint16_t expected = (x < 2 || y < 1) ? 0 : at(input, x - 2, y - 1, c);
                ASSERT_EQ(at(result.block, x, y, c), expected) << x << "," << y << "," << c;
            }
        }
    }
    // Negative shifts uncover the right and bottom edges.
    const auto back =
        warpLongExposure(input, Alignment::global(-3.0, -2.0), kLongExposureSaturation);
    EXPECT_EQ(at(back.block, 0, 0, 1), at(input, 3, 2, 1));
    EXPECT_EQ(at(back.block, 8, 6, 2), at(input, 11, 8, 2));
    EXPECT_EQ(at(back.block, 9, 0, 0), 0);
    EXPECT_EQ(at(back.block, 0, 7, 0), 0);
}

TEST(ShiftInteger, ShiftsLargerThanTheImageLeaveNothing) {
    const ChannelImage input = makeImage(5, 4, 1, [](double x, double, int) { return 7 + x; });
    for (auto [dx, dy] : {std::pair{5, 0}, std::pair{0, -4}, std::pair{-9, 9}}) {
        const auto out = shiftInteger(input, dx, dy);
        EXPECT_EQ(out.samples, SampleVector(20, 0)) << dx << "," << dy;
    }
    EXPECT_EQ(shiftInteger(input, 0, 0), input);
}

TEST(WarpRows, SubPixelShiftsReproduceTheShiftedTexture) {
    struct Case {
        double dx;
        std::function<double(int)> dy;
        const char* name;
    };
    const int width = 160;
    const int height = 300;  // several 64-row blocks, the last one partial
    const std::vector<Case> cases = {
        {0.3, [](int) { return 0.7; }, "constant"},
        {-1.6, [](int) { return -2.25; }, "negative"},
        {0.0, [](int i) { return 0.2 + 3.5 * i / 299.0; }, "drift down the frame"},
        {2.45, [](int i) { return 1.0 - 0.01 * i; }, "drift upwards"},
    };
    const ChannelImage input = makeImage(width, height, 3, smoothTexture);
    for (const auto& c : cases) {
        std::vector<double> dyRows(height);
        for (int i = 0; i < height; ++i) {
            dyRows[static_cast<std::size_t>(i)] = c.dy(i);
        }
        const auto out = warpRows(input, dyRows, c.dx);
        double worst = 0;
        // Away from the edges, where no tap is clamped, the warp must follow the texture.
        for (int i = 12; i < height - 12; ++i) {
            for (int j = 12; j < width - 12; ++j) {
                for (int ch = 0; ch < 3; ++ch) {
                    const double truth = smoothTexture(j - c.dx, i - dyRows[i], ch);
                    worst = std::max(worst, std::abs(at(out, j, i, ch) - truth));
                }
            }
        }
        EXPECT_LT(worst, 60.0) << c.name;  // 0.1 % of the texture's range
    }
}

TEST(WarpRows, WholePixelRowShiftIsExactInsideAndReplicatesEdges) {
    const ChannelImage input =
        makeImage(20, 70, 1, [](double x, double y, int) { return 500 + 37 * x + 311 * y; });
    const std::vector<double> dyRows(70, 2.0);
    const auto out = warpRows(input, dyRows, 0.0);
    for (int i = 2; i < 70; ++i) {
        for (int j = 0; j < 20; ++j) {
            ASSERT_EQ(at(out, j, i, 0), at(input, j, i - 2, 0)) << j << "," << i;
        }
    }
    // Rows 0 and 1 have no source row; they repeat the first row that has one.
    for (int j = 0; j < 20; ++j) {
        EXPECT_EQ(at(out, j, 0, 0), at(out, j, 2, 0));
        EXPECT_EQ(at(out, j, 1, 0), at(out, j, 2, 0));
    }
}

TEST(WarpRows, UncoveredColumnsRepeatTheFirstFullyCoveredColumn) {
    struct Case {
        double dx;
        std::vector<int> filled;
        int source;
    };
    const int width = 30;
    const std::vector<Case> cases = {
        {3.4, {0, 1, 2, 3}, 8},
        {-3.4, {26, 27, 28, 29}, 21},
        {0.5, {0}, 2},
        {-0.5, {29}, 27},
    };
    const ChannelImage input = makeImage(width, 10, 3, smoothTexture);
    const std::vector<double> dyRows(10, 0.0);
    for (const auto& c : cases) {
        const auto out = warpRows(input, dyRows, c.dx);
        for (int i = 0; i < 10; ++i) {
            for (int j : c.filled) {
                for (int ch = 0; ch < 3; ++ch) {
                    ASSERT_EQ(at(out, j, i, ch), at(out, c.source, i, ch))
                        << "dx " << c.dx << " column " << j << " row " << i;
                }
            }
        }
        // The first column past the filled ones is a real interpolation, not a copy.
        const int next = c.dx > 0 ? c.filled.back() + 1 : c.filled.front() - 1;
        EXPECT_NE(at(out, next, 5, 0), at(out, c.source, 5, 0)) << "dx " << c.dx;
    }
}

TEST(WarpRows, RejectsAShiftTableOfTheWrongLength) {
    const ChannelImage input = makeImage(8, 6, 1, [](double, double, int) { return 1; });
    const std::vector<double> tooShort(5, 0.5);
    EXPECT_THROW(warpRows(input, tooShort, 0.0), ScannerError);
    std::vector<double> notANumber(6, 0.5);
    notANumber[3] = std::nan("");
    EXPECT_THROW(warpRows(input, notANumber, 0.0), ScannerError);
}

TEST(WarpLongExposure, ClippedHighlightsStayClippedAfterInterpolation) {
    // A dark frame with one clipped green sample: interpolation alone would spread it into
    // values around 20000–40000 and ring negative next to it.
    ChannelImage image = makeImage(16, 12, 3, [](double, double, int) { return 1000; });
    const int x0 = 7;
    const int y0 = 5;
    image.samples[(static_cast<std::size_t>(y0) * 16 + x0) * 3 + 1] = 65535;
    const SampleBlock input = toBlock(image);

    const auto plain = warpRows(ChannelView(input), std::vector<double>(12, 0.5), 0.5);
    EXPECT_LT(at(plain, x0, y0, 1), 50000);  // what the clip handling has to repair

    const auto result =
        warpLongExposure(input, Alignment::global(0.5, 0.5), kLongExposureSaturation);
    // Every output whose eight row taps and eight column taps reach the clipped sample is
    // clipped; every other one is the dark level, untouched by any ringing.
    for (int y = 0; y < 12; ++y) {
        for (int x = 0; x < 16; ++x) {
            const bool marked = y >= y0 - 3 && y <= y0 + 4 && x >= x0 - 3 && x <= x0 + 4;
            if (marked) {
                EXPECT_EQ(at(result.block, x, y, 1), 65535) << x << "," << y;
            } else {
                EXPECT_NEAR(at(result.block, x, y, 1), 1000, 1) << x << "," << y;
            }
            // Other channels never inherit the mark.
            EXPECT_NEAR(at(result.block, x, y, 0), 1000, 1) << x << "," << y;
        }
    }
    // Without a clipped sample nothing is forced to 65535.
    const auto unclipped = warpLongExposure(input, Alignment::global(0.5, 0.5), 70000.0);
    EXPECT_LT(at(unclipped.block, x0, y0, 1), 50000);
}

TEST(PropagateClipMask, MarksWhatTheInterpolationReadsFromAClippedSample) {
    struct Case {
        double dy;
        double dx;
        int sourceRow;
        int sourceColumn;
        int firstRow, lastRow, firstColumn, lastColumn;  // the marked rectangle
    };
    const std::vector<Case> cases = {
        // Fractional both ways: the eight taps each way, cut by the image.
        {0.5, 0.5, 3, 4, 0, 7, 1, 8},      // rows ⌊p⌋ − 3 … ⌊p⌋ + 4 of p = i − 0.5
        {-1.25, -0.75, 2, 2, 0, 4, 0, 5},  // the other way in both directions
        {0.25, 0.0, 4, 4, 1, 7, 4, 4},     // whole dx: the one column it is copied from
        {0.0, 2.0, 3, 4, 2, 3, 6, 6},      // whole dy: the rows ⌊p⌋ and ⌊p⌋ + 1
        {0.0, 0.0, 0, 0, 0, 0, 0, 0},      // nothing reads row 0 from above
        {0.0, 0.0, 7, 9, 6, 7, 9, 9},      // the bottom row is read twice
    };
    const int width = 10;
    const int height = 8;
    for (const auto& c : cases) {
        std::vector<uint8_t> mask(static_cast<std::size_t>(width) * height * 2, 0);
        mask[(static_cast<std::size_t>(c.sourceRow) * width + c.sourceColumn) * 2 + 1] = 1;
        const std::vector<double> dyRows(height, c.dy);
        const auto out = propagateClipMask(mask, width, height, 2, dyRows, c.dx);
        ASSERT_EQ(out.size(), mask.size());
        for (int i = 0; i < height; ++i) {
            for (int j = 0; j < width; ++j) {
                const bool expected =
                    i >= c.firstRow && i <= c.lastRow && j >= c.firstColumn && j <= c.lastColumn;
                EXPECT_EQ(out[(static_cast<std::size_t>(i) * width + j) * 2 + 1] != 0, expected)
                    << "dy " << c.dy << " dx " << c.dx << " at " << i << "," << j;
                EXPECT_EQ(out[(static_cast<std::size_t>(i) * width + j) * 2], 0);
            }
        }
    }
}

TEST(FieldBandRows, FollowTheVerticalChangeOfTheSurface) {
    struct Case {
        std::array<double, 6> c;
        int height;
        int rows;
    };
    const std::vector<Case> cases = {
        {{0.4, 0, 0, 0.3, 0, 0.2}, 1000, 64},  // no v terms: the widest bands
        {{0, 1.0, 0, 0, 0, 0}, 1001, 10},      // d = 2/1000: 0.02/d = 10
        {{0, 0, 0.5, 0, 0, 0}, 1001, 10},      // v² counts twice
        {{0, 0, 0, 0, -1.0, 0}, 1001, 10},    {{0, 1e-6, 0, 0, 0, 0}, 1001, 64},
        {{0, 100, 0, 0, 0, 0}, 1001, 1},
    };
    for (const auto& c : cases) {
        ShiftSurface s;
        s.c = c.c;
        EXPECT_EQ(fieldBandRows(s, c.height), c.rows) << c.c[1] << " " << c.c[2] << " " << c.c[4];
    }
}

TEST(WarpFieldColumns, FollowsAShiftThatVariesAcrossTheFrame) {
    const int width = 200;
    const int height = 90;
    const ChannelImage input = makeImage(width, height, 3, smoothTexture);
    ShiftSurface s;
    s.c = {0.25, 0, 0, 0.6, 0, -0.3};
    const double dx = -0.8;
    const auto out = warpFieldColumns(input, dx, s);
    double worst = 0;
    for (int i = 0; i < height; ++i) {
        for (int j = 12; j < width - 12; ++j) {
            const double x = j - dx - s.at(ShiftSurface::normalised(j, width), 0.0);
            for (int ch = 0; ch < 3; ++ch) {
                worst = std::max(worst, std::abs(at(out, j, i, ch) - smoothTexture(x, i, ch)));
            }
        }
    }
    // The fraction is quantised to 1/1024 pixel: a few counts at this texture's slope.
    EXPECT_LT(worst, 60.0);
}

TEST(WarpFieldColumns, RowsOfOneBandShareTheirShift) {
    // Every row holds the same horizontal texture, so rows differ only by their shift.
    const int width = 64;
    const int height = 1001;
    const ChannelImage input = makeImage(
        width, height, 1, [](double x, double, int) { return 30000 + 20000 * std::sin(x / 3.0); });
    ShiftSurface s;
    s.c[1] = 1.0;  // from −1 pixel at the top to +1 at the bottom: bands of 10 rows
    const auto out = warpFieldColumns(input, 0.0, s);
    auto rowOf = [&](int i) {
        return std::vector<uint16_t>(out.samples.begin() + i * width,
                                     out.samples.begin() + (i + 1) * width);
    };
    EXPECT_EQ(rowOf(0), rowOf(9));
    EXPECT_EQ(rowOf(500), rowOf(509));
    EXPECT_NE(rowOf(9), rowOf(10));
    // The band 0…9 is centred on row 4.5: its shift is v(4.5) = −0.991.
    const double v = ShiftSurface::normalised(4.5, height);
    for (int j = 10; j < width - 10; ++j) {
        EXPECT_NEAR(at(out, j, 3, 0), 30000 + 20000 * std::sin((j - v) / 3.0), 40) << j;
    }
}

TEST(WarpLongExposure, FieldAlignmentWarpsBothWaysAndScalesTheNoise) {
    const int width = 120;
    const int height = 80;
    const SampleBlock input = toBlock(makeImage(width, height, 3, smoothTexture));
    ShiftSurface s;
    s.c = {0.2, 0, 0, 0.3, 0, 0};
    std::vector<double> dyRows(height);
    for (int i = 0; i < height; ++i) {
        dyRows[static_cast<std::size_t>(i)] = 0.4 + 0.01 * i;
    }
    const auto result =
        warpLongExposure(input, Alignment::field(1.5, dyRows, s), kLongExposureSaturation);
    double worst = 0;
    for (int i = 12; i < height - 12; ++i) {
        for (int j = 12; j < width - 12; ++j) {
            const double x = j - 1.5 - s.at(ShiftSurface::normalised(j, width), 0.0);
            const double y = i - dyRows[static_cast<std::size_t>(i)];
            worst = std::max(worst, std::abs(at(result.block, j, i, 2) - smoothTexture(x, y, 2)));
        }
    }
    EXPECT_LT(worst, 80.0);
    const auto rowFactors = rowNoiseFactors(dyRows, 0.0);
    const double fieldFactor = fieldNoiseFactor(s, width, height, 1.5);
    ASSERT_EQ(result.noiseFactors.size(), static_cast<std::size_t>(height));
    for (int i = 0; i < height; ++i) {
        EXPECT_DOUBLE_EQ(result.noiseFactors[i], rowFactors[i] * fieldFactor);
    }
}

TEST(WarpLongExposure, FieldClipMarksUseTheSurfaceMedianShift) {
    ChannelImage image = makeImage(40, 20, 3, [](double, double, int) { return 2000; });
    image.samples[(static_cast<std::size_t>(10) * 40 + 20) * 3 + 0] = 64000;
    const SampleBlock input = toBlock(image);
    ShiftSurface s;
    s.c[0] = 0.5;  // with dx = 1.0 the whole frame moves by 1.5 columns
    const auto result = warpLongExposure(
        input, Alignment::field(1.0, std::vector<double>(20, 0.0), s), kLongExposureSaturation);
    // Shift 1.5: the taps of output columns 18…25 reach column 20; dy 0: rows 9 and 10
    // read row 10. Everything else keeps the flat level.
    for (int y = 0; y < 20; ++y) {
        for (int x = 0; x < 40; ++x) {
            const bool marked = (y == 9 || y == 10) && x >= 18 && x <= 25;
            if (marked) {
                EXPECT_EQ(at(result.block, x, y, 0), 65535) << x << "," << y;
            } else {
                EXPECT_NEAR(at(result.block, x, y, 0), 2000, 1) << x << "," << y;
            }
        }
    }
}

}  // namespace
}  // namespace lumivex
