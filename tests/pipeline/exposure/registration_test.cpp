#include "pipeline/exposure/registration.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "registration_texture.h"
#include "support/log_capture.h"

namespace lumivex {
namespace {

using testing::LogCapture;
using testing::SpotTexture;

TEST(RegistrationTransfer, ScalesTheShortPassAndLimitsBothToWhatBothShow) {
    struct Case {
        double ratio;
        float gain;
        float floor;
    };
    // An unknown or nonsensical ratio counts as 1.
    for (const Case& c : {Case{1.0, 1.0f, 200.0f}, Case{6.0, 6.0f, 1200.0f},
                          Case{0.0, 1.0f, 200.0f}, Case{-3.0, 1.0f, 200.0f}}) {
        const RegistrationTransfer t = registrationTransfer(c.ratio);
        EXPECT_FLOAT_EQ(t.shortGain, c.gain) << c.ratio;
        EXPECT_FLOAT_EQ(t.floor, c.floor) << c.ratio;
        EXPECT_FLOAT_EQ(t.ceiling, kRegistrationCeiling) << c.ratio;
    }
    const RegistrationTransfer t = registrationTransfer(4.0);
    // Short samples on the long pass's scale; both sides limited alike.
    EXPECT_FLOAT_EQ(t.shortValue(1000), 4000);
    EXPECT_FLOAT_EQ(t.longValue(4000), 4000);
    EXPECT_FLOAT_EQ(t.shortValue(100), 800);
    EXPECT_FLOAT_EQ(t.longValue(100), 800);
    EXPECT_FLOAT_EQ(t.shortValue(20000), kRegistrationCeiling);
    EXPECT_FLOAT_EQ(t.longValue(65535), kRegistrationCeiling);
}

TEST(RegistrationLuma, WeighsGreenTwiceThroughTheCommonTransfer) {
    SampleBlock shortBlock(4, 1);
    SampleBlock longBlock(4, 1);
    // Pixel 0: ordinary. 1: below the noise floor in both. 2: clipped in the long pass.
    // 3: the short pass exactly at its floor.
    shortBlock.samples = {1000, 2000, 3000, 100, 100, 100, 16000, 16000, 16000, 200, 200, 200};
    longBlock.samples = {4000, 8000, 12000, 400, 400, 400, 65535, 65535, 65535, 800, 800, 800};
    const auto luma = registrationLuma(shortBlock, longBlock, 4.0);
    EXPECT_EQ(luma.width, 4);
    EXPECT_EQ(luma.height, 1);
    EXPECT_EQ(luma.scale, 1.0);
    EXPECT_EQ(luma.shortLuma, (std::vector<float>{8000, 800, kRegistrationCeiling, 800}));
    EXPECT_EQ(luma.longLuma, (std::vector<float>{8000, 800, kRegistrationCeiling, 800}));
}

TEST(RegistrationExposureRatio, MedianOverPixelsBothPassesShowWell) {
    auto pair = [](std::vector<std::pair<uint16_t, uint16_t>> pixels, int copies) {
        SampleBlock s(static_cast<int>(pixels.size()) * copies, 1);
        SampleBlock l(s.width, 1);
        for (int k = 0; k < copies; ++k) {
            for (std::size_t i = 0; i < pixels.size(); ++i) {
                const std::size_t at = (k * pixels.size() + i) * 3;
                std::fill_n(s.samples.begin() + static_cast<std::ptrdiff_t>(at), 3,
                            pixels[i].first);
                std::fill_n(l.samples.begin() + static_cast<std::ptrdiff_t>(at), 3,
                            pixels[i].second);
            }
        }
        return std::pair{s, l};
    };
    // Three good pixels of ratio 5 for every outlier: a short pass in its noise, a long
    // pass clipped, and an average of a clipped and an unclipped line (half full scale).
    {
        const auto [s, l] = pair(
            {{1000, 5000}, {2000, 10000}, {4000, 20000}, {100, 900}, {20000, 65535}, {6000, 35000}},
            100);
        EXPECT_DOUBLE_EQ(registrationExposureRatio(s, l), 5.0);
    }
    // Fewer than 100 usable pixels: no measurement.
    {
        const auto [s, l] = pair({{1000, 5000}, {100, 900}}, 99);
        EXPECT_DOUBLE_EQ(registrationExposureRatio(s, l), 1.0);
    }
}

TEST(RegistrationLuma, ReducesWideFramesToAboutAThousandColumns) {
    struct Case {
        int width;
        int reducedWidth;
        double scale;
    };
    // round() ties to even: 2560 / 1024 = 2.5 reduces by 2, 3584 / 1024 = 3.5 by 4.
    const std::vector<Case> cases = {
        {1024, 1024, 1.0}, {1025, 1025, 1.0}, {1536, 768, 2.0},
        {2560, 1280, 2.0}, {3584, 896, 4.0},  {3457, 1152, 3457.0 / 1152},
    };
    for (const auto& c : cases) {
        SampleBlock block(c.width, 9);
        for (std::size_t i = 0; i < block.samples.size(); ++i) {
            block.samples[i] = static_cast<uint16_t>(1000 + (i % 7) * 100);
        }
        const auto luma = registrationLuma(block, block);
        EXPECT_EQ(luma.width, c.reducedWidth) << c.width;
        EXPECT_DOUBLE_EQ(luma.scale, c.scale) << c.width;
        const int e = c.width / c.reducedWidth;
        EXPECT_EQ(luma.height, 9 / e) << c.width;
        if (e > 1) {
            // The first reduced pixel is the plain mean of all 3·e² samples it covers.
            double sum = 0;
            for (int y = 0; y < e; ++y) {
                for (int k = 0; k < 3 * e; ++k) {
                    sum += block.samples[static_cast<std::size_t>(y) * c.width * 3 + k];
                }
            }
            EXPECT_FLOAT_EQ(luma.shortLuma[0], static_cast<float>(sum / (3.0 * e * e))) << c.width;
        }
    }
}

TEST(EstimateGlobalShift, ImageMovedRightAndDownGivesWholePixelShift) {
    // Small frames use the coarse measurement alone, large ones refine it on a crop.
    for (auto [width, height] : {std::pair{400, 300}, std::pair{1600, 800}}) {
        const SpotTexture texture(21, width, height);
        const SampleBlock reference = texture.block(width, height);
        const SampleBlock moved = texture.block(width, height, -3, -2);
        const auto shift = estimateGlobalShift(reference, moved);
        ASSERT_TRUE(shift.has_value()) << width;
        // Snapped to whole pixels: exact.
        EXPECT_EQ(shift->dx, -3.0) << width;
        EXPECT_EQ(shift->dy, -2.0) << width;
    }
}

TEST(EstimateGlobalShift, LargeFramesAreRefinedToAFractionOfAPixel) {
    const SpotTexture texture(22, 1600, 800);
    const SampleBlock shortBlock = texture.block(1600, 800);
    for (auto [dx, dy] : {std::pair{2.3, -1.6}, std::pair{-7.45, 0.35}}) {
        SampleBlock longBlock = texture.block(1600, 800, dx, dy);
        SpotTexture::addNoise(longBlock, 150, 5);
        const auto shift = estimateGlobalShift(shortBlock, longBlock);
        ASSERT_TRUE(shift.has_value());
        EXPECT_NEAR(shift->dx, dx, 0.05);
        EXPECT_NEAR(shift->dy, dy, 0.05);
    }
}

TEST(EstimateGlobalShift, ClippedHighlightsOfTheLongPassDoNotPinTheShiftToZero) {
    // The long pass with two to four times the light clips a fifth to two thirds of the
    // frame. A mask shared by both passes would correlate with itself at no shift.
    const SpotTexture texture(27, 1600, 800, 24000, 8000);
    const SampleBlock shortBlock = texture.block(1600, 800);
    for (double gain : {2.0, 2.5, 4.0}) {
        const SampleBlock longBlock = texture.block(
            1600, 800, [](int) { return 5.3; }, [](int) { return -4.2; },
            {0.9 * gain, gain, 1.1 * gain});
        const auto shift = estimateGlobalShift(shortBlock, longBlock);
        ASSERT_TRUE(shift.has_value()) << gain;
        EXPECT_NEAR(shift->dx, 5.3, 0.05) << gain;
        EXPECT_NEAR(shift->dy, -4.2, 0.05) << gain;
    }
}

TEST(EstimateGlobalShift, ABlankLongPassIsRejectedWithAWarning) {
    const SpotTexture texture(23, 300, 200);
    const SampleBlock shortBlock = texture.block(300, 200);
    // Every long-pass pixel clipped: nothing to correlate.
    SampleBlock longBlock(300, 200);
    std::fill(longBlock.samples.begin(), longBlock.samples.end(), uint16_t{65535});
    LogCapture log;
    EXPECT_FALSE(estimateGlobalShift(shortBlock, longBlock).has_value());
    const auto warnings = log.startingWith("WARNING registration: shift (");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find(") low response (0.000) — reject"), std::string::npos)
        << warnings[0];
    // The merge then goes ahead without a shift.
    EXPECT_EQ(registerExposures(shortBlock, longBlock), Alignment::global(0, 0));
}

// A negative as the scanner's two passes show it: clear film around a step wedge that
// runs from thin to far beyond the short pass's noise, and a group of dense bars. The long
// pass has six times the light: the clear film clips, and every raw line is clipped on its
// own before two lines are averaged into a row, so the edges of the clipped film hold
// plausible values. The short pass loses the densest steps and the bars in its noise. The
// passes have only the middle of the wedge and the outlines in common; compared as they
// are, the correlation locks onto outlines that only one pass shows and misses by hundreds
// of pixels. On a picture of flat patches the sub-pixel refinement has little to go on,
// so a fifth of a pixel is allowed.
class WedgeNegative {
  public:
    static constexpr int kWidth = 800;
    static constexpr int kHeight = 500;

