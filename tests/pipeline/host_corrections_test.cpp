/*
 * Pins down, with hand-worked numbers, the corrections made to scanned 16-bit RGB blocks: the
 * interior window, the percentiles taken inside it, the gain derived from them, the clamp on the
 * border and the column-wise flat-field. Small builders turn a function of x and y into a block,
 * so a test can place a value at a chosen pixel and read it back after the correction. Once the
 * single steps are fixed, seeded noise is run through the one-pass forms and through the separate
 * steps, and the two must agree in samples and in log lines. The expected log text is part of the
 * contract, including the order of the lines.
 */
#include "pipeline/host_corrections.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <random>
#include <string>

#include "base/scanner_error.h"
#include "pipeline/raw_assembly.h"
#include "support/log_capture.h"

namespace lumivex {
namespace {

using testing::LogCapture;
using Pixel = std::array<int, 3>;
using PixelFn = std::function<Pixel(int x, int y)>;

// Calls `value` once per pixel, row by row and left to right. noiseBlock depends on that order,
// because its function draws from a random generator and another order would put the same draws at
// other pixels.
SampleBlock blockOf(int width, int height, const PixelFn& value) {
    SampleBlock b(width, height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            Pixel p = value(x, y);
            for (int c = 0; c < 3; ++c) {
                // Samples are interleaved, three per pixel. The cast wraps instead of clamping, so
                // `value` must stay within 0..65535: 65536 would be stored as 0.
                b.row(y)[x * 3 + c] = static_cast<uint16_t>(p[c]);
            }
        }
    }
    return b;
}

Pixel pixelAt(const SampleBlock& b, int x, int y) {
    const uint16_t* p = b.row(y) + x * 3;
    return {p[0], p[1], p[2]};
}

// Both ends are half open: in the 100 x 50 window column 95 is inside and column 96 is border. The
// window lists its row bounds before its column bounds.
bool inside(const InteriorWindow& w, int x, int y) {
    return x >= w.colStart && x < w.colEnd && y >= w.rowStart && y < w.rowEnd;
}

// The interior of a 100 x 50 block: columns 4..95, rows 2..47.
const InteriorWindow kInterior100x50{2, 48, 4, 96};

TEST(InsetWindow, LeavesAMarginOfTheFractionOnEachSide) {
    struct Case {
        int width;
        int height;
        double fraction;
        std::optional<InteriorWindow> expected;
    };
    // A side of 7 pixels gives no window while 8 x 8 does, and a fraction of zero or less gives
    // none either. For 8 x 8 at 0.04 the margin is 0.32, which would round to 0 and is raised to
    // 1, leaving 1..6 on both axes.
    const std::vector<Case> cases = {
        {100, 50, 0.04, kInterior100x50},
        {7, 50, 0.04, std::nullopt},
        {100, 7, 0.04, std::nullopt},
        {100, 50, 0.0, std::nullopt},
        {100, 50, -0.1, std::nullopt},
        {8, 8, 0.04, InteriorWindow{1, 7, 1, 7}},        // a margin is at least one pixel
        {100, 50, 0.5, InteriorWindow{10, 40, 20, 80}},  // capped at 0.2
        // 2.5 and 3.5 pixels: halves go to the even neighbour.
        {20, 28, 0.125, InteriorWindow{4, 24, 2, 18}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(insetWindow(c.width, c.height, c.fraction), c.expected)
            << c.width << "x" << c.height << " at " << c.fraction;
    }
}

TEST(HistogramPercentile, InterpolatesBetweenTheNearestOrderStatistics) {
    struct Case {
        std::vector<std::pair<int, uint64_t>> counts;
        double percentile;
        double expected;
    };
    // The rank sought is percentile / 100 x (total - 1), counted from 0. For four values at 25
    // percent it is 0.75, so the result lies three quarters of the way from 10 to 20, at 17.5.
    // With 998 threes and two full-scale values, 99.7 percent gives rank 996.003; ranks 996 and
    // 997 both hold 3, so the highlights do not pull the result up. An empty histogram gives 0.
    const std::vector<Case> cases = {
        {{{0, 1}, {100, 1}}, 50, 50},
        {{{10, 1}, {20, 1}, {30, 1}, {40, 1}}, 25, 17.5},
        {{{10, 1}, {20, 1}, {30, 1}, {40, 1}}, 10, 13},
        {{{10, 1}, {20, 1}, {30, 1}, {40, 1}}, 0, 10},
        {{{10, 1}, {20, 1}, {30, 1}, {40, 1}}, 100, 40},
        {{{7, 5}}, 99.7, 7},
        {{{3, 998}, {65535, 2}}, 99.7, 3},
        {{}, 50, 0},
    };
    for (const auto& c : cases) {
        std::vector<uint64_t> histogram(kHistogramBins, 0);
        int64_t total = 0;
        // Each value may appear once per case: a repeated value would overwrite its bin while
        // still adding to the total, and the two would no longer match.
        for (auto [value, count] : c.counts) {
            histogram[value] = count;
            total += static_cast<int64_t>(count);
        }
        EXPECT_DOUBLE_EQ(histogramPercentile(histogram, total, c.percentile), c.expected)
            << "percentile " << c.percentile;
    }
}

TEST(HistogramPercentile, ValuesBeyondTheCountedOnesReadAsFullScale) {
    // The histogram holds fewer values than the total it is said to have.
    std::vector<uint64_t> histogram(kHistogramBins, 0);
    histogram[5] = 1;
    // The top rank for a total of 3 is 2, but the single counted value covers rank 0 alone. The
    // search runs off the end of the bins and reports the highest sample value.
    EXPECT_DOUBLE_EQ(histogramPercentile(histogram, 3, 100), 65535);
}

TEST(ChannelPercentiles, CountOnlyThePixelsOfTheWindow) {
    // Inside: R runs 0..91 along the columns, G is 500, B is the row. Outside: full scale.
    SampleBlock b = blockOf(100, 50, [](int x, int y) -> Pixel {
        if (!inside(kInterior100x50, x, y)) {
            return {65535, 65535, 65535};
        }
        return {x - 4, 500, y};
    });
    // The median falls between two ranks on purpose. Of 92 x 46 = 4232 pixels the middle rank is
    // 2115.5. In R, rank 2115 is the last 45 and rank 2116 the first 46, giving 45.5; in B the
    // same ranks hold 24 and 25, giving 24.5.
    struct Case {
        double percentile;
        std::array<double, 3> expected;
    };
    // 92 x 46 pixels. R holds each of 0..91 46 times; B each of 2..47 92 times.
    const std::vector<Case> cases = {
        {0, {0, 500, 2}},
        {100, {91, 500, 47}},
        {50, {45.5, 500, 24.5}},
    };
    for (const auto& c : cases) {
        auto p = channelPercentiles(b, kInterior100x50, c.percentile);
        for (int ch = 0; ch < 3; ++ch) {
            EXPECT_DOUBLE_EQ(p[ch], c.expected[ch]) << c.percentile << " channel " << ch;
        }
    }
    // The same block over its whole area takes in the full-scale border, which shows that the
    // window, and not the data, kept it out above.
    auto whole = channelPercentiles(b, InteriorWindow::whole(b), 100);
    EXPECT_EQ(whole, (std::array<double, 3>{65535, 65535, 65535}));
}

TEST(ScaleSamples, MultipliesInSinglePrecisionAndRoundsHalvesToEven) {
    struct Case {
        double gain;
        uint16_t sample;
        uint16_t expected;
    };
    const std::vector<Case> cases = {
        {1.5, 1, 2},  // 1.5
        {1.5, 3, 4},  // 4.5
        {1.5, 5, 8},  // 7.5
        {0.5, 5, 2},  // 2.5
        {2.0, 40000, 65535},
        {2.0, 30720, 61440},
        {3.0, 0, 0},
        // 0.1 becomes 0.100000001f; 5 times it is 0.5 in single precision (ties to 0),
        // though 0.50000000745 in double.
        {0.1, 5, 0},
        {-1.0, 100, 0},
    };
    // Results outside the sample range are clamped, not wrapped: 2.0 x 40000 gives 65535 and a
    // negative gain gives 0.
    for (const auto& c : cases) {
        EXPECT_EQ(scaleSamples({c.sample}, c.gain), SampleVector{c.expected})
            << c.sample << " x " << c.gain;
    }
}

// A 100 x 50 block: `interior` inside the window, `border` outside.
SampleBlock framedBlock(Pixel interior, Pixel border) {
    return blockOf(100, 50,
                   [=](int x, int y) { return inside(kInterior100x50, x, y) ? interior : border; });
}

TEST(ExposureMakeup, LiftsTheBrightestChannelOfTheInteriorToTheTarget) {
    LogCapture log;
    // G peaks at 30720 and decides the gain; the border's full scale does not count. A
    // few interior pixels at 40000 (below the 99.7th percentile) clip at the top.
    SampleBlock in = framedBlock({15000, 30720, 20000}, {65535, 65535, 100});
    // Five of 4232 interior pixels are about 0.12 percent, less than the 0.3 percent above the
    // 99.7th percentile. The rank there is about 4218, while the five bright samples take ranks
    // 4227 to 4231, so the peak stays 30720.
    for (int x = 10; x < 15; ++x) {
        in.row(20)[x * 3 + 1] = 40000;
    }
    SampleBlock out = exposureMakeup(in, "asic shading", false);
    // The gain is 61440 / 30720 = 2 and applies to all three channels, which keeps their ratios.
    // It reaches the border too, where 100 becomes 200, and whatever passes 65535 is clipped
    // there.
    EXPECT_EQ(pixelAt(out, 50, 25), (Pixel{30000, 61440, 40000}));
    EXPECT_EQ(pixelAt(out, 0, 0), (Pixel{65535, 65535, 200}));
    EXPECT_EQ(pixelAt(out, 12, 20), (Pixel{30000, 65535, 40000}));
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               "INFO asic shading exposure makeup gain=2.000 peak_p99.7=30720 "
                               "\u2192 61440"});
}

