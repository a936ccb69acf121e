// Measuring a two-exposure scan on the virtual scanner against what the twin was told to
// do: the film's known movement between the passes, its ground truth, and a single pass.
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
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pipeline/exposure/warp.h"
#include "support/log_capture.h"
#include "truth_comparison.h"
#include "virtual/virtual_film.h"
#include "virtual/virtual_scanner_source.h"
#include "virtual_job.h"

namespace lumivex::testing {

// Where a scan of `selection` shows the film, measured against the truth, and the truth
// rendered there.
inline FilmImage truthFor(const VirtualScanner& twin, const FrameRect& selection,
                          const RawScan& scan) {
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
inline double truthGradient(const FilmImage& truth, int x, int y) {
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
inline double rmsError(const RawScan& scan, const FilmImage& truth,
                       const std::array<ChannelFit, 3>& fits, Use use) {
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
    // Large enough for a figure: 8 pixels each way.
    bool usable() const { return x2 - x1 >= 8 && y2 - y1 >= 8; }
};

inline PixelBox boxOf(const FrameGrid& grid, double fx1, double fy1, double fx2, double fy2,
                      int inset) {
    return {std::max(grid.column(fx1) + inset, 0), std::max(grid.row(fy1) + inset, 0),
            std::min(grid.column(fx2) - inset, grid.width),
            std::min(grid.row(fy2) - inset, grid.height)};
}

// Mean over the channels of the standard deviation inside `box`, ÷ a.
inline double noiseIn(const RawScan& scan, const std::array<ChannelFit, 3>& fits,
                      const PixelBox& box) {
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
    double brightError = 0;       // flat film clearer than density 0.7
    double topEdgeError = 0;      // edges (a step of 0.05 to a neighbour), top fifth of the rows
    double bottomEdgeError = 0;   // the same, bottom fifth
    double topDenseEdge = 0;      // edges with a side denser than 1.0, top half
    double bottomDenseEdge = 0;   // the same, bottom half
    double targetSlope = 0;       // slope against the truth on the target ÷ the frame's slope (NaN
                                  // when the selection shows none of the groups measured)
    std::vector<int> denseSteps;  // the wedge steps from 14 to 20 the selection shows
    std::vector<double> denseNoise;  // standard deviation in each of them
    // The brightest row of each of those steps over its median row: a row where the long
    // pass is taken at a wrong level (next to clear film it clipped on) stands out.
    std::vector<double> denseRowPeak;
};

// Brightest row mean ÷ median row mean inside `box`, in transmittance.
inline double rowPeakIn(const RawScan& scan, const std::array<ChannelFit, 3>& fits,
                        const PixelBox& box) {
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

inline QualityFigures measure(const RawScan& scan, const FilmImage& truth, const FrameGrid& grid) {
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
    // Only groups the selection shows well enough count.
    std::erase_if(groups, [](const PixelBox& b) { return !b.usable(); });
    if (groups.empty()) {
        q.targetSlope = std::nan("");
    } else {
        const auto targetFits = fitToTruth(scan, truth, [&](int x, int y) {
            return std::any_of(groups.begin(), groups.end(),
                               [&](const PixelBox& b) { return b.contains(x, y); });
        });
        for (std::size_t c = 0; c < 3; ++c) {
            q.targetSlope += targetFits[c].a / fits[c].a / 3;
        }
    }
    const FrameRect wedge = VirtualFilm::wedgeArea();
    const double stepWidth = (wedge.x2 - wedge.x1) / VirtualFilm::kWedgeSteps;
    for (int k = 14; k < VirtualFilm::kWedgeSteps; ++k) {
        const double x1 = wedge.x1 + stepWidth * k;
        const PixelBox step = boxOf(grid, x1, wedge.y1, x1 + stepWidth, wedge.y2, 4);
        if (!step.usable()) {
            continue;
        }
        q.denseSteps.push_back(k);
        q.denseNoise.push_back(noiseIn(scan, fits, step));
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

inline KnownMovement knownMovement(const VirtualScanner& twin, const FrameGrid& grid) {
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

inline AlignmentError alignmentError(const Alignment& a, const KnownMovement& m, int width) {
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

inline VirtualScannerOptions movedBy(double scale) {
    VirtualScannerOptions options;
    options.misalignment.dxPixels *= scale;
    options.misalignment.dyPixels *= scale;
    options.misalignment.driftPixels *= scale;
    return options;
}

inline const char* kindName(Alignment::Kind kind) {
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

inline std::optional<RawScan> runJob(const VirtualScannerOptions& options, int dpi,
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

}  // namespace lumivex::testing
