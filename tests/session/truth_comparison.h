// Comparison of a finished scan with the virtual film's ground truth.
//
// The scan is split into six subsets: each colour channel, and within it the even and the
// odd output columns (the sensor's staggered photosite rows end up in alternate columns).
// For each subset the offset of the film it shows is measured against the truth: first
// over whole pixels, then to a tenth of a pixel by rendering the truth at fractional
// offsets (the film is analytic, so a shifted rendering is exact, not interpolated). The
// measure is the Pearson correlation, which is indifferent to gain and offset, so the
// make-up, black level and flat-field scaling do not matter — only whether every sample
// shows the right piece of film.
//
// What the figures catch:
// - a colour row taken from the wrong line, or staggered photosites left where the sensor
//   saw them, move that subset's offset a line or more away from the others;
// - unmirrored rows, or content from elsewhere, drop the correlation;
// - a window in the wrong place moves the common offset away from zero.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/sample_block.h"
#include "virtual/virtual_film.h"
#include "virtual/virtual_scanner.h"

namespace lumivex::testing {

struct SubsetFit {
    int channel = 0;
    int parity = 0;          // output columns x with x % 2 == parity
    double dx = 0;           // film offset in output pixels (+: the scan shows film further right)
    double dy = 0;           // (+: further down)
    double correlation = 0;  // at (dx, dy)
};

struct TruthMatch {
    std::vector<SubsetFit> subsets;  // 3 channels x 2 parities
    double minCorrelation = 0;
    double spreadX = 0;  // largest difference of dx between two subsets
    double spreadY = 0;  // the same for dy, after the expected colour residuals
    double meanDx = 0;
    double meanDy = 0;

    std::string describe() const {
        std::string text = "minCorrelation=" + std::to_string(minCorrelation) + " spread=(" +
                           std::to_string(spreadX) + ", " + std::to_string(spreadY) +
                           ") mean offset=(" + std::to_string(meanDx) + ", " +
                           std::to_string(meanDy) + ")";
        for (const auto& s : subsets) {
            text += "\n  channel " + std::to_string(s.channel) + " parity " +
                    std::to_string(s.parity) + ": dx=" + std::to_string(s.dx) +
                    " dy=" + std::to_string(s.dy) + " r=" + std::to_string(s.correlation);
        }
        return text;
    }
};

// The limits a correct scan keeps (the accuracy test gives the reasoning).
struct TruthTolerance {
    double minCorrelation = 0.97;
    double maxSpread = 0.25;  // output pixels between any two subsets
    double maxOffset = 1.0;   // output pixels between the scan and the selection
};

inline bool matches(const TruthMatch& m, const TruthTolerance& t = {}) {
    return m.minCorrelation >= t.minCorrelation && m.spreadX <= t.maxSpread &&
           m.spreadY <= t.maxSpread && std::fabs(m.meanDx) <= t.maxOffset &&
           std::fabs(m.meanDy) <= t.maxOffset;
}

// Renders the truth for a scan of `selection` (frame units, as the user sees the film) that
// came back width x height pixels at `dpi`, moved by (dx, dy) output pixels and grown by
// `margin` pixels on every side. The scan's right edge is the selection's right edge — the
// scanner starts its window there and the mirroring puts it on the right — and its top is
// the selection's top.
class TruthRenderer {
  public:
    TruthRenderer(const VirtualScanner& scanner, const FrameRect& selection, int width, int height,
                  int dpi)
        : scanner_(scanner), selection_(selection), width_(width), height_(height), dpi_(dpi) {}

    FilmImage render(double dx, double dy, int margin) const {
        const double px = 1.0 / (dpi_ * VirtualFilm::frameWidthInches());
        const double py = 1.0 / (dpi_ * VirtualFilm::frameHeightInches());
        FrameRect rect;
        rect.x1 = selection_.x2 - (width_ - dx + margin) * px;
        rect.y1 = selection_.y1 + (dy - margin) * py;
        // Half a pixel more so that rounding never drops the last one.
        rect.x2 = rect.x1 + (width_ + 2 * margin + 0.5) * px;
        rect.y2 = rect.y1 + (height_ + 2 * margin + 0.5) * py;
        return scanner_.renderGroundTruth(rect, dpi_);
    }

