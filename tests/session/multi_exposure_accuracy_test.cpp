// The two-pass scan end to end on the virtual scanner, whose film moves slightly between
// image passes: the registration against the movement the twin was told to make, and the
// merged scan against the film's ground truth and against a single pass of the same frame.
//
// Every figure is measured in the film's transmittance: each channel of a scan is fitted to
// the truth as a·T + b over the whole frame (the make-up, black level and exposure scale
// the scan freely), and errors and noise are divided by a. What is compared:
// - bright areas (flat, clear film): the merge must not add error where the short pass
//   carries it, so the merged error stays within the single pass's;
// - edges in the top and in the bottom of the frame, all of them and those with a dense
//   side (where the long pass carries the merge): a long pass merged in the wrong place
//   leaves a displaced copy of every edge (a ghost); the row drift makes the top and the
//   bottom disagree in opposite directions, so both ends are checked;
// - the resolution target: the slope of the scan against the truth over the fine bar
//   groups, relative to the frame's slope, falls when the warp softens the picture;
// - the dense steps of the step wedge: the standard deviation inside each step, where the
//   long exposure lifts the film out of the read noise.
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

// Where a scan of `selection` shows the film, measured against the truth, and the truth
// rendered there.
FilmImage truthFor(const VirtualScanner& twin, const FrameRect& selection, const RawScan& scan) {
    const TruthRenderer renderer(twin, selection, scan.width, scan.height, scan.dpi);
    const TruthMatch m = compareWithTruth(scan, renderer);
    return renderer.render(m.meanDx, m.meanDy, 0);
}

// scan = a·T + b per channel, fitted over the pixels `use` selects (clipped samples left
// out).
struct ChannelFit {
    double a = 1;
    double b = 0;
};

template <class Use>
std::array<ChannelFit, 3> fitToTruth(const RawScan& scan, const FilmImage& truth, Use use) {
    std::array<ChannelFit, 3> fits{};
    for (int c = 0; c < 3; ++c) {
        double n = 0, st = 0, ss = 0, tt = 0, ts = 0;
        for (int y = 0; y < scan.height; ++y) {
            for (int x = 0; x < scan.width; ++x) {
                const double v = scan.rgb[(static_cast<std::size_t>(y) * scan.width + x) * 3 + c];
                if (!use(x, y) || v >= 65000) {
                    continue;
                }
                const double t = truth.at(x, y);
                n += 1;
                st += t;
                ss += v;
                tt += t * t;
                ts += t * v;
            }
        }
        const double a = (ts - st * ss / n) / (tt - st * st / n);
        fits[static_cast<std::size_t>(c)] = {a, (ss - a * st) / n};
    }
    return fits;
}

// The truth's largest step to a neighbour within one pixel: 0 on flat film.
double truthGradient(const FilmImage& truth, int x, int y) {
    const double t = truth.at(x, y);
    double g = 0;
    for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
            const int nx = std::clamp(x + dx, 0, truth.width - 1);
            const int ny = std::clamp(y + dy, 0, truth.height - 1);
            g = std::max(g, std::fabs(truth.at(nx, ny) - t));
        }
    }
    return g;
}

// Root mean square of (scan − fit) ÷ a, in transmittance, over the pixels `use` selects.
template <class Use>
double rmsError(const RawScan& scan, const FilmImage& truth, const std::array<ChannelFit, 3>& fits,
                Use use) {
    double sum = 0;
    double n = 0;
    for (int y = 0; y < scan.height; ++y) {
        for (int x = 0; x < scan.width; ++x) {
            if (!use(x, y)) {
                continue;
            }
            for (std::size_t c = 0; c < 3; ++c) {
                const double v = scan.rgb[(static_cast<std::size_t>(y) * scan.width + x) * 3 + c];
                const double e = (v - (fits[c].a * truth.at(x, y) + fits[c].b)) / fits[c].a;
                sum += e * e;
                n += 1;
            }
        }
    }
    return n > 0 ? std::sqrt(sum / n) : 0.0;
}

// Frame coordinates of a scan of `selection`: its right edge is the selection's right
// edge and its top the selection's top (see TruthRenderer).
struct FrameGrid {
    FrameRect selection;
    int width = 0;
    int height = 0;
    int dpi = 0;

    double pixelX() const { return 1.0 / (dpi * VirtualFilm::frameWidthInches()); }
    double pixelY() const { return 1.0 / (dpi * VirtualFilm::frameHeightInches()); }
    int column(double fx) const {
        return static_cast<int>(std::lround(width - (selection.x2 - fx) / pixelX()));
    }
    int row(double fy) const {
        return static_cast<int>(std::lround((fy - selection.y1) / pixelY()));
    }
};

struct PixelBox {
    int x1 = 0, y1 = 0, x2 = 0, y2 = 0;  // half open
    bool contains(int x, int y) const { return x >= x1 && x < x2 && y >= y1 && y < y2; }
};