TEST(ExposureMakeup, LeavesBrightOrEmptyBlocksAlone) {
    // 52224 is 85 percent of the 61440 target and would need a gain of about 1.18; that is still
    // left alone, as are the peaks closer to the target. Peaks of 1 and 0 count as empty, so there
    // is neither a huge gain nor a division by zero. Strict mode does not change this, and an
    // untouched block logs nothing.
    for (int peak : {60000, 52224, 61400, 1, 0}) {
        LogCapture log;
        SampleBlock in = framedBlock({peak, peak / 2, 0}, {0, 0, 0});
        EXPECT_EQ(exposureMakeup(in, "host calib", false), in) << peak;
        EXPECT_EQ(exposureMakeup(in, "me deliverable", true), in) << peak;
        EXPECT_TRUE(log.lines().empty()) << peak;
    }
}

// 7 x 143 = 1001 pixels, too narrow for an interior, so the whole block counts. In R,
// 999 pixels hold `body` and the last two `top`: the 99.7th percentile is `body`, the
// 99.9th `top`. G and B stay dim.
SampleBlock twoLevelBlock(int body, int top) {
    return blockOf(7, 143, [=](int x, int y) -> Pixel {
        // Indexes 999 and 1000 are the last two pixels of the bottom row. With 1001 pixels the
        // 99.7th percentile has rank 997 and the 99.9th rank 999, so the first falls on `body` and
        // the second on `top` without interpolation.
        int index = y * 7 + x;
        return {index >= 999 ? top : body, 1000, 1000};
    });
}

