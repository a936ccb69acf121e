#include "session/pipeline_inputs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <span>
#include <vector>

#include "pipeline/host_corrections.h"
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

// Hands `bytes` to `streamed` in requests as the driver makes them: whole lines, at most a
// chunk of bytes.
void arriveAsTheDriverReads(StreamedRawAssembly& streamed, const std::vector<uint8_t>& bytes,
                            const Gl128Model& model, const ScanGeometry& g) {
    const std::size_t line = static_cast<std::size_t>(g.lineBytes);
    const std::size_t request = line * std::max<std::size_t>(1, model.imageReadChunkBytes / line);
    for (std::size_t at = 0; at < bytes.size(); at += request) {
        const std::size_t n = std::min(request, bytes.size() - at);
        std::span<uint8_t> room = streamed.space(n);
        std::copy_n(bytes.data() + at, n, room.data());
        streamed.arrived(n);
    }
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

// The session assembles a pass while it arrives, one bulk request of whole lines at a
// time. For every pass the driver plans, with either column class first and with a
// saturated raw sample now and then, that must give exactly the whole-buffer assembly.
TEST(RawLayoutOf, StreamedAssemblyOfPlannedPassesEqualsTheWholeBuffer) {
    const Gl128Model model = makeOpticFilm8100V2();
    unsigned seed = 300;
    std::set<int> phasesSeen;
    for (int dpi : model.resolutionsDpi) {
        const double size = dpi >= 2400 ? 0.02 : 0.1;
        // Windows starting about a sensor pixel apart put the other column class first.
        for (double left : {0.3, 0.3001, 0.3002}) {
            const ScanGeometry g =
                makeScanGeometry(dpi, model, NormArea{left, 0.5, left + size, 0.5 + size});
            const RawLayout layout = rawLayoutOf(g);
            ASSERT_TRUE(StreamedRawAssembly::canStream(layout)) << dpi;
            if (!layout.staggerY.empty()) {
                phasesSeen.insert(layout.staggerPhase % 2);
            }
            std::vector<uint8_t> bytes =
                randomBytes(static_cast<std::size_t>(g.opticalLineCount) * g.lineBytes, seed++);
            for (std::size_t i = 0; i < bytes.size(); i += 98) {
                bytes[i] = 0xFF;
                bytes[i + 1] = 0xFF;
            }
            SaturationMap expectedMap;
            const SampleBlock expected =
                assembleRawScan(std::vector<uint8_t>(bytes), layout, &expectedMap);

            StreamedRawAssembly streamed(layout, true);
            arriveAsTheDriverReads(streamed, bytes, model, g);
            SaturationMap map;
            EXPECT_TRUE(streamed.finish(&map) == expected) << dpi << " dpi from " << left;
            EXPECT_TRUE(map == expectedMap) << dpi << " dpi from " << left;
        }
    }
    EXPECT_EQ(phasesSeen, (std::set<int>{0, 1}));
}

// The make-up's histograms, counted while the pass arrives (where the gathered rows are the
// finished ones) or from the finished block, are those of the finished block's make-up
// window. The passes are tall enough at every resolution to arrive in several batches of
// rows, each gathered by both threads.
TEST(RawLayoutOf, MakeupHistogramsOfAStreamedPassAreThoseOfTheFinishedBlock) {
    const Gl128Model model = makeOpticFilm8100V2();
    unsigned seed = 700;
    for (int dpi : model.resolutionsDpi) {
        const ScanGeometry g = makeScanGeometry(dpi, model, NormArea{0.3, 0.2, 0.35, 0.8});
        const RawLayout layout = rawLayoutOf(g);
        ASSERT_TRUE(StreamedRawAssembly::canStream(layout)) << dpi;
        const std::vector<uint8_t> bytes =
            randomBytes(static_cast<std::size_t>(g.opticalLineCount) * g.lineBytes, seed++);
        StreamedRawAssembly streamed(layout, false, true);
        arriveAsTheDriverReads(streamed, bytes, model, g);
        ChannelHistograms counted;
        const SampleBlock block = streamed.finish(nullptr, &counted);
        const InteriorWindow window = makeupWindow(block.width, block.height);
        ASSERT_GT(window.rowStart, 0) << dpi;  // an interior, not the whole block
        EXPECT_TRUE(counted == channelHistograms(block, window)) << dpi;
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
