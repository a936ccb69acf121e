#include "pipeline/exposure/merge.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "base/scanner_error.h"
#include "pipeline/exposure/warp.h"

namespace lumivex {
namespace {

// A model with straight curves v / ratio and one noise model for all channels.
MergeModel linearModel(float ratio, float alpha, float beta) {
    MergeModel model;
    for (std::size_t c = 0; c < 3; ++c) {
        model.curves[c].resize(kSampleLevels);
        for (std::size_t v = 0; v < kSampleLevels; ++v) {
            model.curves[c][v] = static_cast<float>(v) / ratio;
        }
        model.ratios[c] = ratio;
        model.alphas[c] = alpha;
        model.betas[c] = beta;
    }
    model.weights = exposureWeights();
    return model;
}

SampleBlock uniformBlock(int width, int height, uint16_t value) {
    SampleBlock block(width, height);
    std::fill(block.samples.begin(), block.samples.end(), value);
    return block;
}

void setPixel(SampleBlock& block, int x, int y, uint16_t value) {
    std::fill(block.row(y) + 3 * x, block.row(y) + 3 * x + 3, value);
}

// Scene, short pass and long pass of a synthetic two-exposure scan: the long pass sees
// `ratio` times the light, both with shot and read noise in raw units.
struct Exposures {
    std::vector<double> truth;  // short-pass scale, per sample
    SampleBlock shortBlock;
    SampleBlock longBlock;
};

Exposures syntheticExposures(int width, int height, double ratio, double alpha, double beta,
                             unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> unit(0.0, 1.0);
    Exposures e{{}, SampleBlock(width, height), SampleBlock(width, height)};
    e.truth.resize(e.shortBlock.samples.size());
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // A density wedge across the frame, from thin (bright) at the left to dense.
            const double base = 60000.0 * std::pow(300.0 / 60000.0, x / (width - 1.0));
            for (int c = 0; c < 3; ++c) {
                const double s = base * (0.85 + 0.1 * c);
                const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 3 + c;
                e.truth[i] = s;
                const double shortValue = s + unit(rng) * std::sqrt(beta + alpha * s);
                const double longValue =
                    ratio * s + unit(rng) * std::sqrt(beta + alpha * ratio * s);
                e.shortBlock.samples[i] =
                    static_cast<uint16_t>(std::lround(std::clamp(shortValue, 0.0, 65535.0)));
                e.longBlock.samples[i] =
                    static_cast<uint16_t>(std::lround(std::clamp(longValue, 0.0, 65535.0)));
            }
        }
    }
    return e;
}

TEST(ExposureWeights, RiseFromTheNoiseFloorAndFallTowardsClipping) {
    const auto w = exposureWeights();
    ASSERT_EQ(w.size(), kSampleLevels);
    struct Case {
        std::size_t value;
        float expected;
    };
    const std::vector<Case> cases = {
        {0, 0.0f},     {131, 0.0f},   {197, 0.503f}, {263, 1.0f},   {30000, 1.0f},
        {52428, 1.0f}, {57343, 0.5f}, {62259, 0.0f}, {65535, 0.0f},
    };
    for (const auto& c : cases) {
        EXPECT_NEAR(w[c.value], c.expected, 0.002) << c.value;
    }
    EXPECT_GT(w[62258], 0.0f);  // 62258 is still below the clipping level 62258.25
    for (std::size_t v = 53000; v < 62258; v += 97) {
        EXPECT_LE(w[v + 97], w[v]) << v;
    }
}