TEST(ExposureMakeup, StrictModeAlsoLimitsTheTopPercentile) {
    struct Case {
        bool strict;
        int body;
        int top;
        std::optional<std::string> log;
        Pixel bodyAfter;
        Pixel topAfter;
    };
    // The gain is the smaller of 61440 over the 99.7th percentile and, in strict mode, 60292 over
    // the 99.9th. Lenient mode lets the top clip, as 40000 x 2.048 = 81920 shows. The log line
    // keeps naming the 99.7th percentile peak and the 61440 target even where the strict limit
    // decided the gain.
    const std::vector<Case> cases = {
        // 61440 / 30000 = 2.048
        {false,
         30000,
         40000,
         "INFO me deliverable exposure makeup gain=2.048 peak_p99.7=30000 \u2192 61440",
         {61440, 2048, 2048},
         {65535, 2048, 2048}},
        // 60292 / 40000 = 1.5073 is smaller and wins
        {true,
         30000,
         40000,
         "INFO me deliverable exposure makeup gain=1.507 peak_p99.7=30000 \u2192 61440",
         {45219, 1507, 1507},
         {60292, 1507, 1507}},
        // the top is already above 60292: no gain above 1, nothing changes
        {true, 30000, 62000, std::nullopt, {30000, 1000, 1000}, {62000, 1000, 1000}},
    };
    for (const auto& c : cases) {
        LogCapture log;
        SampleBlock out = exposureMakeup(twoLevelBlock(c.body, c.top), "me deliverable", c.strict);
        // The first pixel is a `body` pixel and the last one a `top` pixel, so the two checks
        // cover both levels.
        EXPECT_EQ(pixelAt(out, 0, 0), c.bodyAfter) << c.strict << " " << c.top;
        EXPECT_EQ(pixelAt(out, 6, 142), c.topAfter) << c.strict << " " << c.top;
        if (c.log) {
            EXPECT_EQ(log.lines(), std::vector<std::string>{*c.log});
        } else {
            EXPECT_TRUE(log.lines().empty());
        }
    }
}

