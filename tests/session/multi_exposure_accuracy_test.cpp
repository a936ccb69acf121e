// The two-pass scan end to end on the virtual scanner, whose film moves slightly between
// image passes: the registration against the movement the twin was told to make, and the
// merged scan against the film's ground truth and against a single pass of the same frame.
//
// How the figures are measured: exposure_quality.h.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "asic/gl128_model.h"
#include "asic/scan_geometry.h"
#include "exposure_quality.h"
#include "pipeline/exposure/long_exposure_choice.h"
#include "pipeline/exposure/merge.h"
#include "pipeline/exposure/registration.h"
#include "pipeline/exposure/warp.h"
#include "pipeline/host_corrections.h"
#include "session/film_scanner.h"
#include "session/gl128_scan_session.h"
#include "session/pipeline_inputs.h"
#include "session/scan_job.h"
#include "support/log_capture.h"
#include "truth_comparison.h"
#include "virtual/virtual_film.h"
#include "virtual/virtual_scanner_source.h"
#include "virtual_job.h"

namespace lumivex::testing {
namespace {

// The film moves between the passes by the twin's own amount (0.37 px right, 0.61 px up and
// 0.8 px of drift down the frame at 7200 ppi) or four times that. At 1200 dpi the first is
// a sixth of a pixel, under what the registration resolves (it snaps within 0.08 px and
// ignores drifts under 0.15 px), so it must come back as no movement within that; the
// second is a shift of a quarter and a third of a pixel with half a pixel of drift, which
// must be found. The long pass is exposed as the session would expose it, so its
// highlights clip as in a real scan.
TEST(MultiExposureAlignment, RecoversTheMovementOfTheFilmBetweenPasses) {
    struct Case {
        double scale;
        double tolerance;  // pixels
    };
    const int dpi = 1200;
    const FrameRect frame{0, 0, 1, 1};
    for (const Case& c : {Case{1.0, 0.15}, Case{4.0, 0.2}}) {
        SCOPED_TRACE(c.scale);
        VirtualScannerSource source(movedBy(c.scale));
        FilmScanner scanner(source.open());
        scanner.warmUp();
        Gl128ScanSession session(scanner.asic(), scanner.calibrator());
        const ScanGeometry g = makeScanGeometry(dpi, session.model(), scannerAreaOf(frame));
        const int shortExposure = session.model().exposureShort;
        const SampleBlock shortPass =
            session.scanExposurePass(false, shortExposure, false, "short", g, {}, {}, nullptr);
        const LongExposureChoice choice =
            chooseLongExposure(shortPass, longExposureLimits(session.model(), dpi), shortExposure);
        const int longExposure =
            clampExposure(longExposureLimits(session.model(), dpi), choice.selected);
        const SampleBlock longPass =
            session.scanExposurePass(true, longExposure, true, "long", g, {}, {}, nullptr);

        const Alignment alignment = registerExposures(
            shortPass, longPass, static_cast<double>(longExposure) / shortExposure);
        const FrameGrid grid{frame, shortPass.width, shortPass.height, dpi};
        const KnownMovement known = knownMovement(*source.scanner(), grid);
        const AlignmentError error = alignmentError(alignment, known, shortPass.width);
        std::printf(
            "[ figures  ] movement x%.0f at %d dpi: known dx %.3f dy %.3f..%.3f; found %s "
            "dx %.3f; error dx %.3f dy %.3f px\n",
            c.scale, dpi, known.dx, known.dyRows.front(), known.dyRows.back(),
            kindName(alignment.kind), summaryShift(alignment).dx, error.dx, error.dy);
        EXPECT_LE(error.dx, c.tolerance);
        EXPECT_LE(error.dy, c.tolerance);
        if (c.scale > 1) {
            // Half a pixel of drift down the frame is not left to a single shift.
            EXPECT_NE(alignment.kind, Alignment::Kind::global);
            continue;
        }

        // The ghost measure used below sees a long pass merged a pixel off: edges in the
        // top of the frame, where the wedge's dense steps meet clear film, go wrong.
        const FilmImage truth =
            truthFor(*source.scanner(), frame,
                     RawScan{shortPass.width, shortPass.height, dpi, shortPass.samples});
        auto mergedWith = [&](const Alignment& a) {
            WarpResult warped = warpLongExposure(longPass, a, kLongExposureSaturation);
            MergeResult merged = mergeExposures(shortPass, warped.block, warped.noiseFactors,
                                                static_cast<double>(longExposure) / shortExposure);
            SampleBlock b = exposureMakeupAndClamp(std::move(merged.block), "me deliverable", true);
            return RawScan{b.width, b.height, dpi, std::move(b.samples)};
        };
        // A whole pixel off: a fractional one would spread the clip marks of the long pass
        // and let the merge fall back to the short pass along the edges.
        const ExposureShift mean = summaryShift(alignment);
        const QualityFigures right = measure(mergedWith(alignment), truth, grid);
        const QualityFigures off =
            measure(mergedWith(Alignment::global(std::round(mean.dx) + 1, std::round(mean.dy) + 1)),
                    truth, grid);
        EXPECT_GT(off.topEdgeError, 3 * right.topEdgeError);
    }
}

// Selections where the long pass clips most of what the short pass shows and the short
// pass is below its noise floor where the long pass still sees the film: full frames, a
// small corner of the resolution target, the dense end of the wedge, the scene. The twin's
// drift is under what the registration resolves on some of them, and the outlines of
// clipped film carry a little of the line binning's bias, so the limit is a third of a
// pixel: what matters here is that none of them is missed by a pixel or more.
TEST(MultiExposureAlignment, RecoversTheMovementWhereTheLongPassClipsMost) {
    struct Case {
        const char* name;
        int dpi;
        std::optional<FrameRect> selection;
        double scale;
    };
    const std::vector<Case> cases = {
        {"full frame 1200 dpi", 1200, std::nullopt, 1},
        {"full frame 2400 dpi", 2400, std::nullopt, 1},
        {"target corner 600 dpi", 600, FrameRect{0.16, 0.36, 0.30, 0.46}, 1},
        {"target corner 600 dpi, moved x4", 600, FrameRect{0.16, 0.36, 0.30, 0.46}, 4},
        {"dense wedge end 1200 dpi", 1200, FrameRect{0.70, 0, 0.97, 0.2}, 1},
        {"dense wedge end 2400 dpi", 2400, FrameRect{0.70, 0, 0.97, 0.2}, 1},
        {"scene 2400 dpi, moved x4", 2400, FrameRect{0.45, 0.3, 0.95, 0.9}, 4},
        // At 7200 dpi clear film saturates the long pass in almost every pixel that sees
        // any of it: the outlines are one-pixel steps that sit on the same pixels in both
        // passes, and a correlation of the two finds no movement across at all.
        {"a third of the frame 7200 dpi", 7200, FrameRect{0.3, 0.02, 0.97, 0.36}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VirtualScannerSource source(movedBy(c.scale));
        FilmScanner scanner(source.open());
        scanner.warmUp();
        Gl128ScanSession session(scanner.asic(), scanner.calibrator());
        std::optional<NormArea> area;
        if (c.selection) {
            area = scannerAreaOf(*c.selection);
        }
        const ScanGeometry g = makeScanGeometry(c.dpi, session.model(), area);
        const int shortExposure = session.model().exposureShort;
        const SampleBlock shortPass =
            session.scanExposurePass(false, shortExposure, false, "short", g, {}, {}, nullptr);
        const LongExposureChoice choice = chooseLongExposure(
            shortPass, longExposureLimits(session.model(), c.dpi), shortExposure);
        const int longExposure =
            clampExposure(longExposureLimits(session.model(), c.dpi), choice.selected);
        const SampleBlock longPass =
            session.scanExposurePass(true, longExposure, true, "long", g, {}, {}, nullptr);
        const Alignment alignment = registerExposures(
            shortPass, longPass, static_cast<double>(longExposure) / shortExposure);
        const FrameGrid grid{c.selection.value_or(FrameRect{0, 0, 1, 1}), shortPass.width,
                             shortPass.height, c.dpi};
        const AlignmentError error =
            alignmentError(alignment, knownMovement(*source.scanner(), grid), shortPass.width);
        std::printf("[ figures  ] %s: %s, error dx %.3f dy %.3f px\n", c.name,
                    kindName(alignment.kind), error.dx, error.dy);
        EXPECT_LE(error.dx, 0.35);
        EXPECT_LE(error.dy, 0.35);
    }
}

// The whole frame at 1200 dpi, the film moved four times the twin's amount: a single pass
// and a multi-exposure job of the same frame, both against the truth.
TEST(MultiExposureQuality, MergedScanAgainstTheTruthAndASinglePass) {
    const int dpi = 1200;
    const FrameRect frame{0, 0, 1, 1};
    const VirtualScannerOptions options = movedBy(4.0);
    std::shared_ptr<VirtualScanner> twin;
    const auto single = runJob(options, dpi, frame, false, nullptr, &twin);
    std::vector<std::string> log;
    const auto merged = runJob(options, dpi, frame, true, &log);
    ASSERT_TRUE(single && merged);
    ASSERT_EQ(merged->width, single->width);
    ASSERT_EQ(merged->height, single->height);
    const FilmImage truth = truthFor(*twin, frame, *single);
    const FrameGrid grid{frame, single->width, single->height, dpi};
    const QualityFigures one = measure(*single, truth, grid);
    const QualityFigures two = measure(*merged, truth, grid);

    auto report = [](const char* name, const QualityFigures& q) {
        std::printf(
            "[ figures  ] %s: rms error bright %.6f, edges top %.6f bottom %.6f, dense "
            "edges top %.6f bottom %.6f, target contrast %.4f, noise in the dense steps",
            name, q.brightError, q.topEdgeError, q.bottomEdgeError, q.topDenseEdge,
            q.bottomDenseEdge, q.targetSlope);
        for (double n : q.denseNoise) {
            std::printf(" %.6f", n);
        }
        std::printf(" (transmittance), brightest row over the median row there");
        for (double r : q.denseRowPeak) {
            std::printf(" %.2f", r);
        }
        std::printf("\n");
    };
    report("single pass", one);
    report("merged     ", two);
    for (const auto& line : log) {
        if (line.find("INFO ME ") == 0) {
            std::printf("[ figures  ] %s\n", line.c_str());
        }
    }

    // Where the short pass carries the picture the merge adds no error.
    EXPECT_LE(two.brightError, 1.05 * one.brightError);
    // No ghosts: edges in the top and the bottom of the frame as good as a single pass.
    EXPECT_LE(two.topEdgeError, 1.1 * one.topEdgeError);
    EXPECT_LE(two.bottomEdgeError, 1.1 * one.bottomEdgeError);
    EXPECT_LE(two.topDenseEdge, 1.15 * one.topDenseEdge);
    EXPECT_LE(two.bottomDenseEdge, 1.15 * one.bottomDenseEdge);
    // Not softer on the resolution target.
    EXPECT_GE(two.targetSlope, 0.98 * one.targetSlope);
    // Clearly less noise in every dense step, and a fraction of it on the whole.
    ASSERT_EQ(two.denseNoise.size(), one.denseNoise.size());
    double sumOne = 0;
    double sumTwo = 0;
    for (std::size_t k = 0; k < one.denseNoise.size(); ++k) {
        EXPECT_LE(two.denseNoise[k], 0.8 * one.denseNoise[k]) << "step " << 14 + k;
        sumOne += one.denseNoise[k];
        sumTwo += two.denseNoise[k];
    }
    EXPECT_LE(sumTwo, 0.5 * sumOne);
    // No row of a dense step stands out (a single pass shows 1.00–1.02).
    for (std::size_t k = 0; k < two.denseRowPeak.size(); ++k) {
        EXPECT_LE(two.denseRowPeak[k], 1.1) << "step " << 14 + k;
    }
}

// The three numbers of a log line's "[a, b, c]" after `key`.
std::vector<double> bracketNumbers(const std::string& line, const std::string& key) {
    std::vector<double> out;
    std::size_t at = line.find(key);
    if (at == std::string::npos) {
        return out;
    }
    at += key.size();
    const std::size_t end = line.find(']', at);
    while (at < end) {
        std::size_t used = 0;
        out.push_back(std::stod(line.substr(at, end - at), &used));
        at = line.find_first_not_of(", ", at + used);
    }
    return out;
}

// The merge must learn how the long pass's levels relate to the short pass's from film
// both passes see well. Clear film saturates the long pass; where the assembly averaged a
// saturated raw sample with others the level is only a lower bound, and taken at face
// value it pulls the learnt ratio far below the ratio of the exposures (3.6–4.2 against
// 6.07 here). The twin's lamp and sensor are linear, so the two must agree.
TEST(MultiExposureQuality, MergeLearnsTheRatioOfTheExposures) {
    for (int dpi : {1200, 2400}) {
        SCOPED_TRACE(dpi);
        std::vector<std::string> log;
        const auto merged = runJob(VirtualScannerOptions{}, dpi, FrameRect{0, 0, 1, 1}, true, &log);
        ASSERT_TRUE(merged);
        std::vector<double> ratios;
        double exposureRatio = 0;
        for (const auto& line : log) {
            if (line.find("INFO ME merge ratio=") == 0) {
                ratios = bracketNumbers(line, "ratio=[");
            }
            const std::size_t selected = line.find(" selected=");
            if (line.find("INFO ME long exposure: short=") == 0 && selected != std::string::npos) {
                exposureRatio = std::stod(line.substr(selected + 10)) /
                                std::stod(line.substr(line.find("short=") + 6));
            }
        }
        ASSERT_EQ(ratios.size(), 3u);
        ASSERT_GT(exposureRatio, 1.0);
        std::printf("[ figures  ] %d dpi: exposure ratio %.4f, learnt %.4f %.4f %.4f\n", dpi,
                    exposureRatio, ratios[0], ratios[1], ratios[2]);
        for (double r : ratios) {
            EXPECT_NEAR(r / exposureRatio, 1.0, 0.02);
        }
    }
}

}  // namespace
}  // namespace lumivex::testing
