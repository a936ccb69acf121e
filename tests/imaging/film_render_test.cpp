#include "imaging/film_render.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cmath>

#include "image_reader.h"
#include "imaging/film_conversion.h"

namespace lumivex {
namespace {

namespace fs = std::filesystem;

// A square picture whose outer `margin` pixels hold extreme values that automatic levels must
// not see, and whose inside runs from `low` to `high`.
GrayImage framedPicture(int size, int margin, uint16_t low, uint16_t high) {
    GrayImage image{size, size, {}};
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            const bool edge = x < margin || y < margin || x >= size - margin || y >= size - margin;
            uint16_t v;
            if (edge) {
                v = (x + y) % 2 ? 100 : 65000;
            } else {
                v = x == margin && y == margin ? low : (x == size - margin - 1 ? high : 9000);
            }
            image.pixels.push_back(v);
        }
    }
    return image;
}

RawScan asScan(const GrayImage& gray, int dpi) {
    RawScan scan{gray.width, gray.height, dpi, {}};
    for (uint16_t v : gray.pixels) {
        scan.rgb.insert(scan.rgb.end(), {v, v, v});
    }
    return scan;
}

Adjustments noClip(FilmKind kind = FilmKind::bwNegative) {
    Adjustments a;
    a.kind = kind;
    a.clipPercent = 0;
    return a;
}

TEST(RenderPreview, AutomaticLevelsComeFromInsideTheCrop) {
    // The crop covers columns and rows 20...79 of 100; 3 % of its 60 pixels is 1.8, so rows
    // and columns 21...77 are measured.
    GrayImage overview = framedPicture(100, 0, 0, 0);
    for (auto& p : overview.pixels) {
        p = 100;  // outside the crop: would set the black point
    }
    for (int y = 20; y < 80; ++y) {
        for (int x = 20; x < 80; ++x) {
            const bool margin = x < 21 || y < 21 || x > 77 || y > 77;
            overview.pixels[static_cast<std::size_t>(y) * 100 + x] =
                margin ? 65000 : static_cast<uint16_t>(5000 + (x - 21) * 100);
        }
    }
    const NormRect crop{0.2, 0.2, 0.8, 0.8};
    const Levels expected{5000, 5000 + 56 * 100};
    for (bool autoLevels : {true, false}) {
        // With automatic levels off but nothing measured yet, the levels are measured too.
        const auto render =
            renderPreview(overview, crop, autoLevels, std::nullopt, noClip(), Orientation{});
        EXPECT_EQ(render.levels, expected);
    }
    // Frozen levels are used as they are.
    const Levels frozen{1234, 45678};
    EXPECT_EQ(renderPreview(overview, crop, false, frozen, noClip(), Orientation{}).levels, frozen);
    // Automatic levels win over frozen ones.
    EXPECT_EQ(renderPreview(overview, crop, true, frozen, noClip(), Orientation{}).levels,
              expected);
}

TEST(RenderPreview, EightBitPictureTonedAndOriented) {
    // Negative film between 1000 and 50000: 1000 prints white, 50000 black.
    const GrayImage overview{3, 2, {1000, 50000, 1000, 50000, 50000, 50000}};
    const auto render = renderPreview(overview, NormRect{}, false, Levels{1000, 50000}, noClip(),
                                      Orientation{90, false});
    ASSERT_TRUE(render.bitmap);
    EXPECT_EQ(render.bitmap->width, 2);
    EXPECT_EQ(render.bitmap->height, 3);
    EXPECT_EQ(render.bitmap->bitsPerComponent, 8);
    // Clockwise: the top row is the left column read bottom to top.
    EXPECT_EQ(render.bitmap->data, (std::vector<uint8_t>{0, 255, 0, 0, 0, 255}));

    EXPECT_FALSE(
        renderPreview(GrayImage{}, NormRect{}, true, std::nullopt, noClip(), Orientation{}).bitmap);
}