TEST(StatisticsSample, TakesAGridOfAboutHalfAMillionPixels) {
    struct Case {
        int width;
        int height;
        std::size_t pixels;
        int step;
    };
    for (Case c : {Case{600, 800, 480000, 1}, Case{1000, 1000, 250000, 2},
                   Case{1001, 999, 250500, 2}, Case{1500, 1500, 250000, 3}}) {
        SampleBlock shortBlock(c.width, c.height);
        SampleBlock longBlock(c.width, c.height);
        for (std::size_t i = 0; i < shortBlock.samples.size(); ++i) {
            shortBlock.samples[i] = static_cast<uint16_t>(i % 60000);
            longBlock.samples[i] = static_cast<uint16_t>((i * 7) % 60000);
        }
        const auto sample = statisticsSample(shortBlock, longBlock);
        const std::size_t columns = static_cast<std::size_t>((c.width + c.step - 1) / c.step);
        const std::size_t rows = static_cast<std::size_t>((c.height + c.step - 1) / c.step);
        ASSERT_EQ(rows * columns, c.pixels) << c.width;
        ASSERT_EQ(sample.pixels(), c.pixels) << c.width;
        // The pixel in sample row 1, column 2 is the block's pixel (step, 2·step).
        const std::size_t k = columns + 2;
        const std::size_t from = (static_cast<std::size_t>(c.step) * c.width + 2 * c.step) * 3;
        for (std::size_t ch = 0; ch < 3; ++ch) {
            EXPECT_EQ(sample.shortRaw[3 * k + ch], shortBlock.samples[from + ch]);
            EXPECT_EQ(sample.longRaw[3 * k + ch], longBlock.samples[from + ch]);
        }
    }
}

TEST(InitialRatios, MedianRatioWhereBothPassesAreWellExposed) {
    StatisticsSample sample;
    auto add = [&](std::array<uint16_t, 3> s, std::array<uint16_t, 3> l, int count) {
        for (int i = 0; i < count; ++i) {
            sample.shortRaw.insert(sample.shortRaw.end(), s.begin(), s.end());
            sample.longRaw.insert(sample.longRaw.end(), l.begin(), l.end());
        }
    };
    // Enough pixels with every channel usable: each channel's own median.
    add({1000, 2000, 3000}, {3000, 5000, 9600}, 1200);
    // Dark or clipped pixels never count.
    add({100, 100, 100}, {30000, 30000, 30000}, 5000);
    add({20000, 20000, 20000}, {65535, 65535, 65535}, 5000);
    const auto ratios = initialRatios(sample, 7.0);
    EXPECT_FLOAT_EQ(ratios[0], 3.0f);
    EXPECT_FLOAT_EQ(ratios[1], 2.5f);
    EXPECT_FLOAT_EQ(ratios[2], 3.2f);

    // Too few samples per channel: the global ratio of the pixel means.
    StatisticsSample few;
    for (int i = 0; i < 500; ++i) {
        few.shortRaw.insert(few.shortRaw.end(), {1000, 2000, 3000});
        few.longRaw.insert(few.longRaw.end(), {3000, 5000, 10000});
    }
    const auto global = initialRatios(few, 7.0);
    for (float r : global) {
        EXPECT_FLOAT_EQ(r, 3.0f);  // 6000 / 2000
    }
    // Too few pixels for that as well: the exposure ratio.
    StatisticsSample none;
    for (int i = 0; i < 99; ++i) {
        none.shortRaw.insert(none.shortRaw.end(), {1000, 2000, 3000});
        none.longRaw.insert(none.longRaw.end(), {3000, 5000, 10000});
    }
    for (float r : initialRatios(none, 7.0)) {
        EXPECT_FLOAT_EQ(r, 7.0f);
    }
}

TEST(ChannelCurve, FewUsableSamplesLeaveTheStraightRatio) {
    StatisticsSample sample;
    for (int i = 0; i < 3999; ++i) {
        const auto s = static_cast<uint16_t>(200 + i * 4);
        sample.shortRaw.insert(sample.shortRaw.end(), {s, s, s});
        const auto l = static_cast<uint16_t>(3 * s);
        sample.longRaw.insert(sample.longRaw.end(), {l, l, l});
    }
    const auto curve = channelCurve(sample, 1, 2.5f);
    EXPECT_EQ(curve.ratio, 2.5f);
    for (std::size_t v : {0u, 1000u, 30000u, 65535u}) {
        EXPECT_FLOAT_EQ(curve.curve[v], static_cast<float>(v) / 2.5f) << v;
    }
}