TEST(BorderHighlightClamp, LimitsOnlyBorderPixelsAboveTheInteriorPercentile) {
    LogCapture log;
    // A flat interior makes the limits exact: 50000 for R, 30000 for G and 20000 for B. The border
    // starts dark, so no border pixel beyond those set from the cases can be clamped or counted.
    SampleBlock in = framedBlock({50000, 30000, 20000}, {0, 0, 0});
    struct Case {
        int x;
        int y;
        Pixel before;
        Pixel after;
    };
    const std::vector<Case> cases = {
        {0, 0, {65535, 100, 100}, {50000, 100, 100}},            // corner, above in R
        {99, 49, {40000, 25000, 15000}, {40000, 25000, 15000}},  // within every limit
        {2, 25, {100, 60000, 100}, {100, 30000, 100}},           // left strip, above in G
        {97, 10, {65535, 65535, 65535}, {50000, 30000, 20000}},  // right strip
        {50, 48, {50000, 30000, 20001}, {50000, 30000, 20000}},  // bottom rows
        {50, 25, {65535, 65535, 65535}, {65535, 65535, 65535}},  // interior: untouched
    };
    // The case at 50,25 also puts one full-scale pixel inside the window. Being one of 4232, it
    // does not move the limits, which the expected values of the other cases confirm.
    for (const auto& c : cases) {
        for (int ch = 0; ch < 3; ++ch) {
            in.row(c.y)[c.x * 3 + ch] = static_cast<uint16_t>(c.before[ch]);
        }
    }
    SampleBlock out = borderHighlightClamp(in);
    for (const auto& c : cases) {
        EXPECT_EQ(pixelAt(out, c.x, c.y), c.after) << c.x << "," << c.y;
    }
    // Counted are pixels, not samples: the right strip pixel is lowered in three channels and adds
    // one. The corner, left strip, right strip and bottom row pixels make four; the border pixel
    // within its limits and the interior one do not count.
    EXPECT_EQ(log.lines(), std::vector<std::string>{"INFO border highlight clamp pixels=4"});
}