TEST(ProcessScan, LevelsMeasuredInsideTheMarginUnlessGiven) {
    // 100 x 100: the outer 3 pixels are the margin left out of automatic levels.
    const RawScan scan = asScan(framedPicture(100, 3, 4000, 40000), 2400);
    const GrayImage toned = processScan(scan, std::nullopt, noClip(), Orientation{});
    ASSERT_EQ(toned.pixels.size(), 100u * 100u);
    EXPECT_EQ(toned.pixels[3 * 100 + 3], 65535);  // the inside's low level: white
    EXPECT_EQ(toned.pixels[50 * 100 + 96], 0);    // the inside's high level: black
    EXPECT_GT(toned.pixels[50 * 100 + 50], 0);    // 9000 lies in between
    EXPECT_LT(toned.pixels[50 * 100 + 50], 65535);

    // Given levels are used as they are: 9000 now is the black point.
    const GrayImage given = processScan(scan, Levels{4000, 9000}, noClip(), Orientation{});
    EXPECT_EQ(given.pixels[50 * 100 + 50], 0);
}

TEST(RenderFinal, WritesTheProcessedPictureIntoANewFolder) {
    const fs::path dir =
        fs::temp_directory_path() / ("lumivex-render-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    const RawScan scan = asScan(framedPicture(40, 3, 4000, 40000), 3600);
    // A wider than high scan, to see the rotation in the file.
    RawScan wide = scan;
    wide.width = 40;
    wide.height = 20;
    wide.rgb.resize(40 * 20 * 3);

    const Orientation turn{270, true};
    const fs::path destination = dir / "roll" / "frames" / "Scan 1.png";
    const fs::path written = renderFinal(wide, std::nullopt, noClip(FilmKind::bwPositive), turn,
                                         OutputFormat::png, 16, destination);
    EXPECT_EQ(written, destination);
    const auto r = testing::readPng(written);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.width, 20);
    EXPECT_EQ(r.height, 40);
    EXPECT_EQ(r.bits, 16);
    EXPECT_EQ(std::lround(r.dpiX), 3600);
    const GrayImage expected = processScan(wide, std::nullopt, noClip(FilmKind::bwPositive), turn);
    EXPECT_EQ(r.pixels, std::vector<uint16_t>(expected.pixels.begin(), expected.pixels.end()));
    fs::remove_all(dir);
}

// A grainy scan whose three channels differ, so that the grey's rounding shows.
RawScan grainyScan(int width, int height) {
    RawScan scan{width, height, 1200, {}};
    uint32_t state = 12345;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            state = state * 1664525u + 1013904223u;
            const int base = 8000 + (7 * x + 13 * y) % 40000 + static_cast<int>(state >> 22);
            scan.rgb.insert(scan.rgb.end(), {static_cast<uint16_t>(base),
                                             static_cast<uint16_t>(base + 1 + (state >> 30)),
                                             static_cast<uint16_t>(base + 7)});
        }
    }
    return scan;
}

// A make-up gain, a border clamp that the grainy scan's brighter border pixels exceed and
// the mirroring, as the scanning session leaves them pending for a width x height scan.
RowCorrection pendingCorrection(int width, int height) {
    RowCorrection c;
    c.gain = 1.3f;
    c.borderLimit = std::array<uint16_t, 3>{40000, 42000, 38000};
    c.interior = {height / 25, height - height / 25, width / 25, width - width / 25};
    c.mirror = true;
    return c;
}

// The scan with its pending correction applied to the samples, row by row.
RawScan withCorrectionApplied(RawScan scan) {
    if (!scan.pending.none()) {
        for (int y = 0; y < scan.height; ++y) {
            scan.pending.apply(scan.rgb.data() + static_cast<std::size_t>(y) * scan.width * 3, y,
                               scan.width);
        }
    }
    scan.pending = {};
    return scan;
}