    WedgeNegative() {
        constexpr double base = 30000;
        for (int k = 0; k < 10; ++k) {
            const double value = base * std::pow(10.0, -0.25 * (k + 2));
            patches_.push_back({50.0 + 70 * k, 60, 120.0 + 70 * k, 160, value - base});
        }
        for (int k = 0; k < 25; ++k) {
            patches_.push_back({100.0 + 24 * k, 250, 112.0 + 24 * k, 450, 200 - base});
        }
        base_ = base;
    }

    // The pass displaced by (dx, dy) — sampling it at (x − dx, y − dy) gives the undisplaced
    // pass — with `gain` times the light.
    SampleBlock pass(double dx, double dy, double gain) const {
        SampleBlock out(kWidth, kHeight);
        std::vector<double> lines(2 * static_cast<std::size_t>(kWidth));
        for (int y = 0; y < kHeight; ++y) {
            for (int half = 0; half < 2; ++half) {
                const double y0 = y + 0.5 * half + dy;
                for (int x = 0; x < kWidth; ++x) {
                    const double x0 = x + dx;
                    double v = base_;
                    for (const auto& p : patches_) {
                        v += p.value * overlap(x0, x0 + 1, p.x1, p.x2) *
                             overlap(y0, y0 + 0.5, p.y1, p.y2) / 0.5;
                    }
                    // The sensor clips each raw line.
                    lines[static_cast<std::size_t>(half) * kWidth + x] =
                        std::min(v * gain, 65535.0);
                }
            }
            for (int x = 0; x < kWidth; ++x) {
                const double v = 0.5 * (lines[static_cast<std::size_t>(x)] +
                                        lines[static_cast<std::size_t>(kWidth + x)]);
                for (int c = 0; c < 3; ++c) {
                    out.samples[(static_cast<std::size_t>(y) * kWidth + x) * 3 + c] =
                        static_cast<uint16_t>(std::lround(v));
                }
            }
        }
        return out;
    }