  private:
    const VirtualScanner& scanner_;
    FrameRect selection_;
    int width_;
    int height_;
    int dpi_;
};

namespace detail {

struct CorrelationSums {
    double n = 0, s = 0, t = 0, ss = 0, tt = 0, st = 0;
    void add(double sv, double tv) {
        n += 1;
        s += sv;
        t += tv;
        ss += sv * sv;
        tt += tv * tv;
        st += sv * tv;
    }
    double correlation() const {
        if (n < 2) {
            return -1;
        }
        const double cov = st - s * t / n;
        const double vs = ss - s * s / n;
        const double vt = tt - t * t / n;
        return vs > 0 && vt > 0 ? cov / std::sqrt(vs * vt) : -1;
    }
};

// Correlation of every subset with `truth` read from (ox, oy) on.
inline std::array<double, 6> subsetCorrelations(const RawScan& scan, const FilmImage& truth, int ox,
                                                int oy, int border) {
    std::array<CorrelationSums, 6> sums{};
    for (int y = border; y < scan.height - border; ++y) {
        for (int x = border; x < scan.width - border; ++x) {
            const std::size_t i = (static_cast<std::size_t>(y) * scan.width + x) * 3;
            const double t = truth.at(x + ox, y + oy);
            for (int c = 0; c < 3; ++c) {
                sums[static_cast<std::size_t>(c * 2 + x % 2)].add(scan.rgb[i + c], t);
            }
        }
    }
    std::array<double, 6> r{};
    for (std::size_t k = 0; k < 6; ++k) {
        r[k] = sums[k].correlation();
    }
    return r;
}

// The peak of a parabola through three equally spaced samples, relative to the middle one,
// in units of the spacing.
inline double vertex(double left, double mid, double right) {
    const double denom = left - 2 * mid + right;
    return denom < 0 ? std::clamp(0.5 * (left - right) / denom, -0.5, 0.5) : 0.0;
}

}  // namespace detail

// `expectedDy` is each channel's vertical offset that the integer colour-line alignment
// cannot avoid (output pixels); it is taken off before the spread is measured.
inline TruthMatch compareWithTruth(const RawScan& scan, const TruthRenderer& truth,
                                   std::array<double, 3> expectedDy = {}, int border = 2) {
    constexpr int kMargin = 3;
    constexpr int kSpan = 2 * kMargin + 1;
    constexpr int kSteps = 6;  // tenths of a pixel on each side of the whole-pixel best

    // Whole pixels: one rendering with a margin, read at every offset; the offset that
    // suits all subsets together is the start of the refinement.
    const FilmImage wide = truth.render(0, 0, kMargin);
    int bestX = 0, bestY = 0;
    double bestSum = -1e9;
    for (int oy = 0; oy < kSpan; ++oy) {
        for (int ox = 0; ox < kSpan; ++ox) {
            auto r = detail::subsetCorrelations(scan, wide, ox, oy, border);
            double sum = 0;
            for (double v : r) {
                sum += v;
            }
            if (sum > bestSum) {
                bestSum = sum;
                bestX = ox - kMargin;
                bestY = oy - kMargin;
            }
        }
    }

    // Tenths of a pixel, along x and then along y, for each subset.
    auto refine = [&](bool alongX) {
        std::array<std::array<double, 2 * kSteps + 1>, 6> r{};
        for (int k = -kSteps; k <= kSteps; ++k) {
            const double d = static_cast<double>(k) / kSteps;
            const FilmImage img =
                alongX ? truth.render(bestX + d, bestY, 0) : truth.render(bestX, bestY + d, 0);
            auto c = detail::subsetCorrelations(scan, img, 0, 0, border);
            for (std::size_t s = 0; s < 6; ++s) {
                r[s][static_cast<std::size_t>(k + kSteps)] = c[s];
            }
        }
        std::array<double, 6> offsets{};
        for (std::size_t s = 0; s < 6; ++s) {
            const auto& v = r[s];
            auto best = static_cast<int>(std::max_element(v.begin(), v.end()) - v.begin());
            double at = best;
            if (best > 0 && best < 2 * kSteps) {
                at += detail::vertex(v[static_cast<std::size_t>(best - 1)],
                                     v[static_cast<std::size_t>(best)],
                                     v[static_cast<std::size_t>(best + 1)]);
            }
            offsets[s] = (alongX ? bestX : bestY) + (at - kSteps) / kSteps;
        }
        return offsets;
    };
    const auto dxs = refine(true);
    const auto dys = refine(false);

    TruthMatch result;
    result.minCorrelation = 2;
    double minX = 1e9, maxX = -1e9, minY = 1e9, maxY = -1e9;
    for (std::size_t s = 0; s < 6; ++s) {
        SubsetFit fit;
        fit.channel = static_cast<int>(s / 2);
        fit.parity = static_cast<int>(s % 2);
        fit.dx = dxs[s];
        fit.dy = dys[s];
        fit.correlation =
            detail::subsetCorrelations(scan, truth.render(fit.dx, fit.dy, 0), 0, 0, border)[s];
        result.subsets.push_back(fit);
        result.minCorrelation = std::min(result.minCorrelation, fit.correlation);
        const double residualY = fit.dy - expectedDy[static_cast<std::size_t>(fit.channel)];
        minX = std::min(minX, fit.dx);
        maxX = std::max(maxX, fit.dx);
        minY = std::min(minY, residualY);
        maxY = std::max(maxY, residualY);
        result.meanDx += fit.dx / 6;
        result.meanDy += fit.dy / 6;
    }
    result.spreadX = maxX - minX;
    result.spreadY = maxY - minY;
    return result;
}

}  // namespace lumivex::testing