TEST(ChannelCurve, FollowsTheLongPassOntoTheShortScale) {
    // The long pass compresses its upper range (a soft shoulder): long = 3·s·(1 − s/60000).
    StatisticsSample sample;
    for (int i = 0; i < 40000; ++i) {
        const double s = 150.0 * std::pow(17000.0 / 150.0, i / 39999.0);
        const double l = 3.0 * s * (1.0 - s / 60000.0);
        const auto sv = static_cast<uint16_t>(std::lround(s));
        const auto lv = static_cast<uint16_t>(std::lround(l));
        sample.shortRaw.insert(sample.shortRaw.end(), {sv, sv, sv});
        sample.longRaw.insert(sample.longRaw.end(), {lv, lv, lv});
    }
    const auto curve = channelCurve(sample, 0, 3.0f);
    // The dense end's slope: at most 3 and close to it.
    EXPECT_GT(curve.ratio, 2.2f);
    EXPECT_LE(curve.ratio, 3.0f);
    // Inside the measured range the curve inverts the long pass's response.
    for (double s : {300.0, 2000.0, 8000.0, 15000.0}) {
        const double l = 3.0 * s * (1.0 - s / 60000.0);
        EXPECT_NEAR(curve.curve[static_cast<std::size_t>(std::lround(l))], s, 0.02 * s) << s;
    }
    // Monotonic over the whole range, and continuous past the last knot.
    for (std::size_t v = 1; v < kSampleLevels; ++v) {
        ASSERT_GE(curve.curve[v], curve.curve[v - 1]) << v;
    }
}

TEST(ChannelCurve, FlatStepsOfANoisyShortPassMapAtTheirOwnLevel) {
    // The dense end of a wedge alone: flat steps with the short pass near its noise floor
    // (σ 6), the long pass six times brighter and quiet (σ 8 on its own scale). The lowest
    // bin holds the darkest step's samples; chosen by a level that includes the short
    // pass's noise, it would keep that step's darkest short samples, and the whole dense
    // range below it (the curve runs straight from 0 to its first knot) would map low.
    std::mt19937 rng(5);
    std::normal_distribution<double> shortNoise(0, 6), longNoise(0, 8);
    const std::vector<double> levels = {150, 210, 300, 420};
    StatisticsSample sample;
    for (double level : levels) {
        for (int i = 0; i < 3000; ++i) {
            const auto sv = static_cast<uint16_t>(std::lround(level + shortNoise(rng)));
            const auto lv = static_cast<uint16_t>(std::lround(6 * level + longNoise(rng)));
            sample.shortRaw.insert(sample.shortRaw.end(), {sv, sv, sv});
            sample.longRaw.insert(sample.longRaw.end(), {lv, lv, lv});
        }
    }
    const auto curve = channelCurve(sample, 1, 6.0f);
    for (double level : {100.0, 150.0, 210.0, 300.0, 420.0}) {
        EXPECT_NEAR(curve.curve[static_cast<std::size_t>(std::lround(6 * level))], level,
                    0.015 * level)
            << level;
    }
}

TEST(FitNoiseModel, RecoversTheSensorNoiseOfBothPasses) {
    struct Case {
        double alpha;
        double beta;
        bool fitted;
    };
    // Alpha 150 is outside what the sensor can produce: the channel is left unfitted.
    for (Case c : {Case{2.0, 900.0, true}, Case{150.0, 900.0, false}}) {
        const auto e = syntheticExposures(400, 300, 3.0, c.alpha, c.beta, 7);
        const auto sample = statisticsSample(e.shortBlock, e.longBlock);
        std::vector<float> curve(kSampleLevels);
        for (std::size_t v = 0; v < kSampleLevels; ++v) {
            curve[v] = static_cast<float>(v) / 3.0f;
        }
        const auto noise = fitNoiseModel(sample, 1, curve, 3.0f, 1.0);
        EXPECT_EQ(noise.fitted, c.fitted) << c.alpha;
        if (c.fitted) {
            EXPECT_NEAR(noise.alpha, c.alpha, 0.15 * c.alpha);
            EXPECT_NEAR(noise.beta, c.beta, 0.5 * c.beta);
        } else {
            EXPECT_EQ(noise.alpha, 1.0f);
            EXPECT_EQ(noise.beta, 4096.0f);
        }
    }
}

TEST(FitNoiseModel, NeedsEnoughSamples) {
    const auto e = syntheticExposures(30, 25, 3.0, 2.0, 900.0, 8);  // 750 pixels
    const auto sample = statisticsSample(e.shortBlock, e.longBlock);
    std::vector<float> curve(kSampleLevels);
    for (std::size_t v = 0; v < kSampleLevels; ++v) {
        curve[v] = static_cast<float>(v) / 3.0f;
    }
    const auto noise = fitNoiseModel(sample, 0, curve, 3.0f, 1.0);
    EXPECT_FALSE(noise.fitted);
    EXPECT_EQ(noise.alpha, 1.0f);
    EXPECT_EQ(noise.beta, 4096.0f);
}