TEST(BorderHighlightClamp, NeedsAnInteriorWithSomeLight) {
    struct Case {
        const char* name;
        SampleBlock block;
        SampleBlock expected;
    };
    // A width of 7 leaves no interior to take limits from, so even the full-scale first column
    // must come through unchanged.
    SampleBlock narrow = blockOf(7, 50, [](int x, int) -> Pixel {
        return x == 0 ? Pixel{65535, 65535, 65535} : Pixel{100, 100, 100};
    });
    // An interior that is 0 in all channels says nothing about how bright the border may be, so
    // the 900s stay instead of being cut to black.
    SampleBlock dark = framedBlock({0, 0, 0}, {900, 900, 900});
    // One channel dark inside still limits that channel, to 1.
    SampleBlock oneDark = framedBlock({0, 500, 500}, {900, 400, 400});
    const std::vector<Case> cases = {
        {"no interior", narrow, narrow},
        {"dark interior", dark, dark},
        {"one dark channel", oneDark, framedBlock({0, 500, 500}, {1, 400, 400})},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(borderHighlightClamp(c.block), c.expected) << c.name;
    }
}

TEST(ApplyHostCalibration, StretchesEachColumnBetweenItsLevels) {
    // Columns: 0 equal levels in every channel; 1 ordinary levels; 2 white below dark in
    // G only; 3 levels whose white sample lands on 65534.996 in single precision.
    const HostLevels dark = {{5000, 5000, 5000}, {1000, 1000, 1000}, {0, 9000, 0}, {0, 1000, 0}};
    const HostLevels white = {
        {5000, 5000, 5000}, {61000, 61000, 61000}, {65535, 8000, 65535}, {60000, 60028, 60000}};
    struct Case {
        int column;
        Pixel before;
        Pixel after;
    };
    // The stretch is (sample - dark) / (white - dark) of full scale, clamped at both ends. In
    // column 1 the span is 60000, so 500, below dark, gives 0 and 65535, above white, gives 65535.
    // Where white is not above dark there is no usable span and the sample passes through: G in
    // column 2 keeps its 30000, while R and B there have the full span, which changes nothing.
    const std::vector<Case> cases = {
        {0, {123, 5000, 65535}, {123, 5000, 65535}},
        {1, {500, 1000, 61000}, {0, 0, 65535}},
        {1, {16000, 65535, 0}, {16384, 65535, 0}},  // 15000 / 60000 of full scale = 16383.75
        {2, {30000, 30000, 30000}, {30000, 30000, 30000}},
        // Half of full scale is 32767.5 exactly, but 32767.498 in single precision.
        {3, {60000, 60028, 30000}, {65535, 65535, 32767}},
    };
    // Each case gets a row of its own and fills just its column. Several cases can therefore share
    // column 1 and its levels without disturbing each other.
    SampleBlock in(4, static_cast<int>(cases.size()));
    for (std::size_t row = 0; row < cases.size(); ++row) {
        for (int ch = 0; ch < 3; ++ch) {
            in.row(static_cast<int>(row))[cases[row].column * 3 + ch] =
                static_cast<uint16_t>(cases[row].before[ch]);
        }
    }
    SampleBlock out = applyHostCalibration(in, dark, white, false);
    for (std::size_t row = 0; row < cases.size(); ++row) {
        EXPECT_EQ(pixelAt(out, cases[row].column, static_cast<int>(row)), cases[row].after)
            << "column " << cases[row].column << " row " << row;
    }
}

