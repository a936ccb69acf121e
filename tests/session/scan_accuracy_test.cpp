// End-to-end scans on the virtual scanner, compared with what its film really holds.
//
// Tolerance, and why (truth_comparison.h describes the measurement):
// - Correlation with the truth at least 0.97 in every channel and column parity, at that
//   subset's own offset. The twin adds photon and read noise and the shading leaves a
//   little fixed pattern; over the test area a correct scan correlates above 0.99 at every
//   resolution, while unmirrored rows or content from elsewhere fall far below.
// - The six subsets (three colours x even/odd columns) agree on their offset within 0.25
//   output pixels, once the colour remainder that whole-line alignment cannot remove is
//   taken off (see colourResidual). A colour row or a staggered photosite row taken from
//   the wrong line moves its subset by a whole line; the fractional de-stagger at 1440 and
//   2400 dpi leaves about a tenth of a line between the parities, which is why the limit
//   is not tighter.
// - The scan sits within one output pixel of the selection. The window is planned on the
//   ASIC's pixel grid and the carriage's line grid, so a fraction of a pixel is expected;
//   more than a pixel is a misplaced selection.
// TruthCheckRejects shows the same limits failing scans with each of those faults.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "asic/gl128_model.h"
#include "asic/scan_geometry.h"
#include "session/scan_job.h"
#include "support/log_capture.h"
#include "truth_comparison.h"
#include "virtual/virtual_film.h"
#include "virtual/virtual_physics.h"
#include "virtual/virtual_scanner_source.h"
#include "virtual_job.h"