TEST(MergeBias, IsTheMedianNormalisedDifference) {
    const MergeModel model = linearModel(3.0f, 2.0f, 900.0f);
    StatisticsSample sample;
    // Short 1000, mapped long 1000 + k: normalised differences −k/σ, σ from the model.
    const double e = 1000;
    for (int k : {-40, -20, 10, 30, 60}) {
        const auto l = static_cast<uint16_t>(3 * (1000 + k));
        sample.shortRaw.insert(sample.shortRaw.end(), {1000, 1000, 1000});
        sample.longRaw.insert(sample.longRaw.end(), {l, l, l});
    }
    const float z = mergeBias(sample, model, 1.0);
    // The middle pixel: k = 10, estimate e = 1010.
    const double varS = 900 + 2 * (e + 10);
    const double varL = (900 + 3 * 2 * (e + 10)) / 9.0;
    // Three equal channels: the weighted difference has variance (varS + varL) / 3.
    EXPECT_NEAR(z, -10.0 / std::sqrt((varS + varL) / 3.0), 1e-3);
    EXPECT_EQ(mergeBias(StatisticsSample{}, model, 1.0), 0.0f);
}

TEST(MergeRows, PerPixelDecisions) {
    const MergeModel model = linearModel(3.0f, 2.0f, 900.0f);
    struct Case {
        const char* name;
        uint16_t shortValue;
        uint16_t longValue;
        double expected;
    };
    // Inverse-variance fusion of short 1000 and mapped long 1010.
    const double e = 1010;
    const double varS = 900 + 2 * e;
    const double varL = (900 + 3 * 2 * e) / 9.0;
    const double fused = (1000 / varS + 1010 / varL) / (1 / varS + 1 / varL);
    const std::vector<Case> cases = {
        {"consistent: fused", 1000, 3030, fused},
        // The long pass is clipped (weight 0): the short value, exactly.
        {"clipped long", 40000, 65535, 40000},
        {"clipped long, bright short", 61000, 63000, 61000},
        // Far beyond 8 standard deviations: the short value (its weight is 1 here).
        {"inconsistent", 1000, 30000, 1000},
        // Neither pass usable.
        {"both dark", 50, 100, 50},
        {"both clipped", 63000, 65535, 63000},
        // The long pass clipped where the short one is in its noise: the short level,
        // not black, which neither pass measured.
        {"short dark, long clipped", 100, 65535, 100},
    };
    for (const auto& c : cases) {
        // The pixel of interest in the middle of a consistent neighbourhood.
        SampleBlock shortBlock = uniformBlock(15, 15, 1000);
        SampleBlock longBlock = uniformBlock(15, 15, 3000);
        setPixel(shortBlock, 7, 7, c.shortValue);
        setPixel(longBlock, 7, 7, c.longValue);
        const auto out =
            mergeRows(shortBlock, longBlock, std::vector<double>(15, 1.0), model, 0.0f);
        for (int ch = 0; ch < 3; ++ch) {
            EXPECT_NEAR(out.row(7)[21 + ch], c.expected, 0.5001) << c.name;
        }
        // The consistent neighbours far enough away are untouched by it.
        EXPECT_EQ(out.row(0)[0], 1000) << c.name;
    }
}