TEST(ApplyHostCalibration, RefusesLevelsThatDoNotFitTheImage) {
    struct Case {
        std::size_t darkColumns;
        std::size_t whiteColumns;
        int width;
        std::string error;
    };
    // Both tables must have the same length, and the message quotes the dark one. With 1000 dark
    // and 1001 white columns the text therefore names two equal widths. A longer pair is not
    // accepted at every length: 1001 columns for 1000 pixels are refused, 1010 are taken.
    const std::vector<Case> cases = {
        {1000, 1000, 1001, "calib width 1000 incompatible with image width 1001"},
        {1001, 1000, 1000, "calib width 1001 incompatible with image width 1000"},
        {1000, 1001, 1000, "calib width 1000 incompatible with image width 1000"},
        {1010, 1010, 1000, ""},  // longer tables: the first columns are used
    };
    for (const auto& c : cases) {
        SampleBlock in(c.width, 2);
        HostLevels dark(c.darkColumns, {0, 0, 0});
        HostLevels white(c.whiteColumns, {65535, 65535, 65535});
        try {
            SampleBlock out = applyHostCalibration(in, dark, white, false);
            // Reached when nothing was thrown, so a case that expects an error fails here. Levels
            // of 0 and 65535 make the stretch an identity, hence the comparison with the input
            // that follows.
            EXPECT_TRUE(c.error.empty()) << "expected " << c.error;
            EXPECT_EQ(out, in);
        } catch (const ScannerError& e) {
            EXPECT_EQ(e, ScannerError::calibration(c.error));
        }
    }
}

TEST(ApplyHostCalibration, FinishingAddsTheMakeupAndTheBorderClamp) {
    // Identity levels take the stretch out of the picture, so differences from the input come from
    // the finishing steps alone.
    const HostLevels dark(100, {0, 0, 0});
    const HostLevels white(100, {65535, 65535, 65535});
    SampleBlock in = framedBlock({30720, 10000, 10000}, {100, 100, 100});
    in.row(0)[0] = 65535;  // a border highlight

    struct Case {
        bool finish;
        std::vector<std::string> log;
        Pixel interior;
        Pixel corner;
    };
    // With finishing, the gain of 2 lifts the interior to 61440 and the corner's R clips at 65535,
    // then is clamped to the new interior level of 61440. Clamping before the gain would give the
    // same samples here, 30720 x 2, so it is the order of the log lines that fixes the sequence.
    const std::vector<Case> cases = {
        {false, {}, {30720, 10000, 10000}, {65535, 100, 100}},
        {true,
         {"INFO host calib exposure makeup gain=2.000 peak_p99.7=30720 \u2192 61440",
          "INFO border highlight clamp pixels=1"},
         {61440, 20000, 20000},
         {61440, 200, 200}},
    };
    for (const auto& c : cases) {
        LogCapture log;
        SampleBlock out = applyHostCalibration(in, dark, white, c.finish);
        EXPECT_EQ(pixelAt(out, 50, 25), c.interior) << c.finish;
        EXPECT_EQ(pixelAt(out, 0, 0), c.corner) << c.finish;
        EXPECT_EQ(log.lines(), c.log);
    }
}

// ---------------------------------------------------------------------------------------
// The one-pass forms against the corrections run one after the other.

struct FinishCase {
    const char* name;
    int width;
    int height;
    // These bounds are inclusive and hold as written for the first channel; noiseBlock lowers the
    // upper bound by 3000 for each further channel.
    int interiorLow;
    int interiorHigh;
    int borderLow;
    int borderHigh;
    bool strict;
};

// Between them the cases run the make-up and the clamp together, each alone, and neither. The
// block 7 wide has no interior: the make-up measures all of it and the clamp does nothing. In the
// dark case the interior peak is 0, so neither step acts.
std::vector<FinishCase> finishCases() {
    return {
        {"dim interior, glaring border", 120, 80, 2000, 28000, 20000, 65535, false},
        {"dim interior, glaring border, strict", 120, 80, 2000, 28000, 20000, 65535, true},
        {"bright interior: clamp only", 120, 80, 30000, 60000, 50000, 65535, false},
        {"too narrow for an interior", 7, 90, 1000, 20000, 1000, 20000, false},
        {"dark", 64, 64, 0, 0, 0, 1, true},
        {"make-up only, border within limits", 100, 50, 20000, 30000, 0, 1000, false},
    };
}

