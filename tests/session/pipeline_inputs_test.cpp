#include "session/pipeline_inputs.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "pipeline/raw_assembly.h"

namespace lumivex {
namespace {

std::vector<uint8_t> randomBytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> out(n);
    for (auto& b : out) {
        b = static_cast<uint8_t>(rng());
    }
    return out;
}

SampleBlock stepByStep(const std::vector<uint8_t>& bytes, const RawLayout& layout) {
    SampleBlock b = decodeSamples(bytes, layout);
    b = binRows(std::move(b), layout);
    b = alignColorLines(std::move(b), layout);
    b = destagger(std::move(b), layout);
    b = cropToFrame(std::move(b), layout);
    b = downsample(std::move(b), layout);
    return cropToPixels(std::move(b), layout);
}

TEST(RawLayoutOf, StaggerMarginMatchesTheStaggerLinesOfThePlannedPasses) {
    const Gl128Model model = makeOpticFilm8100V2();
    for (int dpi : model.resolutionsDpi) {
        const RawLayout layout =
            rawLayoutOf(makeScanGeometry(dpi, model, NormArea{0.4, 0.4, 0.45, 0.45}));
        EXPECT_EQ(normalizeStagger(layout.staggerY).marginRows, layout.numStaggeredLines) << dpi;
    }
}

// The one-pass assembly must give what the steps give for every pass the driver plans, and
// the frame and width the plan asked for.
TEST(RawLayoutOf, AssemblesPlannedPassesAsTheStepsDo) {
    const Gl128Model model = makeOpticFilm8100V2();
    unsigned seed = 100;
    for (int dpi : model.resolutionsDpi) {
        // A small area keeps the high resolutions quick.
        double size = dpi >= 2400 ? 0.02 : 0.1;
        const ScanGeometry g =
            makeScanGeometry(dpi, model, NormArea{0.3, 0.5, 0.3 + size, 0.5 + size});
        const RawLayout layout = rawLayoutOf(g);
        std::vector<uint8_t> bytes =
            randomBytes(static_cast<std::size_t>(g.opticalLineCount) * g.lineBytes, seed++);
        SampleBlock expected = stepByStep(bytes, layout);
        SampleBlock actual = assembleRawScan(std::move(bytes), layout);
        EXPECT_EQ(actual.width, expected.width) << dpi;
        EXPECT_EQ(actual.height, expected.height) << dpi;
        EXPECT_TRUE(actual == expected) << dpi;
        EXPECT_EQ(actual.height, g.frameLines / g.hostDownsample) << dpi;
        EXPECT_EQ(actual.width, g.pixels / g.hostDownsample) << dpi;
    }
}

TEST(LongExposureLimits, KeepTheLongExposureWithinTheValidatedRange) {
    const Gl128Model model = makeOpticFilm8100V2();
    struct Case {
        int dpi;
        int exposure;
        int expected;
    };
    const std::vector<Case> cases = {
        {600, 200000, 85000},  // 12 binned lines, capped by meLongClampMax
        {600, 1000, 14000},    // never below meLongClampMin
        {150, 50000, 50000},   // below the ASIC's lowest resolution: treated as 600
        {2400, 85000, 85000},  // 3 lines
        {3600, 100000, 85000}, {4800, 85000, 64000},  // 1 line: the native maximum
        {7200, 70000, 64000},  {7200, 20000, 20000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(clampExposure(longExposureLimits(model, c.dpi), c.exposure), c.expected)
            << c.dpi << " dpi, " << c.exposure;
    }
}

}  // namespace
}  // namespace lumivex
