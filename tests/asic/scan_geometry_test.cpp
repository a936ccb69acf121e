// Tests of image-pass planning: full-frame geometries at several resolutions, areas,
// the sensor stagger, refusals, and the travel limit near the bottom of the window.
#include "asic/scan_geometry.h"

#include <gtest/gtest.h>

#include <cmath>

#include "base/scanner_error.h"

namespace lumivex {
namespace {

struct FullFrameCase {
    int dpi;
    int pixels, pixelStartx, pixelEndx, startx, dpiset, outputOffset;
    int shiftR, shiftG, shiftB;
    std::vector<double> stagger;
    int staggered, frameLines, margin, lincnt, opticalLineCount, lines, lineBytes, downsample;
};

TEST(ScanGeometry, FullFrames) {
    const FullFrameCase cases[] = {
        {7200,
         10368,
         242,
         10610,
         122,
         1200,
         120,
         0,
         24,
         48,
         {4.0, 0.0},
         4,
         7200,
         53,
         29012,
         14506,
         7249,
         62208,
         1},
        {600,
         864,
         242,
         242 + 864 * 12,
         10,
         100,
         10,
         0,
         2,
         4,
         {},
         0,
         600,
         5,
         2420,
         1210,
         605,
         5184,
         1},
        // 150 dpi runs the ASIC at 600 and reduces on the host; its sensor maps are its own.
        {150,
         864,
         242,
         242 + 864 * 12,
         10,
         100,
         10,
         0,
         2,
         4,
         {},
         0,
         600,
         5,
         2420,
         1210,
         605,
         5184,
         4},
        {2400,
         3456,
         242,
         242 + 3456 * 3,
         40,
         400,
         40,
         0,
         8,
         16,
         {1.25, 0.0},
         1,
         2400,
         17,
         9668,
         4834,
         2416,
         20736,
         1},
        {1440,
         2074,
         242,
         242 + 2074 * 5,
         24,
         240,
         24,
         0,
         5,
         10,
         {0.8, 0.0},
         1,
         1440,
         11,
         5804,
         2902,
         1450,
         12444,
         1},
    };
    Gl128Model m = makeOpticFilm8100V2();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dpi);
        ScanGeometry g = makeScanGeometry(c.dpi, m, std::nullopt);
        EXPECT_EQ(g.resolution, c.dpi);
        EXPECT_EQ(g.pixels, c.pixels);
        EXPECT_EQ(g.pixelStartx, c.pixelStartx);
        EXPECT_EQ(g.pixelEndx, c.pixelEndx);
        EXPECT_EQ(g.opticalPixels, c.pixelEndx - c.pixelStartx);
        EXPECT_EQ(g.startx, c.startx);
        EXPECT_EQ(g.registerDpiset, c.dpiset);
        EXPECT_EQ(g.outputPixelOffset, c.outputOffset);
        EXPECT_EQ(g.shiftR, c.shiftR);
        EXPECT_EQ(g.shiftG, c.shiftG);
        EXPECT_EQ(g.shiftB, c.shiftB);
        EXPECT_EQ(g.staggerY, c.stagger);
        EXPECT_EQ(g.numStaggeredLines, c.staggered);
        EXPECT_EQ(g.staggerPhase, c.stagger.empty() ? 0 : c.pixelStartx);
        EXPECT_EQ(g.frameLines, c.frameLines);
        EXPECT_EQ(lineShiftMargin(m, c.dpi), c.margin);
        EXPECT_EQ(g.registerLincnt, c.lincnt);
        EXPECT_EQ(g.lincntPerLine, 4);
        EXPECT_EQ(g.opticalLineCount, c.opticalLineCount);
        EXPECT_EQ(g.lines, c.lines);
        EXPECT_EQ(g.lineBytes, c.lineBytes);
        EXPECT_EQ(g.hostDownsample, c.downsample);
        EXPECT_EQ(g.channels, 3);
        EXPECT_EQ(g.depth, 16);
        EXPECT_TRUE(g.isDefaultFullFrame);
        EXPECT_FALSE(g.area.has_value());
        EXPECT_EQ(g.areaY1, 0.0);
    }
}

TEST(ScanGeometry, AreaWindowAndClamping) {
    Gl128Model m = makeOpticFilm8100V2();
    // Coordinates outside 0..1 are clamped; the pass then covers the right half.
    ScanGeometry g = makeScanGeometry(1200, m, NormArea{0.5, -0.2, 1.3, 0.5});
    ASSERT_TRUE(g.area.has_value());
    EXPECT_EQ(*g.area, (NormArea{0.5, 0.0, 1.0, 0.5}));
    EXPECT_FALSE(g.isDefaultFullFrame);
    EXPECT_EQ(g.areaY1, 0.0);
    // base 242 (offset 20 x 6 + 122); 18.29 mm at 1200 dpi is 864 ASIC pixels, 6 sensor each.
    EXPECT_EQ(g.pixelStartx, 242 + 6 * 864);
    EXPECT_EQ(g.pixels, 864);
    EXPECT_EQ(g.opticalPixels, 6 * 864);
    // The window ends at the frame's right edge, never beyond it.
    EXPECT_LE(g.pixelEndx, 242 + 6 * 1728);
    // 12.795 mm at 1200 dpi: 604.48 lines, truncated.
    EXPECT_EQ(g.frameLines, 604);
    EXPECT_EQ(g.registerLincnt, 4 * (604 + lineShiftMargin(m, 1200)));
}