// Uniform noise between the bounds, per channel a little apart.
SampleBlock noiseBlock(const FinishCase& k, unsigned seed) {
    // A fixed seed repeats the same block from run to run, but the standard leaves the method of
    // uniform_int_distribution to the library, so another one may give other samples. The tests on
    // this noise therefore compare two computed results and hold no literal pixel values.
    std::mt19937 rng(seed);
    auto interior = insetWindow(k.width, k.height, kInteriorFraction);
    // The function captures the generator by reference, which is sound because blockOf finishes
    // calling it before this function returns.
    return blockOf(k.width, k.height, [&](int x, int y) {
        bool in = interior && inside(*interior, x, y);
        int low = in ? k.interiorLow : k.borderLow;
        int high = in ? k.interiorHigh : k.borderHigh;
        Pixel p{};
        for (int c = 0; c < 3; ++c) {
            // The distribution requires its lower bound not to exceed the upper one. In the dark
            // case the second channel would get 0 - 3000 = -3000 as its upper bound; the maximum
            // raises it to 0 and the channel becomes constant.
            std::uniform_int_distribution<int> d(low, std::max(low, high - 3000 * c));
            p[c] = d(rng);
        }
        return p;
    });
}

// The rows of `block` reversed when `order` says so.
SampleBlock inOrder(SampleBlock block, RowOrder order) {
    return order == RowOrder::mirrored ? mirrorRows(std::move(block)) : block;
}

const char* orderName(RowOrder order) {
    return order == RowOrder::mirrored ? "mirrored" : "as scanned";
}

// Applied at once, or decided first and applied afterwards (as a reader of the rows does
// when the correction is left pending), the make-up and the clamp give the samples and
// the log lines of the two steps one after the other.
TEST(ExposureMakeupAndClamp, EqualsTheMakeupFollowedByTheClamp) {
    unsigned seed = 7;
    for (const auto& k : finishCases()) {
        for (RowOrder order : {RowOrder::asScanned, RowOrder::mirrored}) {
            SCOPED_TRACE(orderName(order));
            SampleBlock in = noiseBlock(k, seed++);
            std::vector<std::string> expectedLog;
            SampleBlock separate;
            {
                // The inner scope ends this capture before the next one starts, so the lines of
                // the two routes stay apart. They are copied out first because they are needed
                // after the capture is gone.
                LogCapture log;
                separate = borderHighlightClamp(exposureMakeup(in, "me deliverable", k.strict));
                expectedLog = log.lines();
            }
            // The reversal comes after both corrections, which defines what the one-pass form must
            // return for a mirrored order: corrected rows, last one first.
            separate = inOrder(std::move(separate), order);
            {
                LogCapture log;
                SampleBlock combined =
                    exposureMakeupAndClamp(in, "me deliverable", k.strict, order);
                // Comparing to a bool first makes a failure name the case instead of printing tens
                // of thousands of samples.
                EXPECT_TRUE(combined == separate) << k.name;
                EXPECT_EQ(log.lines(), expectedLog) << k.name;
            }
            LogCapture log;
            // Planning measures the block and writes the log lines; they are checked before
            // anything is applied. The row order is given here and not to applyRowCorrection, so
            // the plan has to carry it. A plan belongs to the block it was made from, which is why
            // `in` is used again unchanged.
            const RowCorrection pending =
                planExposureMakeupAndClamp(in, "me deliverable", k.strict, order);
            EXPECT_EQ(log.lines(), expectedLog) << k.name;
            EXPECT_TRUE(applyRowCorrection(in, pending) == separate) << k.name;
        }
    }
}

