#include "imaging/film_conversion.h"

#include <gtest/gtest.h>

#include <array>
#include <stdexcept>

namespace lumivex {
namespace {

GrayImage filled(int width, int height, uint16_t value) {
    return GrayImage{width, height, PixelBuffer(static_cast<std::size_t>(width) * height, value)};
}

// ---------------------------------------------------------------------------------------------
// Grey conversion

TEST(GrayFromRGB, EqualWeightsTruncatingDivision) {
    struct Case {
        std::array<uint16_t, 3> rgb;
        uint16_t gray;
    };
    const Case cases[] = {
        {{65535, 65535, 65534}, 65534}, {{1, 1, 0}, 0},         {{0, 0, 0}, 0},
        {{65535, 65535, 65535}, 65535}, {{2, 2, 3}, 2},         {{65535, 0, 0}, 21845},
        {{0, 0, 65534}, 21844},         {{100, 200, 300}, 200},
    };
    for (const Case& c : cases) {
        GrayImage image = grayFromRGB(1, 1, c.rgb);
        ASSERT_EQ(image.pixels.size(), 1u);
        EXPECT_EQ(image.pixels[0], c.gray) << c.rgb[0] << ", " << c.rgb[1] << ", " << c.rgb[2];
    }
}

// Every possible channel sum once, in an image large enough to be split between threads and
// to run the vector code with a scalar tail: each grey must be the sum divided by three.
TEST(GrayFromRGB, EverySumAcrossChunks) {
    constexpr int kSums = 3 * 65535 + 1;
    std::vector<uint16_t> rgb(3 * static_cast<std::size_t>(kSums));
    for (int s = 0; s < kSums; ++s) {
        int left = s;
        for (int ch = 0; ch < 3; ++ch) {
            const int part = std::min(left, 65535);
            rgb[3 * static_cast<std::size_t>(s) + ch] = static_cast<uint16_t>(part);
            left -= part;
        }
    }
    GrayImage image = grayFromRGB(kSums, 1, rgb);
    ASSERT_EQ(image.width, kSums);
    ASSERT_EQ(image.pixels.size(), static_cast<std::size_t>(kSums));
    int wrong = 0;
    for (int s = 0; s < kSums; ++s) {
        if (image.pixels[s] != s / 3 && ++wrong < 5) {
            ADD_FAILURE() << "sum " << s << " gave " << image.pixels[s];
        }
    }
    EXPECT_EQ(wrong, 0);
}

TEST(GrayFromRGB, RowMajorLayoutAndShortInput) {
    // 2 x 2 picture: grey 10, 20 / 30, 40.
    const std::vector<uint16_t> rgb = {10, 10, 10, 20, 20, 20, 30, 30, 30, 40, 40, 40};
    GrayImage image = grayFromRGB(2, 2, rgb);
    EXPECT_EQ(image, (GrayImage{2, 2, {10, 20, 30, 40}}));

    // One sample short: an all-zero picture of the size asked for.
    GrayImage shortInput = grayFromRGB(2, 2, std::span(rgb).first(11));
    EXPECT_EQ(shortInput, (GrayImage{2, 2, {0, 0, 0, 0}}));

    RawScan scan{2, 2, 600, {rgb.begin(), rgb.end()}};
    EXPECT_EQ(grayFromRGB(scan), image);

    // A pending mirroring turns the rows round; a scan without pixels stays empty with it.
    scan.pending.mirror = true;
    EXPECT_EQ(grayFromRGB(scan), (GrayImage{2, 2, {20, 10, 40, 30}}));
    RawScan empty{0, 2, 600, {}};
    empty.pending.mirror = true;
    EXPECT_EQ(grayFromRGB(empty), (GrayImage{0, 2, {}}));
}

// ---------------------------------------------------------------------------------------------
// Automatic levels

TEST(MeasureLevels, OneValuePicture) {
    struct Case {
        uint16_t value;
        Levels expected;
    };
    // Both crossings fall on the one value, so the range is widened to one step; nothing
    // can go below 1 or above 65535.
    const Case cases[] = {
        {0, {1, 1}},
        {1, {1, 2}},
        {100, {100, 101}},
        {30000, {30000, 30001}},
        {65533, {65533, 65534}},
        {65534, {65534, 65535}},
        {65535, {65535, 65535}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(measureLevels(filled(20, 10, c.value), NormRect{}, 0.1), c.expected)
            << "value " << c.value;
    }
}

// A million counted pixels with clip 0.1 %: exactly 1000 outliers at each end are clipped
// away, one more and the outliers set the level.
TEST(MeasureLevels, ClipLetsTheAllowedShareFallBeyond) {
    struct Case {
        int outliersEachEnd;
        Levels expected;
    };
    const Case cases[] = {
        {1000, {2000, 40000}},
        {1001, {10, 60000}},
        {999, {2000, 40000}},
    };
    for (const Case& c : cases) {
        GrayImage image = filled(1000, 1000, 2000);
        // The body of the picture spans 2000...40000.
        for (std::size_t i = 0; i < image.pixels.size(); i += 7) {
            image.pixels[i] = 40000;
        }
        // Dark outliers at the top, bright ones from the middle on.
        for (std::size_t i = 0; i < static_cast<std::size_t>(c.outliersEachEnd); ++i) {
            image.pixels[i] = 10;
            image.pixels[500'000 + i] = 60000;
        }
        EXPECT_EQ(measureLevels(image, NormRect{}, 0.1), c.expected)
            << c.outliersEachEnd << " outliers";
    }
}

TEST(MeasureLevels, RegionSelectsTheCountedPixels) {
    // Ten columns, column x holding 1000 * (x + 1) in every row.
    GrayImage image{10, 4, {}};
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 10; ++x) {
            image.pixels.push_back(static_cast<uint16_t>(1000 * (x + 1)));
        }
    }
    struct Case {
        const char* what;
        NormRect region;
        Levels expected;
    };
    const Case cases[] = {
        {"whole frame", {0, 0, 1, 1}, {1000, 10000}},
        {"columns 2 to 4", {0.2, 0, 0.5, 1}, {3000, 5000}},
        {"corners given in reverse", {0.5, 1, 0.2, 0}, {3000, 5000}},
        {"narrower than a pixel samples one column", {0.52, 0.1, 0.55, 0.9}, {6000, 6001}},
        {"zero width at the left edge", {0, 0, 0, 1}, {1000, 1001}},
        {"below the picture", {0.2, 1.0, 0.8, 1.5}, {0, 65535}},
        {"right of the picture", {1.2, 0, 1.5, 1}, {0, 65535}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(measureLevels(image, c.region, 0), c.expected) << c.what;
    }
}

TEST(MeasureLevels, EmptyOrInconsistentPictureCountsNothing) {
    EXPECT_EQ(measureLevels(GrayImage{}, NormRect{}, 0.1), (Levels{0, 65535}));
    EXPECT_EQ(measureLevels(GrayImage{0, 5, {}}, NormRect{}, 0.1), (Levels{0, 65535}));
    EXPECT_EQ(measureLevels(GrayImage{4, 4, {1, 2, 3}}, NormRect{}, 0.1), (Levels{0, 65535}));
}

TEST(MeasureLevels, SamplingStep) {
    struct Case {
        int64_t area;
        int step;
    };
    const Case
        cases[] =
            {
                {0, 1},          {1, 1},
                {3'999'999, 1},  {4'000'000, 1},
                {7'999'999, 1},  {8'000'000, 2},  // sqrt(2) rounded up
                {16'000'000, 2}, {16'000'001, 2},
                {20'000'000, 3}, {10368LL * 7200, 5},  // a 7200 dpi frame: floor 18, sqrt 4.24
            };
    for (const Case& c : cases) {
        EXPECT_EQ(levelsSamplingStep(c.area), c.step) << "area " << c.area;
    }
}

// The step decides which pixels are counted: in a picture whose even rows and columns hold
// one value and every other pixel another, a step of 2 sees only the first.
TEST(MeasureLevels, StepSkipsPixelsOnLargeRegions) {
    GrayImage large = filled(4000, 2000, 50000);  // 8,000,000 pixels: step 2
    for (int y = 0; y < large.height; y += 2) {
        for (int x = 0; x < large.width; x += 2) {
            large.pixels[static_cast<std::size_t>(y) * large.width + x] = 100;
        }
    }
    EXPECT_EQ(measureLevels(large, NormRect{}, 0), (Levels{100, 101}));

    GrayImage justBelow = filled(3'999'999, 1, 50000);  // 3,999,999 pixels: step 1
    for (std::size_t x = 0; x < justBelow.pixels.size(); x += 2) {
        justBelow.pixels[x] = 100;
    }
    EXPECT_EQ(measureLevels(justBelow, NormRect{}, 0), (Levels{100, 50000}));
}

// ---------------------------------------------------------------------------------------------
// Tone curve

struct CurvePoint {
    const char* what;
    FilmKind kind;
    double low;
    double high;
    double brightness;
    double contrast;
    int input;
    uint16_t output;
};

TEST(BuildToneCurve, Examples) {
    constexpr auto neg = FilmKind::bwNegative;
    constexpr auto pos = FilmKind::bwPositive;
    const CurvePoint points[] = {
        // Negative film: clear film (at or above the white point of the film, high) prints
        // black, the low level and anything denser white.
        {"negative at high", neg, 1000, 50000, 0, 0, 50000, 0},
        {"negative above high", neg, 1000, 50000, 0, 0, 60000, 0},
        {"negative at low", neg, 1000, 50000, 0, 0, 1000, 65535},
        {"negative below low", neg, 1000, 50000, 0, 0, 500, 65535},
        {"negative input 0 as input 1", neg, 1000, 50000, 0, 0, 0, 65535},
        // Half way in density between 100 and 10000 is 1000: x = 0.5.
        {"negative mid density", neg, 100, 10000, 0, 0, 1000, 32768},
        // Positive film: linear levels, then gamma 1/2.2.
        {"positive 1500", pos, 1000, 2000, 0, 0, 1500, 47824},
        {"positive at low", pos, 1000, 2000, 0, 0, 1000, 0},
        {"positive below low", pos, 1000, 2000, 0, 0, 900, 0},
        {"positive at high", pos, 1000, 2000, 0, 0, 2000, 65535},
        {"positive above high", pos, 1000, 2000, 0, 0, 2500, 65535},
        // Brightness: y = x^(2^(-1.5 b)), at x = 0.5 (density half way from 1 to 10000).
        {"brightness +1 lightens", neg, 1, 10000, 1, 0, 100, 51291},
        {"brightness -1 darkens", neg, 1, 10000, -1, 0, 100, 9226},
        // Contrast: the S-curve around 0.5 with k = 2c + 1 or 0.8c + 1, at x = 0.25 and 0.75.
        {"contrast +1 steepens", neg, 1, 10000, 0, 1, 1000, 4096},
        {"contrast -1 flattens (k = 0.2)", neg, 1, 10000, 0, -1, 1000, 28526},
        {"contrast -1 above the middle", neg, 1, 10000, 0, -1, 10, 37009},
        {"contrast leaves the middle", neg, 1, 10000, 0, 1, 100, 32768},
    };
    for (const CurvePoint& p : points) {
        const auto table = buildToneCurve(p.kind, p.low, p.high, p.brightness, p.contrast);
        ASSERT_EQ(table.size(), kToneCurveSize);
        EXPECT_EQ(table[static_cast<std::size_t>(p.input)], p.output) << p.what;
    }
}

TEST(BuildToneCurve, MonotoneInTheRightDirection) {
    for (FilmKind kind : {FilmKind::bwNegative, FilmKind::bwPositive}) {
        for (double contrast : {-1.0, 0.0, 0.7}) {
            const auto table = buildToneCurve(kind, 3000, 40000, 0.3, contrast);
            for (std::size_t v = 1; v < table.size(); ++v) {
                const bool ordered = kind == FilmKind::bwNegative ? table[v] <= table[v - 1]
                                                                  : table[v] >= table[v - 1];
                ASSERT_TRUE(ordered)
                    << "kind " << static_cast<int>(kind) << " contrast " << contrast << " at " << v;
            }
        }
    }
}

// Levels that are not at least one step apart, or below 1, are repaired before use.
TEST(BuildToneCurve, GuardedLevelsBehaveAsTheirRepair) {
    struct Case {
        const char* what;
        double low, high;
        double asLow, asHigh;
    };
    const Case cases[] = {
        {"high below low", 5000, 3000, 5000, 5001},
        {"high equal to low", 5000, 5000, 5000, 5001},
        {"high half a step above low", 5000, 5000.5, 5000, 5001},
        {"low zero", 0, 1, 1, 2},
        {"low negative", -20, 40000, 1, 40000},
    };
    for (FilmKind kind : {FilmKind::bwNegative, FilmKind::bwPositive}) {
        for (const Case& c : cases) {
            EXPECT_EQ(buildToneCurve(kind, c.low, c.high, 0.2, 0.3),
                      buildToneCurve(kind, c.asLow, c.asHigh, 0.2, 0.3))
                << c.what;
        }
    }
}

TEST(BuildToneCurve, SCurveThreshold) {
    struct Case {
        double contrast;
        bool changesCurve;
    };
    const Case cases[] = {
        {0.0004, false},  // k = 1.0008
        {-0.001, false},  // k = 0.9992
        {0.0006, true},   // k = 1.0012
        {-0.0015, true},  // k = 0.9988
    };
    const auto plain = buildToneCurve(FilmKind::bwNegative, 200, 60000, 0, 0);
    for (const Case& c : cases) {
        const auto table = buildToneCurve(FilmKind::bwNegative, 200, 60000, 0, c.contrast);
        EXPECT_EQ(table != plain, c.changesCurve) << "contrast " << c.contrast;
    }
}

TEST(ApplyToneCurve, LooksUpEveryPixel) {
    std::vector<uint16_t> table(kToneCurveSize);
    for (std::size_t v = 0; v < table.size(); ++v) {
        table[v] = static_cast<uint16_t>(v ^ 0x5a5a);
    }
    // Large enough to be split between threads.
    GrayImage image{300, 400, {}};
    for (int i = 0; i < 300 * 400; ++i) {
        image.pixels.push_back(static_cast<uint16_t>(i * 37));
    }
    const GrayImage toned = applyToneCurve(table, image);
    ASSERT_EQ(toned.width, 300);
    ASSERT_EQ(toned.height, 400);
    ASSERT_EQ(toned.pixels.size(), image.pixels.size());
    for (std::size_t i = 0; i < image.pixels.size(); ++i) {
        ASSERT_EQ(toned.pixels[i], image.pixels[i] ^ 0x5a5a) << "pixel " << i;
    }
    EXPECT_THROW(applyToneCurve(std::span(table).first(65535), image), std::invalid_argument);
}

}  // namespace
}  // namespace lumivex
