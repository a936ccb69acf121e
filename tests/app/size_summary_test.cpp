// The inspector's size row: millimetres of film, pixels at the resolution and the file size,
// in the orientation of the written picture.
#include <gtest/gtest.h>

#include <string>

#include "app/size_summary.h"

namespace lumivex {
namespace {

// The unit follows the rounded figure: 999'499 rounds to 999 and stays in KB, while 999'600 would
// round to 1000 and so moves up to MB. In these cases kilobytes are whole, megabytes carry at most
// one decimal and gigabytes at most two, and a trailing zero is dropped (12 MB, not 12.0 MB).
TEST(SizeSummary, ByteCountsInDecimalUnits) {
    struct Case {
        uint64_t bytes;
        const char* text;
    };
    const Case cases[] = {
        {0, "Zero KB"},        {1, "1 byte"},           {999, "999 bytes"},         {1000, "1 KB"},
        {241'000, "241 KB"},   {999'499, "999 KB"},     {999'600, "1 MB"},  // would read "1000 KB"
        {12'000'000, "12 MB"}, {12'345'678, "12.3 MB"}, {1'250'000'000, "1.25 GB"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(byteCountText(c.bytes), c.text) << c.bytes;
    }
}

// The size is the product of the printed pixel counts and the bytes per pixel: 3401 × 2267 × 2 is
// 15'420'134, shown as 15.4 MB. A quarter turn swaps both printed pairs, which leaves that product
// unchanged.
TEST(SizeSummary, SelectionResolutionFormatAndRotation) {
    // A 36 × 24 mm frame.
    ScannerInfo frame;
    frame.frameWidthMM = 36;
    frame.frameHeightMM = 24;
    struct Case {
        const char* what;
        // The last two numbers are the far edges, not a width and height: {0.25, 0, 0.75, 1}
        // covers (0.75 − 0.25) × 36 = 18 mm. Read as a width, 0.75 would give 27 mm.
        NormRect crop;
        int resolution;
        OutputFormat format;
        int bits;
        int rotation;
        const char* text;
    };
    const Case cases[] = {
        // 36 mm at 2400 dpi is 3401.57 pixels, truncated; two bytes per pixel.
        {"whole frame, 16-bit TIFF",
         {0, 0, 1, 1},
         2400,
         OutputFormat::tiff,
         16,
         0,
         "36.0 × 24.0 mm  ·  3401 × 2267 px  ·  ~15.4 MB"},
        {"a quarter turn swaps the figures",
         {0, 0, 1, 1},
         2400,
         OutputFormat::tiff,
         16,
         90,
         "24.0 × 36.0 mm  ·  2267 × 3401 px  ·  ~15.4 MB"},
        {"a half turn does not",
         {0, 0, 1, 1},
         2400,
         OutputFormat::tiff,
         16,
         180,
         "36.0 × 24.0 mm  ·  3401 × 2267 px  ·  ~15.4 MB"},
        {"three quarters do",
         {0, 0, 1, 1},
         2400,
         OutputFormat::tiff,
         16,
         270,
         "24.0 × 36.0 mm  ·  2267 × 3401 px  ·  ~15.4 MB"},
        {"JPEG is one byte per pixel whatever the depth",
         {0, 0, 1, 1},
         2400,
         OutputFormat::jpeg,
         16,
         0,
         "36.0 × 24.0 mm  ·  3401 × 2267 px  ·  ~7.7 MB"},
        {"8-bit PNG",
         {0, 0, 1, 1},
         2400,
         OutputFormat::png,
         8,
         0,
         "36.0 × 24.0 mm  ·  3401 × 2267 px  ·  ~7.7 MB"},
        {"half the width",
         {0.25, 0, 0.75, 1},
         2400,
         OutputFormat::tiff,
         16,
         0,
         "18.0 × 24.0 mm  ·  1700 × 2267 px  ·  ~7.7 MB"},
        {"300 dpi",
         {0, 0, 1, 1},
         300,
         OutputFormat::tiff,
         16,
         0,
         "36.0 × 24.0 mm  ·  425 × 283 px  ·  ~241 KB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScanSettings s;
        s.resolution = c.resolution;
        s.format = c.format;
        s.bitDepth = c.bits;
        s.orientation.rotation = c.rotation;
        EXPECT_EQ(sizeSummary(frame, c.crop, s), c.text);
    }
    // With no scanner there is no frame to measure, so the row shows a lone dash whatever the crop
    // and settings hold.
    EXPECT_EQ(sizeSummary(std::nullopt, NormRect{}, ScanSettings{}), "—") << "no scanner";
}

}  // namespace
}  // namespace lumivex