TEST(ApplyHostCalibration, FinishingEqualsTheCorrectionsOneAfterTheOther) {
    unsigned seed = 70;
    for (const auto& k : finishCases()) {
        if (k.strict) {
            continue;  // the host flat-field always finishes with the lenient make-up
        }
        SampleBlock in = noiseBlock(k, seed++);
        HostLevels dark(static_cast<std::size_t>(k.width));
        HostLevels white(static_cast<std::size_t>(k.width));
        // The levels differ from column to column, so using a neighbour's levels would show up in
        // the samples. In column 3 the B white is 0, below its dark of 400, which sends that
        // channel through unstretched within an otherwise normal block.
        for (int x = 0; x < k.width; ++x) {
            dark[x] = {500 + x % 7, 600 + x % 5, 400};
            white[x] = {60000 - x % 11, 58000, x == 3 ? 0 : 62000};
        }
        std::vector<std::string> expectedLog;
        SampleBlock separate;
        {
            LogCapture log;
            // The reference route: stretch without finishing, then make-up, then clamp. The label
            // "host calib" has to match the one the finishing form logs, since the lines are
            // compared as text.
            separate = applyHostCalibration(in, dark, white, false);
            separate = exposureMakeup(std::move(separate), "host calib", false);
            separate = borderHighlightClamp(std::move(separate));
            expectedLog = log.lines();
        }
        for (RowOrder order : {RowOrder::asScanned, RowOrder::mirrored}) {
            SCOPED_TRACE(orderName(order));
            const SampleBlock expected = inOrder(separate, order);
            {
                LogCapture log;
                SampleBlock finished = applyHostCalibration(in, dark, white, true, order);
                EXPECT_TRUE(finished == expected) << k.name;
                EXPECT_EQ(log.lines(), expectedLog) << k.name;
            }
            // With the last correction left pending, the block is only flat-fielded.
            LogCapture log;
            RowCorrection pending;
            // Giving a place for the pending correction changes what is returned, not what is
            // logged: gain and limits are already decided and reported in this call.
            SampleBlock stretched = applyHostCalibration(in, dark, white, true, order, &pending);
            EXPECT_EQ(log.lines(), expectedLog) << k.name;
            // The comparison is with the unmirrored result for both row orders, so the reversal is
            // left to the pending correction too. It must come before the next check, which moves
            // `stretched` away.
            EXPECT_TRUE(stretched == applyHostCalibration(in, dark, white, false)) << k.name;
            EXPECT_TRUE(applyRowCorrection(std::move(stretched), pending) == expected) << k.name;
        }
    }
}

// Levels of one channel per column (the other two channels carry the same values).
HostLevels levelsOf(std::initializer_list<int> values) {
    HostLevels out;
    for (int v : values) {
        out.push_back({v, v, v});
    }
    return out;
}

TEST(ReduceReferences, AveragesTheColumnsEachReducedColumnWasMadeFrom) {
    struct Case {
        const char* name;
        int factor;
        HostReferences refs;
        HostReferences want;
    };
    // Averages round halves up: 10 and 11 give 10.5 and become 11. Columns left over after the
    // last full run are dropped, so five columns at factor 2 give two. Where white is 0 in part of
    // a run, those columns leave the dark average as well: dark is 10 from the first two columns,
    // while all four would give 10.5 and round to 11. If white is 0 in the whole run, dark is
    // averaged over all of it and white stays 0, below dark, so the flat-field passes that column
    // through.
    const Case cases[] = {
        {"no reduction",
         1,
         {levelsOf({10, 20, 30}), levelsOf({900, 800, 700})},
         {levelsOf({10, 20, 30}), levelsOf({900, 800, 700})}},
        {"pairs, halves rounded up, the odd column dropped",
         2,
         {levelsOf({10, 11, 20, 24, 7}), levelsOf({901, 900, 800, 810, 5})},
         {levelsOf({11, 22}), levelsOf({901, 805})}},
        {"runs of four",
         4,
         {levelsOf({1, 2, 3, 4, 5, 6, 7, 8}), levelsOf({100, 200, 300, 400, 500, 600, 700, 800})},
         {levelsOf({3, 7}), levelsOf({250, 650})}},
        {"a white dropout stays out of its run's average",
         4,
         {levelsOf({10, 10, 12, 10}), levelsOf({900, 904, 0, 0})},
         {levelsOf({10}), levelsOf({902})}},
        {"a run of dropouts alone stays unusable",
         2,
         {levelsOf({10, 12}), levelsOf({0, 0})},
         {levelsOf({11}), levelsOf({0})}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(reduceReferences(c.refs, c.factor), c.want);
    }
}

}  // namespace
}  // namespace lumivex