namespace lumivex::testing {
namespace {

// A selection around (cx, cy) of at least `minWidth` x `minHeight` frame units and at least
// 2 x halfPixels pixels each way at `dpi` (but at most 0.9 of the frame), moved inside the
// frame where it would stick out.
FrameRect selectionAround(double cx, double cy, int dpi, int halfPixels, double minWidth = 0,
                          double minHeight = 0) {
    const double hx = std::min(
        std::max(halfPixels / (dpi * VirtualFilm::frameWidthInches()), minWidth / 2), 0.45);
    const double hy = std::min(
        std::max(halfPixels / (dpi * VirtualFilm::frameHeightInches()), minHeight / 2), 0.45);
    cx = std::clamp(cx, hx + 0.005, 1 - hx - 0.005);
    cy = std::clamp(cy, hy + 0.005, 1 - hy - 0.005);
    return {cx - hx, cy - hy, cx + hx, cy + hy};
}

// The test area: the horizontal resolution bars end at frame x 0.20 and the vertical ones
// begin at 0.22, and a bar group ends at y 0.3805 with the next beginning at 0.39. An area
// over both, 0.07 of the frame wide, has edges across and along the travel at every phase
// of the pixel grid, which is what pins each subset's offset to a fraction of a pixel.
FrameRect testSelection(int dpi) {
    return selectionAround(0.21, 0.385, dpi, 80, 0.07);
}

// The colour rows lie 0, 24 and 48 sensor lines apart; at an ASIC resolution A that is
// 24 x A / 7200 lines, which the line alignment can only round to whole lines. At 720 and
// 1440 dpi the remainder (up to 0.4 line) stays in the scan (interpolating it away softens
// the grey more than the remainder does; vertical_sharpness_test.cpp has the figures); it
// is the same for every correct implementation and is taken off before the colours are
// compared.
std::array<double, 3> colourResidual(int dpi, const Gl128Model& model) {
    const int asicDpi = std::max(dpi, model.minAsicDpi);
    const double downsample = static_cast<double>(asicDpi) / dpi;
    std::array<double, 3> out{};
    for (std::size_t c = 0; c < 3; ++c) {
        const double lines = VirtualPhysics::kColourRowLines[c] * static_cast<double>(asicDpi) /
                             VirtualPhysics::kSensorDpi;
        out[c] = -(lines - std::nearbyint(lines)) / downsample;
    }
    return out;
}

Gl128Model twinModel(const VirtualScanner& scanner) {
    return adjustedForSerial(makeOpticFilm8100V2(), scanner.options().serialNumber);
}

struct ScanOutcome {
    RawScan scan;
    ScanGeometry geometry;
    std::vector<std::string> log;
};

ScanOutcome scanSelection(VirtualScannerSource& source, int dpi,
                          const std::optional<FrameRect>& selection) {
    LogCapture capture;
    auto job = makeTestJob();
    std::optional<NormArea> area;
    if (selection) {
        area = scannerAreaOf(*selection);
    }
    EventRecorder events;
    std::optional<RawScan> scan = job->run(source, dpi, area, false, events.handler());
    if (!scan) {
        ADD_FAILURE() << "the job returned no scan";
        return {};
    }
    return {std::move(*scan), makeScanGeometry(dpi, twinModel(*source.scanner()), area),
            capture.lines()};
}

class ScanAccuracy : public ::testing::TestWithParam<int> {};

TEST_P(ScanAccuracy, MatchesTheFilmAtEveryResolution) {
    const int dpi = GetParam();
    VirtualScannerSource source;
    const FrameRect selection = testSelection(dpi);
    ScanOutcome out = scanSelection(source, dpi, selection);
    const RawScan& scan = out.scan;
    const ScanGeometry& g = out.geometry;

    // Size: the planned window, cut to the frame lines and downsampled; and the selection's
    // physical size at the requested resolution.
    EXPECT_EQ(scan.dpi, dpi);
    EXPECT_EQ(scan.width, g.pixels / g.hostDownsample);
    EXPECT_EQ(scan.height, g.frameLines / g.hostDownsample);
    EXPECT_EQ(scan.rgb.size(), static_cast<std::size_t>(scan.width) * scan.height * 3);
    const double wantWidth = (selection.x2 - selection.x1) * VirtualFilm::frameWidthInches() * dpi;
    const double wantHeight =
        (selection.y2 - selection.y1) * VirtualFilm::frameHeightInches() * dpi;
    EXPECT_NEAR(scan.width, wantWidth, 2.0);
    EXPECT_NEAR(scan.height, wantHeight, 1.5);

    const TruthRenderer truth(*source.scanner(), selection, scan.width, scan.height, dpi);
    const TruthMatch m =
        compareWithTruth(scan, truth, colourResidual(dpi, twinModel(*source.scanner())));
    EXPECT_TRUE(matches(m)) << dpi << " dpi\n" << m.describe();
}

INSTANTIATE_TEST_SUITE_P(ElevenResolutions, ScanAccuracy,
                         ::testing::Values(150, 300, 600, 720, 900, 1200, 1440, 1800, 2400, 3600,
                                           7200),
                         [](const ::testing::TestParamInfo<int>& p) {
                             return std::to_string(p.param) + "dpi";
                         });

// The overview: 300 dpi over the whole frame, no area.
TEST(ScanAccuracyOverview, FullFrameAt300Dpi) {
    VirtualScannerSource source;
    ScanOutcome out = scanSelection(source, 300, std::nullopt);
    const RawScan& scan = out.scan;
    const Gl128Model model = twinModel(*source.scanner());
    EXPECT_EQ(scan.width, out.geometry.pixels / out.geometry.hostDownsample);
    // The full frame is delivered as fullFrameOutputInches of height.
    EXPECT_EQ(scan.height, static_cast<int>(std::lround(model.fullFrameOutputInches * 300)));
    EXPECT_NEAR(scan.width, model.xSizeTAmm / 25.4 * 300, 2.0);

    const TruthRenderer truth(*source.scanner(), FrameRect{0, 0, 1, 1}, scan.width, scan.height,
                              300);
    const TruthMatch m = compareWithTruth(scan, truth);
    EXPECT_TRUE(matches(m)) << m.describe();
}

// The comparison itself must fail a scan with the faults it is there to find. One real
// scan, then each fault applied to a copy of it.
RawScan shiftChannelDown(RawScan scan, int channel, int rows) {
    for (int y = scan.height - 1; y >= rows; --y) {
        for (int x = 0; x < scan.width; ++x) {
            const std::size_t to = (static_cast<std::size_t>(y) * scan.width + x) * 3 + channel;
            const std::size_t from =
                (static_cast<std::size_t>(y - rows) * scan.width + x) * 3 + channel;
            scan.rgb[to] = scan.rgb[from];
        }
    }
    return scan;
}

RawScan shiftParityDown(RawScan scan, int parity, int rows) {
    for (int y = scan.height - 1; y >= rows; --y) {
        for (int x = parity; x < scan.width; x += 2) {
            for (int c = 0; c < 3; ++c) {
                const std::size_t to = (static_cast<std::size_t>(y) * scan.width + x) * 3 + c;
                const std::size_t from =
                    (static_cast<std::size_t>(y - rows) * scan.width + x) * 3 + c;
                scan.rgb[to] = scan.rgb[from];
            }
        }
    }
    return scan;
}

RawScan unmirror(RawScan scan) {
    for (int y = 0; y < scan.height; ++y) {
        uint16_t* row = scan.rgb.data() + static_cast<std::size_t>(y) * scan.width * 3;
        for (int a = 0, b = scan.width - 1; a < b; ++a, --b) {
            for (int c = 0; c < 3; ++c) {
                std::swap(row[a * 3 + c], row[b * 3 + c]);
            }
        }
    }
    return scan;
}

TEST(TruthCheckRejects, MisalignedColoursStaggerMirrorAndPlacement) {
    for (int dpi : {2400, 7200}) {
        SCOPED_TRACE(dpi);
        VirtualScannerSource source;
        const FrameRect selection = testSelection(dpi);
        ScanOutcome out = scanSelection(source, dpi, selection);
        const RawScan& scan = out.scan;
        auto check = [&](const RawScan& s, const FrameRect& where) {
            const TruthRenderer truth(*source.scanner(), where, s.width, s.height, dpi);
            return compareWithTruth(s, truth);
        };
        const TruthMatch good = check(scan, selection);
        ASSERT_TRUE(matches(good)) << good.describe();

        // The green row one line late, the blue row two.
        EXPECT_FALSE(matches(check(shiftChannelDown(scan, 1, 1), selection)));
        EXPECT_FALSE(matches(check(shiftChannelDown(scan, 2, 2), selection)));
        // One of the staggered pixel rows left where the sensor saw it (four sensor lines
        // at 7200 dpi, one and a quarter at 2400).
        EXPECT_FALSE(matches(check(shiftParityDown(scan, 0, dpi == 7200 ? 4 : 1), selection)));
        // Rows as the sensor delivers them, not mirrored.
        EXPECT_FALSE(matches(check(unmirror(scan), selection)));
        // The same scan claimed for a selection three pixels to the right and down.
        const double px = 3.0 / (dpi * VirtualFilm::frameWidthInches());
        const double py = 3.0 / (dpi * VirtualFilm::frameHeightInches());
        const FrameRect moved{selection.x1 + px, selection.y1 + py, selection.x2 + px,
                              selection.y2 + py};
        EXPECT_FALSE(matches(check(scan, moved)));
    }
}

}  // namespace
}  // namespace lumivex::testing