TEST(MergeRows, SharpEdgesKeepTheShortPassWhereTheWarpSoftens) {
    // A step as sharp as the pixel that the long pass saw half a pixel over: warped back,
    // the long pass is softer and rings beside the step, by less than the consistency test
    // rejects on bright film. The merge must take little of it there, and away from the step
    // still the plain fusion of both passes.
    const double ratio = 1.5;
    const double alpha = 0.05;
    const double beta = 100;
    const MergeModel model =
        linearModel(static_cast<float>(ratio), static_cast<float>(alpha), static_cast<float>(beta));
    constexpr int kSize = 40;
    constexpr int kStep = 20;
    constexpr double kDark = 30000;
    constexpr double kBright = 31000;
    // The short pass reads 40 levels high in columns 0 to 9, within its noise.
    constexpr double kOffset = 40;
    SampleBlock shortBlock(kSize, kSize);
    SampleBlock longSeen(kSize, kSize);
    for (int y = 0; y < kSize; ++y) {
        for (int x = 0; x < kSize; ++x) {
            const double s = x < 10 ? kDark + kOffset : x < kStep ? kDark : kBright;
            // The long pass's pixel x covers the scene from x − 0.5 to x + 0.5 pixel.
            const double l = x < kStep ? kDark : x == kStep ? (kDark + kBright) / 2 : kBright;
            for (int c = 0; c < 3; ++c) {
                shortBlock.row(y)[3 * x + c] = static_cast<uint16_t>(s);
                longSeen.row(y)[3 * x + c] = static_cast<uint16_t>(l * ratio);
            }
        }
    }
    const std::vector<double> dyRows(kSize, 0.0);
    const ChannelImage warped = warpRows(longSeen, dyRows, -0.5);
    const SampleBlock longBlock(kSize, kSize, warped.samples);
    const auto factors = rowNoiseFactors(dyRows, -0.5);
    ASSERT_LT(factors[0], 0.9);
    const auto out = mergeRows(shortBlock, longBlock, factors, model, 0.0f);
    const int y = kSize / 2;
    double largest = 0;
    for (int x = kStep - 3; x < kStep + 3; ++x) {
        const double s = shortBlock.row(y)[3 * x + 1];
        const double off = longBlock.row(y)[3 * x + 1] / ratio - s;
        largest = std::max(largest, std::fabs(off));
        if (std::fabs(off) > 10) {
            // The plain fusion would take about two thirds of the long pass here.
            EXPECT_LT((out.row(y)[3 * x + 1] - s) / off, 0.35) << "column " << x;
        }
    }
    EXPECT_GT(largest, 100.0);
    const double sv = kDark + kOffset;
    const double varS = beta + alpha * kDark;
    const double varL = factors[y] / (ratio * ratio) * (beta + ratio * alpha * kDark);
    const double fused = (sv / varS + kDark / varL) / (1 / varS + 1 / varL);
    EXPECT_NEAR(out.row(y)[3 * 4 + 1], fused, 1.0);
}

TEST(MergeRows, ChunksSeeTheirNeighboursAcrossTheBoundary) {
    // 128-row chunks: a disagreement on rows 125…130 must reach the confidence of rows on
    // both sides of the boundary at 128 exactly as it does when all rows share one chunk.
    const MergeModel model = linearModel(3.0f, 2.0f, 900.0f);
    const auto e = syntheticExposures(40, 300, 3.0, 2.0, 900.0, 9);
    SampleBlock longBlock = e.longBlock;
    for (int y = 125; y <= 130; ++y) {
        for (int x = 10; x < 14; ++x) {
            longBlock.row(y)[3 * x + 1] = static_cast<uint16_t>(longBlock.row(y)[3 * x + 1] * 1.2);
        }
    }
    const auto full =
        mergeRows(e.shortBlock, longBlock, std::vector<double>(300, 0.9), model, 0.0f);
    auto crop = [](const SampleBlock& b, int first, int rows) {
        return SampleBlock(b.width, rows,
                           std::vector<uint16_t>(b.row(first), b.row(first) + b.width * 3 * rows));
    };
    // Rows 100…160: a row's merge reads three rows up and four down (the short pass's step
    // to the row below, at the end of its neighbourhood).
    const auto part = mergeRows(crop(e.shortBlock, 100, 61), crop(longBlock, 100, 61),
                                std::vector<double>(61, 0.9), model, 0.0f);
    for (int y = 103; y < 157; ++y) {
        for (int s = 0; s < 40 * 3; ++s) {
            ASSERT_EQ(full.row(y)[s], part.row(y - 100)[s]) << "row " << y << " sample " << s;
        }
    }
}