PixelBox boxOf(const FrameGrid& grid, double fx1, double fy1, double fx2, double fy2, int inset) {
    return {std::max(grid.column(fx1) + inset, 0), std::max(grid.row(fy1) + inset, 0),
            std::min(grid.column(fx2) - inset, grid.width),
            std::min(grid.row(fy2) - inset, grid.height)};
}

// Mean over the channels of the standard deviation inside `box`, ÷ a.
double noiseIn(const RawScan& scan, const std::array<ChannelFit, 3>& fits, const PixelBox& box) {
    double total = 0;
    for (std::size_t c = 0; c < 3; ++c) {
        double n = 0, s = 0, ss = 0;
        for (int y = box.y1; y < box.y2; ++y) {
            for (int x = box.x1; x < box.x2; ++x) {
                const double v = scan.rgb[(static_cast<std::size_t>(y) * scan.width + x) * 3 + c];
                n += 1;
                s += v;
                ss += v * v;
            }
        }
        total += std::sqrt(std::max(ss / n - (s / n) * (s / n), 0.0)) / fits[c].a;
    }
    return total / 3;
}

// Errors are root mean squares in transmittance.
struct QualityFigures {
    double brightError = 0;          // flat film clearer than density 0.7
    double topEdgeError = 0;         // edges (a step of 0.05 to a neighbour), top fifth of the rows
    double bottomEdgeError = 0;      // the same, bottom fifth
    double topDenseEdge = 0;         // edges with a side denser than 1.0, top half
    double bottomDenseEdge = 0;      // the same, bottom half
    double targetSlope = 0;          // slope against the truth on the target ÷ the frame's slope
    std::vector<double> denseNoise;  // standard deviation in wedge steps 14 to 20
    // The brightest row of each of those steps over its median row: a row where the long
    // pass is taken at a wrong level (next to clear film it clipped on) stands out.
    std::vector<double> denseRowPeak;
};

// Brightest row mean ÷ median row mean inside `box`, in transmittance.
double rowPeakIn(const RawScan& scan, const std::array<ChannelFit, 3>& fits, const PixelBox& box) {
    std::vector<double> rows;
    for (int y = box.y1; y < box.y2; ++y) {
        double sum = 0;
        for (int x = box.x1; x < box.x2; ++x) {
            for (std::size_t c = 0; c < 3; ++c) {
                const double v = scan.rgb[(static_cast<std::size_t>(y) * scan.width + x) * 3 + c];
                sum += (v - fits[c].b) / fits[c].a;
            }
        }
        rows.push_back(sum / (3.0 * (box.x2 - box.x1)));
    }
    std::vector<double> sorted = rows;
    std::sort(sorted.begin(), sorted.end());
    const double middle = sorted[sorted.size() / 2];
    return middle > 0 ? sorted.back() / middle : 0.0;
}

QualityFigures measure(const RawScan& scan, const FilmImage& truth, const FrameGrid& grid) {
    constexpr int kBorder = 6;
    auto inside = [&](int x, int y) {
        return x >= kBorder && y >= kBorder && x < scan.width - kBorder &&
               y < scan.height - kBorder;
    };
    const auto fits = fitToTruth(scan, truth, inside);
    QualityFigures q;
    q.brightError = rmsError(scan, truth, fits, [&](int x, int y) {
        return inside(x, y) && truth.at(x, y) > 0.2 && truthGradient(truth, x, y) < 0.002;
    });
    const int fifth = scan.height / 5;
    auto edge = [&](int x, int y) { return inside(x, y) && truthGradient(truth, x, y) > 0.05; };
    q.topEdgeError =
        rmsError(scan, truth, fits, [&](int x, int y) { return y < fifth && edge(x, y); });
    q.bottomEdgeError = rmsError(
        scan, truth, fits, [&](int x, int y) { return y >= scan.height - fifth && edge(x, y); });
    // Where a side of the edge is dense enough for the long pass to carry it, and the two
    // sides differ by a quarter at least: a displaced long pass shows up here first.
    auto denseEdge = [&](int x, int y) {
        if (!inside(x, y)) {
            return false;
        }
        double lo = 1;
        double hi = 0;
        for (int dy = -1; dy <= 1; ++dy) {
            for (int dx = -1; dx <= 1; ++dx) {
                const double t = truth.at(x + dx, y + dy);
                lo = std::min(lo, t);
                hi = std::max(hi, t);
            }
        }
        return lo < 0.1 && hi > lo * 1.25;
    };
    q.topDenseEdge = rmsError(scan, truth, fits,
                              [&](int x, int y) { return y < scan.height / 2 && denseEdge(x, y); });
    q.bottomDenseEdge = rmsError(
        scan, truth, fits, [&](int x, int y) { return y >= scan.height / 2 && denseEdge(x, y); });
    // The 5, 10 and 20 line pairs per mm groups, bars across and along.
    const FrameRect target = VirtualFilm::targetArea();
    const double pitch = (target.y2 - target.y1) / VirtualFilm::kTargetFrequencies.size();
    std::vector<PixelBox> groups;
    for (int g = 1; g <= 3; ++g) {
        const double top = target.y1 + pitch * g;
        groups.push_back(boxOf(grid, target.x1, top, 0.20, top + pitch * 0.9, 2));
        groups.push_back(boxOf(grid, 0.22, top, target.x2, top + pitch * 0.9, 2));
    }
    const auto targetFits = fitToTruth(scan, truth, [&](int x, int y) {
        return std::any_of(groups.begin(), groups.end(),
                           [&](const PixelBox& b) { return b.contains(x, y); });
    });
    for (std::size_t c = 0; c < 3; ++c) {
        q.targetSlope += targetFits[c].a / fits[c].a / 3;
    }
    const FrameRect wedge = VirtualFilm::wedgeArea();
    const double stepWidth = (wedge.x2 - wedge.x1) / VirtualFilm::kWedgeSteps;
    for (int k = 14; k < VirtualFilm::kWedgeSteps; ++k) {
        const double x1 = wedge.x1 + stepWidth * k;
        q.denseNoise.push_back(
            noiseIn(scan, fits, boxOf(grid, x1, wedge.y1, x1 + stepWidth, wedge.y2, 4)));
        // Up to the rows next to the clear film above and below the wedge.
        q.denseRowPeak.push_back(
            rowPeakIn(scan, fits, boxOf(grid, x1, wedge.y1, x1 + stepWidth, wedge.y2, 1)));
    }
    return q;
}