TEST(RenderFinal, WritesWhatProcessScanMakes) {
    const fs::path dir =
        fs::temp_directory_path() / ("lumivex-render-same-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    // 1500 pixels of 16 bits a row make strips of 87 rows: four strips, the last one short.
    const RawScan scan = grainyScan(1500, 300);
    RawScan shortOfSamples = scan;
    shortOfSamples.rgb.resize(shortOfSamples.rgb.size() - 3);
    RawScan pending = scan;
    pending.pending = pendingCorrection(scan.width, scan.height);
    RawScan mirroringOnly = scan;
    mirroringOnly.pending.mirror = true;
    RawScan gainOnly = scan;
    gainOnly.pending.gain = 1.7f;
    struct Case {
        const char* name;
        const RawScan& scan;
        std::optional<Levels> levels;
        FilmKind kind;
        Orientation orientation;
        OutputFormat format;
        int bits;
    };
    const Case cases[] = {
        {"negative, automatic levels",
         scan,
         std::nullopt,
         FilmKind::bwNegative,
         {},
         OutputFormat::tiff,
         16},
        {"8-bit, given levels",
         scan,
         Levels{9000, 30000},
         FilmKind::bwNegative,
         {},
         OutputFormat::tiff,
         8},
        {"positive to PNG", scan, std::nullopt, FilmKind::bwPositive, {}, OutputFormat::png, 16},
        {"an unknown angle counts as none",
         scan,
         std::nullopt,
         FilmKind::bwNegative,
         {45, false},
         OutputFormat::tiff,
         16},
        {"half turn",
         scan,
         std::nullopt,
         FilmKind::bwNegative,
         {180, false},
         OutputFormat::tiff,
         16},
        {"mirrored", scan, std::nullopt, FilmKind::bwNegative, {0, true}, OutputFormat::tiff, 16},
        {"samples missing",
         shortOfSamples,
         std::nullopt,
         FilmKind::bwNegative,
         {},
         OutputFormat::tiff,
         16},
        {"row correction pending",
         pending,
         std::nullopt,
         FilmKind::bwNegative,
         {},
         OutputFormat::tiff,
         16},
        {"row correction pending, quarter turn",
         pending,
         std::nullopt,
         FilmKind::bwNegative,
         {90, false},
         OutputFormat::tiff,
         16},
        {"mirroring pending",
         mirroringOnly,
         std::nullopt,
         FilmKind::bwPositive,
         {},
         OutputFormat::png,
         16},
        {"gain pending, given levels",
         gainOnly,
         Levels{9000, 50000},
         FilmKind::bwNegative,
         {},
         OutputFormat::tiff,
         8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Adjustments adjustments;
        adjustments.kind = c.kind;
        adjustments.brightness = 0.2;
        adjustments.contrast = 0.3;
        const fs::path written = renderFinal(c.scan, c.levels, adjustments, c.orientation, c.format,
                                             c.bits, dir / "Scan 1.tif");
        const auto r =
            c.format == OutputFormat::png ? testing::readPng(written) : testing::readTiff(written);
        ASSERT_TRUE(r.ok);
        const GrayImage expected =
            processScan(withCorrectionApplied(c.scan), c.levels, adjustments, c.orientation);
        ASSERT_EQ(r.width, expected.width);
        ASSERT_EQ(r.height, expected.height);
        std::vector<uint16_t> stored(expected.pixels.begin(), expected.pixels.end());
        if (c.bits == 8) {
            for (auto& v : stored) {
                v = static_cast<uint16_t>(v >> 8);
            }
        }
        EXPECT_EQ(r.pixels, stored);
        fs::remove_all(dir);
    }
}

TEST(MeasureGrayLevels, MatchesTheLevelsOfTheGreyPicture) {
    const RawScan scan = grainyScan(2900, 1500);  // over four million pixels: every other counted
    RawScan pending = scan;
    pending.pending = pendingCorrection(scan.width, scan.height);
    for (const RawScan* s : std::array<const RawScan*, 2>{&scan, &pending}) {
        SCOPED_TRACE(s->pending.none() ? "samples final" : "row correction pending");
        const GrayImage gray = grayFromRGB(withCorrectionApplied(*s));
        EXPECT_TRUE(grayFromRGB(*s).pixels == gray.pixels);
        const NormRect regions[] = {{0, 0, 1, 1}, {0.03, 0.03, 0.97, 0.97}, {0.7, 0.1, 0.2, 0.9}};
        for (const NormRect& region : regions) {
            for (double clip : {0.0, 0.5, 3.0}) {
                const Levels fromScan = measureGrayLevels(*s, region, clip);
                const Levels fromGray = measureLevels(gray, region, clip);
                EXPECT_EQ(fromScan.low, fromGray.low);
                EXPECT_EQ(fromScan.high, fromGray.high);
            }
        }
    }
}

}  // namespace
}  // namespace lumivex