TEST(BoxSum7, SumsTheNeighbourhoodWithReplicatedEdges) {
    for (auto [width, height] :
         {std::pair{1, 1}, std::pair{3, 2}, std::pair{10, 9}, std::pair{20, 1}, std::pair{1, 17}}) {
        std::vector<float> values(static_cast<std::size_t>(width) * height);
        for (std::size_t i = 0; i < values.size(); ++i) {
            values[i] = static_cast<float>((i * 37) % 101) + 0.25f;
        }
        const auto sums = boxSum7(values, width, height);
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                double expected = 0;
                for (int dy = -3; dy <= 3; ++dy) {
                    for (int dx = -3; dx <= 3; ++dx) {
                        const int yy = std::clamp(y + dy, 0, height - 1);
                        const int xx = std::clamp(x + dx, 0, width - 1);
                        expected += values[static_cast<std::size_t>(yy) * width + xx];
                    }
                }
                EXPECT_NEAR(sums[static_cast<std::size_t>(y) * width + x], expected, 1e-3)
                    << width << "x" << height << " at " << x << "," << y;
            }
        }
    }
}

TEST(Quantiles, InterpolateBetweenSortedValues) {
    EXPECT_EQ(quantiles({4, 0, 2, 1, 3}, 5), (std::vector<double>{0, 1, 2, 3, 4}));
    EXPECT_EQ(quantiles({10, 0}, 3), (std::vector<double>{0, 5, 10}));
    EXPECT_EQ(quantiles({7}, 3), (std::vector<double>{7, 7, 7}));
    const auto l = logspace(10, 1000, 3);
    EXPECT_EQ(l.front(), 10.0);
    EXPECT_NEAR(l[1], 100.0, 1e-9);
    EXPECT_EQ(l.back(), 1000.0);
}

TEST(MergeExposures, LowersTheNoiseOfDenseAreasAndKeepsHighlights) {
    const double alpha = 2.0;
    const double beta = 900.0;
    const auto e = syntheticExposures(600, 200, 3.0, alpha, beta, 11);
    const std::vector<double> noise(200, 1.0);
    const auto result = mergeExposures(e.shortBlock, e.longBlock, noise, 3.0);
    for (int c = 0; c < 3; ++c) {
        EXPECT_NEAR(result.ratios[static_cast<std::size_t>(c)], 3.0f, 0.1f) << c;
        EXPECT_TRUE(result.fitted[static_cast<std::size_t>(c)]) << c;
        EXPECT_NEAR(result.alphas[static_cast<std::size_t>(c)], alpha, 0.3 * alpha) << c;
    }
    EXPECT_NEAR(result.bias, 0.0f, 0.1f);
    // Noise against the truth in the dense third of the wedge, short pass against merge.
    double shortError = 0;
    double mergedError = 0;
    int count = 0;
    for (int y = 0; y < 200; ++y) {
        for (int x = 420; x < 600; ++x) {
            for (int c = 0; c < 3; ++c) {
                const std::size_t i = (static_cast<std::size_t>(y) * 600 + x) * 3 + c;
                shortError += std::pow(e.shortBlock.samples[i] - e.truth[i], 2);
                mergedError += std::pow(result.block.samples[i] - e.truth[i], 2);
                ++count;
            }
        }
    }
    const double shortNoise = std::sqrt(shortError / count);
    const double mergedNoise = std::sqrt(mergedError / count);
    // The long pass has three times the signal: its mapped noise is well below the short
    // pass's, and the merge follows it.
    EXPECT_LT(mergedNoise, 0.7 * shortNoise) << shortNoise << " → " << mergedNoise;
    RecordProperty("dense_noise_short", std::to_string(shortNoise));
    RecordProperty("dense_noise_merged", std::to_string(mergedNoise));
    // Where the long pass clipped, the merge is the short pass.
    for (int x = 0; x < 10; ++x) {
        const std::size_t i = static_cast<std::size_t>(x) * 3;
        ASSERT_GE(e.longBlock.samples[i], 62259) << x;
        EXPECT_EQ(result.block.samples[i], e.shortBlock.samples[i]) << x;
    }
}

TEST(MergeExposures, RejectsPassesThatDoNotMatch) {
    const SampleBlock a = uniformBlock(10, 8, 1000);
    const SampleBlock b = uniformBlock(10, 9, 3000);
    EXPECT_THROW(mergeExposures(a, b, std::vector<double>(8, 1.0), 3.0), ScannerError);
    EXPECT_THROW(mergeExposures(a, a, std::vector<double>(7, 1.0), 3.0), ScannerError);
}

}  // namespace
}  // namespace lumivex