  private:
    struct Patch {
        double x1, y1, x2, y2, value;
    };
    static double overlap(double a1, double a2, double b1, double b2) {
        return std::max(0.0, std::min(a2, b2) - std::max(a1, b1));
    }
    std::vector<Patch> patches_;
    double base_ = 0;
};

TEST(RegisterExposures, AClippedLongPassAndAShortPassLostInNoiseRegister) {
    const WedgeNegative negative;
    SampleBlock shortBlock = negative.pass(0, 0, 1);
    SpotTexture::addNoise(shortBlock, 15, 3);
    for (auto [dx, dy] : {std::pair{1.3, -0.6}, std::pair{-0.4, 2.25}}) {
        SampleBlock longBlock = negative.pass(dx, dy, 6);
        SpotTexture::addNoise(longBlock, 40, 4);
        for (double ratio : {6.0, 0.0}) {
            const ExposureShift shift =
                summaryShift(registerExposures(shortBlock, longBlock, ratio));
            EXPECT_NEAR(shift.dx, dx, 0.2) << dx << " ratio " << ratio;
            EXPECT_NEAR(shift.dy, dy, 0.2) << dy << " ratio " << ratio;
        }
    }
}

TEST(EstimateRowDrift, NeedsAFrameOfAtLeast768Rows) {
    const SpotTexture texture(24, 500, 767);
    auto drift = [](int y) { return 0.5 + 2.0 * y / 766.0; };
    const SampleBlock shortBlock = texture.block(500, 767);
    const SampleBlock longBlock = texture.block(
        500, 767, [](int) { return 0.0; }, drift);
    EXPECT_FALSE(estimateRowDrift(shortBlock, longBlock, 0, 2).has_value());
}

TEST(EstimateRowDrift, FollowsTheVerticalShiftDownTheFrame) {
    const int width = 800;
    const int height = 1200;
    const SpotTexture texture(25, width, height);
    struct Case {
        double top;
        double bottom;
        bool found;
    };
    // A drift of 0.1 pixel over the frame is left to the global shift.
    for (Case c : {Case{1.0, 2.5, true}, Case{1.2, 1.3, false}}) {
        auto dy = [&](int y) { return c.top + (c.bottom - c.top) * y / (height - 1.0); };
        const SampleBlock shortBlock = texture.block(width, height);
        const SampleBlock longBlock = texture.block(
            width, height, [](int) { return -2.3; }, dy);
        LogCapture log;
        const auto drift = estimateRowDrift(shortBlock, longBlock, -2, 2);
        ASSERT_EQ(drift.has_value(), c.found) << c.top << ".." << c.bottom;
        if (!drift) {
            EXPECT_TRUE(log.startingWith("INFO registration: ME row drift").empty());
            continue;
        }
        ASSERT_EQ(drift->dyRows.size(), static_cast<std::size_t>(height));
        EXPECT_NEAR(drift->dyRows.front(), c.top, 0.05);
        EXPECT_NEAR(drift->dyRows.back(), c.bottom, 0.05);
        EXPECT_NEAR(drift->dx, -2.3, 0.05);
        const auto lines = log.startingWith("INFO registration: ME row drift dx=-2.3");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(lines[0].ends_with("/30 tiles")) << lines[0];
        EXPECT_NE(lines[0].find(" dy(row)=1.0"), std::string::npos) << lines[0];
    }
}

TEST(EstimateRowDrift, TilesFromPartOfTheFrameGiveNoDrift) {
    const int width = 800;
    const int height = 1600;
    const SpotTexture texture(26, width, height);
    auto dy = [&](int y) { return 1.0 + 2.0 * y / (height - 1.0); };
    const SampleBlock shortBlock = texture.block(width, height);
    struct Case {
        int firstRow;
        int endRow;
        bool found;
    };
    // The long pass shows the film only between two rows; elsewhere it is black, and the
    // tiles there fail. Tiles centred on rows 678…1164 span less than 2H/3 − 384.
    for (Case c : {Case{640, 1100, false}, Case{150, 1450, true}}) {
        SampleBlock longBlock = texture.block(
            width, height, [](int) { return 0.0; }, dy);
        for (int y = 0; y < height; ++y) {
            if (y < c.firstRow || y >= c.endRow) {
                std::fill(longBlock.row(y), longBlock.row(y) + width * 3, uint16_t{0});
            }
        }
        EXPECT_EQ(estimateRowDrift(shortBlock, longBlock, 0, 2).has_value(), c.found)
            << c.firstRow << ".." << c.endRow;
    }
}

// Green planes of a texture, the long one displaced by dx(u) + dy(v) surfaces.
struct GreenPair {
    std::vector<float> shortGreen;
    std::vector<float> longGreen;
};

GreenPair greenPair(unsigned seed, int width, int height, std::array<double, 3> dxUQuadratic,
                    std::array<double, 2> dyVLinear) {
    const SpotTexture texture(seed, width, height);
    auto sx = [&](int x) {
        const double u = ShiftSurface::normalised(x, width);
        return dxUQuadratic[0] + dxUQuadratic[1] * u + dxUQuadratic[2] * u * u;
    };
    auto sy = [&](int y) {
        return dyVLinear[0] + dyVLinear[1] * ShiftSurface::normalised(y, height);
    };
    const auto s = texture.plane(
        width, height, [](int) { return 0.0; }, [](int) { return 0.0; });
    const auto l = texture.plane(width, height, sx, sy);
    return {std::vector<float>(s.begin(), s.end()), std::vector<float>(l.begin(), l.end())};
}

TEST(EstimateShiftField, TwentyTilesFitAPlane) {
    // 1000 × 800: tile origins at columns 64…832 and rows 64…640, 5 × 4 tiles.
    const auto pair = greenPair(31, 1000, 800, {0.2, 0.5, 0.3}, {-0.2, 0.4});
    LogCapture log;
    const auto field = estimateShiftField(pair.shortGreen, pair.longGreen, 1000, 800);
    ASSERT_TRUE(field.has_value());
    for (const auto* s : {&field->dx, &field->dy}) {
        EXPECT_EQ(s->c[2], 0.0);
        EXPECT_EQ(s->c[4], 0.0);
        EXPECT_EQ(s->c[5], 0.0);
    }
    EXPECT_NEAR(field->dx.c[3], 0.5, 0.05);
    EXPECT_NEAR(field->dy.c[0], -0.2, 0.05);
    EXPECT_NEAR(field->dy.c[1], 0.4, 0.05);
    const auto lines = log.startingWith("INFO registration: ME shift field dx range ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with(" from 20/20 tiles")) << lines[0];
}

TEST(EstimateShiftField, SaturatedTilesStayOutOfTheFit) {
    // 1200 × 1000: 6 × 5 tiles, enough for a quadratic surface without the two below.
    auto pair = greenPair(32, 1200, 1000, {0.2, 0.5, 0.3}, {-0.2, 0.4});
    // A clipped highlight in two tiles of the long pass, and garbage around it that would
    // pull the fit if those tiles counted.
    for (auto [x0, y0] : {std::pair{256, 256}, std::pair{640, 448}}) {
        for (int y = y0; y < y0 + 128; ++y) {
            for (int x = x0; x < x0 + 128; ++x) {
                const std::size_t i = static_cast<std::size_t>(y) * 1200 + x;
                pair.longGreen[i] =
                    (x - x0 < 40 && y - y0 < 40) ? 65535.0f : pair.shortGreen[i + 5003];
            }
        }
    }
    LogCapture log;
    const auto field = estimateShiftField(pair.shortGreen, pair.longGreen, 1200, 1000);
    ASSERT_TRUE(field.has_value());
    const auto lines = log.startingWith("INFO registration: ME shift field");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with(" from 28/30 tiles")) << lines[0];
    EXPECT_NEAR(field->dx.c[5], 0.3, 0.06);
    EXPECT_NEAR(field->dx.c[3], 0.5, 0.06);
    EXPECT_NEAR(field->dy.c[1], 0.4, 0.06);
}

TEST(EstimateShiftField, NoFieldWhenFlatOrTooSmall) {
    const auto flat = greenPair(33, 800, 600, {0.04, 0.0, 0.0}, {0.02, 0.0});
    EXPECT_FALSE(estimateShiftField(flat.shortGreen, flat.longGreen, 800, 600).has_value());
    const auto narrow = greenPair(34, 383, 600, {0.0, 0.5, 0.0}, {0.0, 0.0});
    EXPECT_FALSE(estimateShiftField(narrow.shortGreen, narrow.longGreen, 383, 600).has_value());
}

TEST(RegisterExposures, ChoosesTheSimplestAlignmentThatFits) {
    const SpotTexture texture(41, 1000, 1000);
    const SampleBlock shortBlock = texture.block(1000, 1000);

    EXPECT_EQ(registerExposures(shortBlock, shortBlock), Alignment::global(0, 0));
    EXPECT_EQ(registerExposures(shortBlock, texture.block(999, 1000)), Alignment::global(0, 0));

    // A plain offset.
    const auto global = registerExposures(shortBlock, texture.block(1000, 1000, 1.6, -2.3));
    EXPECT_EQ(global.kind, Alignment::Kind::global);
    EXPECT_NEAR(global.dx, 1.6, 0.05);
    EXPECT_NEAR(global.dy, -2.3, 0.05);

    // An offset whose vertical part grows down the frame.
    auto drift = [](int y) { return 0.5 + 2.0 * y / 999.0; };
    const auto rows =
        registerExposures(shortBlock, texture.block(
                                          1000, 1000, [](int) { return 1.0; }, drift));
    ASSERT_EQ(rows.kind, Alignment::Kind::rowDrift);
    EXPECT_NEAR(rows.dx, 1.0, 0.05);
    EXPECT_NEAR(rows.dyRows.front(), 0.5, 0.05);
    EXPECT_NEAR(rows.dyRows.back(), 2.5, 0.05);
    const auto summary = summaryShift(rows);
    EXPECT_NEAR(summary.dy, 1.5, 0.05);

    // An offset that also changes across the frame.
    auto across = [](int x) { return 0.8 + 0.4 * ShiftSurface::normalised(x, 1000); };
    const auto field =
        registerExposures(shortBlock, texture.block(1000, 1000, across, [](int) { return -1.0; }));
    ASSERT_EQ(field.kind, Alignment::Kind::field);
    // The total horizontal shift at the left edge, the centre and the right edge.
    for (double u : {-1.0, 0.0, 1.0}) {
        EXPECT_NEAR(field.dx + field.surface.at(u, 0.0), 0.8 + 0.4 * u, 0.06) << u;
    }
    for (double dy : {field.dyRows.front(), field.dyRows[500], field.dyRows.back()}) {
        EXPECT_NEAR(dy, -1.0, 0.06);
    }
}

TEST(SummaryShift, ReportsTheMeanRowShift) {
    EXPECT_EQ(summaryShift(Alignment::global(1.5, -2.0)).dy, -2.0);
    const auto s = summaryShift(Alignment::rowDrift(0.25, {1.0, 2.0, 4.5}));
    EXPECT_EQ(s.dx, 0.25);
    EXPECT_DOUBLE_EQ(s.dy, 2.5);
    EXPECT_DOUBLE_EQ(summaryShift(Alignment::field(0, {1.0, 3.0}, {})).dy, 2.0);
}

}  // namespace
}  // namespace lumivex