// What the twin was told to do to the film in the second pass, as the alignment that
// undoes it on a scan of `grid`: the long pass sampled at (x − dx, y − dyRows[y]) shows
// what the short pass shows at (x, y).
struct KnownMovement {
    double dx = 0;
    std::vector<double> dyRows;
};

KnownMovement knownMovement(const VirtualScanner& twin, const FrameGrid& grid) {
    // The second pass sees at frame (x, y) the film point (x − shiftX, y·(1 − scaleY) − shiftY).
    const FilmPlacement p = twin.placementOfPass(1);
    KnownMovement m;
    m.dx = -p.shiftX * VirtualFilm::frameWidthInches() * grid.dpi;
    for (int y = 0; y < grid.height; ++y) {
        const double frameY = grid.selection.y1 + (y + 0.5) * grid.pixelY();
        m.dyRows.push_back(-(p.shiftY + p.scaleY * frameY) / (1 - p.scaleY) *
                           VirtualFilm::frameHeightInches() * grid.dpi);
    }
    return m;
}

// The largest difference between an alignment and the known movement: dx (the field's
// surface included, over a grid of the frame) and dy over every row.
struct AlignmentError {
    double dx = 0;
    double dy = 0;
};

AlignmentError alignmentError(const Alignment& a, const KnownMovement& m, int width) {
    AlignmentError e;
    const int height = static_cast<int>(m.dyRows.size());
    for (int y = 0; y < height; ++y) {
        const double dy = a.kind == Alignment::Kind::global ? a.dy : a.dyRows[y];
        e.dy = std::max(e.dy, std::fabs(dy - m.dyRows[y]));
    }
    for (int gy = 0; gy <= 8; ++gy) {
        for (int gx = 0; gx <= 8; ++gx) {
            double dx = a.dx;
            if (a.kind == Alignment::Kind::field) {
                dx += a.surface.at(ShiftSurface::normalised(gx * (width - 1) / 8.0, width),
                                   ShiftSurface::normalised(gy * (height - 1) / 8.0, height));
            }
            e.dx = std::max(e.dx, std::fabs(dx - m.dx));
        }
    }
    return e;
}

VirtualScannerOptions movedBy(double scale) {
    VirtualScannerOptions options;
    options.misalignment.dxPixels *= scale;
    options.misalignment.dyPixels *= scale;
    options.misalignment.driftPixels *= scale;
    return options;
}

const char* kindName(Alignment::Kind kind) {
    switch (kind) {
        case Alignment::Kind::global:
            return "global";
        case Alignment::Kind::rowDrift:
            return "row drift";
        case Alignment::Kind::field:
            return "field";
    }
    return "?";
}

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
        const ExposureShift mean = summaryShift(alignment);
        const QualityFigures right = measure(mergedWith(alignment), truth, grid);
        const QualityFigures off =
            measure(mergedWith(Alignment::global(mean.dx + 1, mean.dy + 1)), truth, grid);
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

std::optional<RawScan> runJob(const VirtualScannerOptions& options, int dpi,
                              const FrameRect& selection, bool multiExposure,
                              std::vector<std::string>* log = nullptr,
                              std::shared_ptr<VirtualScanner>* twin = nullptr) {
    VirtualScannerSource source(options);
    if (twin) {
        *twin = source.scanner();
    }
    LogCapture capture;
    auto job = makeTestJob();
    EventRecorder events;
    auto scan = job->run(source, dpi, scannerAreaOf(selection), multiExposure, events.handler());
    if (log) {
        *log = capture.lines();
    }
    return scan;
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