TEST(ScanGeometry, Refusals) {
    struct Case {
        int dpi;
        std::optional<NormArea> area;
        const char* message;
    };
    const Case cases[] = {
        {1000, std::nullopt, "Unsupported resolution 1000"},
        {600, NormArea{0.3, 0.1, 0.3, 0.9}, "Invalid scan area"},
        {600, NormArea{0.5, 0.6, 0.4, 0.9}, "Invalid scan area"},
        {600, NormArea{0.1, 0.5, 0.9, 0.5}, "Invalid scan area"},
        {600, NormArea{0.1, std::nan(""), 0.9, 0.5}, "Invalid scan area"},
        // 0.001 of 25.59 mm is 0.6 lines at 600 dpi.
        {600, NormArea{0.1, 0.5, 0.9, 0.501}, "Scan height too small"},
        // 0.01 of 36.58 mm is 8 pixels at 600 dpi.
        {600, NormArea{0.5, 0.1, 0.51, 0.9}, "Scan width too small"},
    };
    Gl128Model m = makeOpticFilm8100V2();
    for (const auto& c : cases) {
        try {
            makeScanGeometry(c.dpi, m, c.area);
            ADD_FAILURE() << "no error for " << c.message;
        } catch (const ScannerError& e) {
            EXPECT_EQ(e.kind(), ScannerError::Kind::scan);
            EXPECT_EQ(e.message(), c.message);
        }
    }
    // A resolution the model lists but whose sensor maps lack it.
    m.resolutionsDpi.push_back(100);
    try {
        makeScanGeometry(100, m, std::nullopt);
        ADD_FAILURE() << "no error for a resolution without sensor maps";
    } catch (const ScannerError& e) {
        EXPECT_EQ(e.message(), "No sensor DPI maps for resolution 100");
    }
}

TEST(ScanGeometry, TravelHelpers) {
    Gl128Model m = makeOpticFilm8100V2();
    EXPECT_EQ(scanStartSteps(m, std::nullopt), 13128);
    EXPECT_EQ(scanStartSteps(m, NormArea{0, 1, 1, 1}), 27636);
    EXPECT_EQ(scanStartSteps(m, NormArea{0, 0.5, 1, 1}), 20382);
    // 737 steps at 600 dpi: 122.8 LINCNT units, down to a whole line of four.
    EXPECT_EQ(lincntForTravel(m, 600, 737), 120);
    EXPECT_EQ(lincntForTravel(m, 150, 737), 120);
    EXPECT_EQ(lincntForTravel(m, 7200, 14520), 29040);
    // Never less than one line, even without any travel left.
    EXPECT_EQ(lincntForTravel(m, 600, 0), 4);
}

TEST(ScanGeometry, BottomAreaIsCutToTheTravelLimit) {
    Gl128Model m = makeOpticFilm8100V2();
    const NormArea area{0.2, 0.95, 0.8, 1.0};
    for (int dpi : {600, 2400, 7200}) {
        SCOPED_TRACE(dpi);
        ScanGeometry g = makeScanGeometry(dpi, m, area);
        int limit = lincntForTravel(m, dpi, m.maxTravelEndSteps - scanStartSteps(m, area));
        int uncut = 4 * (g.frameLines + lineShiftMargin(m, dpi));
        EXPECT_LT(limit, uncut);
        EXPECT_EQ(g.registerLincnt, limit);
        EXPECT_EQ(g.lines, limit / 4 - g.numStaggeredLines);
        EXPECT_GE(g.registerLincnt, 4 * (g.frameLines + g.numStaggeredLines));
    }
}

TEST(ScanGeometry, TravelCutNeverDropsBelowTheFrame) {
    // A carriage whose end stop sits well above the window's end cannot reach the bottom
    // of the frame; the plan keeps the whole frame and the pass configuration refuses it.
    Gl128Model m = makeOpticFilm8100V2();
    m.maxTravelEndSteps = 27400;
    const NormArea area{0.0, 0.9, 1.0, 1.0};
    ScanGeometry g = makeScanGeometry(7200, m, area);
    int limit = lincntForTravel(m, 7200, m.maxTravelEndSteps - scanStartSteps(m, area));
    EXPECT_EQ(g.registerLincnt, 4 * (g.frameLines + g.numStaggeredLines));
    EXPECT_GT(g.registerLincnt, limit);
}

}  // namespace
}  // namespace lumivex
