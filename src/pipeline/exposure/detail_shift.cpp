#include "pipeline/exposure/detail_shift.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace lumivex {
namespace {

constexpr std::size_t kMinPixels = 200;

// How far around a pixel both passes must be usable for it to count. The gradient's stencil
// reaches two pixels; one more keeps out the ringing beside an edge whose step itself lies
// in an unusable pixel. Where the sensor's staggered rows are brought together by a
// fractional number of lines, they are resampled with a cubic kernel, which under- and
// overshoots at a sharp edge: next to a clipped step only that lobe is left, its own
// small gradient of the wrong shape, and a fit on such lobes alone was 0.1–0.15 px off.
constexpr int kReach = 3;

// Noise of an image from its second differences along the rows (1.4826 × their median
// absolute value ÷ √6): edges are too few to move the median.
double noiseOf(std::span<const float> image, int width, int height) {
    std::vector<float> d;
    d.reserve(image.size() / 2);
    for (int y = 0; y < height; y += 2) {
        const float* p = image.data() + static_cast<std::size_t>(y) * width;
        for (int x = 1; x + 1 < width; ++x) {
            const float v = p[x - 1] - 2.0f * p[x] + p[x + 1];
            if (std::isfinite(v)) {
                d.push_back(std::fabs(v));
            }
        }
    }
    if (d.empty()) {
        return 0;
    }
    auto middle = d.begin() + static_cast<std::ptrdiff_t>(d.size() / 2);
    std::nth_element(d.begin(), middle, d.end());
    return 1.4826 * *middle / std::sqrt(6.0);
}

// The sum of the 5 × 5 samples around each sample two or more away from the window's border
// into `out` (NaN where any of them is unusable). The buffers are kept per thread: windows
// come one after another, and fresh pages for each would cost more than the sums.
void boxSum5(std::span<const float> image, int width, int height, std::vector<float>& out) {
    const std::size_t count = static_cast<std::size_t>(width) * height;
    thread_local std::vector<float> across;
    across.resize(count);
    out.resize(count);
    for (int y = 0; y < height; ++y) {
        const float* p = image.data() + static_cast<std::size_t>(y) * width;
        float* o = across.data() + static_cast<std::size_t>(y) * width;
        for (int x = 2; x + 2 < width; ++x) {
            o[x] = p[x - 2] + p[x - 1] + p[x] + p[x + 1] + p[x + 2];
        }
    }
    const std::size_t w = static_cast<std::size_t>(width);
    for (int y = 2; y + 2 < height; ++y) {
        const std::size_t row = static_cast<std::size_t>(y) * w;
        for (int x = 2; x + 2 < width; ++x) {
            const std::size_t i = row + x;
            out[i] =
                across[i - 2 * w] + across[i - w] + across[i] + across[i + w] + across[i + 2 * w];
        }
    }
}

// The film at the border between samples p0 and p1, their outer neighbours pm and pp:
// mostly from the side whose own step is smaller; the mean of the two where both are alike.
// `lean` collects how one-sided the borders of a pixel are: near 0.5 where one neighbour's
// step is under a ninth of the other's (an edge within the pixel), near 0 on smooth detail.
inline double border(double pm, double p0, double p1, double pp, double eps, double noise,
                     double& lean) {
    const double left = (p0 - pm) * (p0 - pm);
    const double right = (pp - p1) * (pp - p1);
    const double w0 = (right + eps) / (left + right + 2.0 * eps);
    const double leftStep = std::fabs(p0 - pm);
    const double rightStep = std::fabs(pp - p1);
    lean =
        std::max(lean, std::fabs((rightStep + noise) / (leftStep + rightStep + 2.0 * noise) - 0.5));
    return w0 * p0 + (1.0 - w0) * p1;
}

// Solves the n × n system a·x = b (a symmetric positive definite) and returns x and the
// diagonal of a⁻¹; none when a pivot vanishes.
struct Solution {
    std::array<double, 3> x{};
    std::array<double, 3> inverseDiagonal{};
};

std::optional<Solution> solveSmall(const double (&a)[3][3], const double (&b)[3], int n) {
    double m[3][7] = {};
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            m[i][j] = a[i][j];
        }
        m[i][n + i] = 1;
        m[i][2 * n] = b[i];
    }
    for (int c = 0; c < n; ++c) {
        int pivot = c;
        for (int r = c + 1; r < n; ++r) {
            if (std::fabs(m[r][c]) > std::fabs(m[pivot][c])) {
                pivot = r;
            }
        }
        if (std::fabs(m[pivot][c]) <= 1e-300) {
            return std::nullopt;
        }
        std::swap(m[c], m[pivot]);
        const double p = m[c][c];
        for (int j = 0; j <= 2 * n; ++j) {
            m[c][j] /= p;
        }
        for (int r = 0; r < n; ++r) {
            if (r != c) {
                const double f = m[r][c];
                for (int j = 0; j <= 2 * n; ++j) {
                    m[r][j] -= f * m[c][j];
                }
            }
        }
    }
    Solution s;
    for (int i = 0; i < n; ++i) {
        s.x[static_cast<std::size_t>(i)] = m[i][2 * n];
        s.inverseDiagonal[static_cast<std::size_t>(i)] = m[i][n + i];
    }
    return s;
}

}  // namespace

void DetailShiftFit::add(std::span<const float> shortLuma, std::span<const float> longLuma,
                         int width, int height, double firstRow, double frameHeight) {
    const std::size_t count = static_cast<std::size_t>(width) * height;
    if (width < 8 || height < 8 || shortLuma.size() != count || longLuma.size() != count) {
        return;
    }
    // The gradient is taken from both passes, each weighted by how little noise it has:
    // in dense film the short pass, scaled up to the long one, is the noisier by far.
    const double shortNoise = std::max(noiseOf(shortLuma, width, height), 1e-3);
    const double longNoise = std::max(noiseOf(longLuma, width, height), 1e-3);
    const double ws = 1.0 / (shortNoise * shortNoise);
    const double wl = 1.0 / (longNoise * longNoise);
    std::vector<float> both(count);
    for (std::size_t i = 0; i < count; ++i) {
        both[i] = static_cast<float>((ws * shortLuma[i] + wl * longLuma[i]) / (ws + wl));
    }
    const double variance = 1.0 / (ws + wl);
    const double eps = 4.0 * variance;
    const double noise = 2.0 * std::sqrt(variance);
    // A pixel whose gradient is within the noise adds noise to the gradients and pulls the
    // estimate towards no movement; only clear detail counts.
    const double threshold = 16.0 * variance;
    // The window's offset and scale must not be measured on the detail alone: where its
    // edges all rise the same way (a step wedge, a sky darkening upwards) or their heights
    // grow with the level (equal density steps), the movement changes the detail pixels as
    // an offset or a scale would, and those terms took it up — 0.08 px of a 0.12 px shift
    // across the dense wedge at 2400 dpi. Flat film pins them: its pixels enter with the
    // level terms alone. A pixel is flat when the slope of the 5 × 5 mean around it is
    // within twice that slope's noise (variance ÷ 50: a 25th of the pixel's, halved
    // again by the central difference over two samples), so the movement cannot change it
    // measurably.
    thread_local std::vector<float> boxSums;
    boxSum5(both, width, height, boxSums);
    const double flatLimit = 625.0 * 4.0 * variance / 50.0;  // on sums of 25 samples

    // Sums of the products of u = (shift terms…, 1, level, residual) over the pixels; the
    // window's offset and scale are then eliminated (Schur complement), leaving the
    // normal equations of the shift alone.
    const int k = terms_;
    const int size = k + 3;
    double m[6][6] = {};
    std::size_t n = 0;
    std::size_t flat = 0;
    int firstUsed = height;
    double edgeEnergy = 0;
    double allEnergy = 0;
    int lastUsed = -1;
    for (int y = kReach; y + kReach < height; ++y) {
        const float* a = both.data() + static_cast<std::size_t>(y) * width;
        const float* s = shortLuma.data() + static_cast<std::size_t>(y) * width;
        const float* l = longLuma.data() + static_cast<std::size_t>(y) * width;
        const double v = (firstRow + y + 0.5) / frameHeight - 0.5;
        for (int x = kReach; x + kReach < width; ++x) {
            const float c[5] = {a[x - 2 * width], a[x - width], a[x], a[x + width],
                                a[x + 2 * width]};
            const float r[5] = {a[x - 2], a[x - 1], a[x], a[x + 1], a[x + 2]};
            // NaN marks an unusable sample anywhere in the stencil, or one pixel beyond it.
            if (!std::isfinite(c[0] + c[1] + c[2] + c[3] + c[4] + r[0] + r[1] + r[3] + r[4] +
                               a[x - kReach * width] + a[x + kReach * width] + a[x - kReach] +
                               a[x + kReach])) {
                continue;
            }
            double lean = 0;
            const double gx = border(r[1], r[2], r[3], r[4], eps, noise, lean) -
                              border(r[0], r[1], r[2], r[3], eps, noise, lean);
            const double gy = border(c[1], c[2], c[3], c[4], eps, noise, lean) -
                              border(c[0], c[1], c[2], c[3], eps, noise, lean);
            const bool detail = gx * gx + gy * gy >= threshold;
            if (!detail) {
                const float* b = boxSums.data() + static_cast<std::size_t>(y) * width + x;
                const double sx = 0.5 * (b[1] - b[-1]);
                const double sy = 0.5 * (b[width] - b[-width]);
                if (!(sx * sx + sy * sy < flatLimit)) {
                    continue;
                }
            }
            double u[6] = {gx, gy, gy * v, 0, 0, 0};
            u[k] = 1.0;
            u[k + 1] = a[x] * 1e-3;
            u[k + 2] = static_cast<double>(l[x]) - s[x];
            // Flat film adds to the level terms' sums alone.
            const int firstTerm = detail ? 0 : k;
            for (int p = firstTerm; p < size; ++p) {
                for (int q = p; q < size; ++q) {
                    m[p][q] += u[p] * u[q];
                }
            }
            if (!detail) {
                ++flat;
                continue;
            }
            ++n;
            const double energy = gx * gx + gy * gy;
            edgeEnergy += lean > 0.4 ? energy : 0.0;
            allEnergy += energy;
            firstUsed = std::min(firstUsed, y);
            lastUsed = std::max(lastUsed, y);
        }
    }
    if (n < 8) {
        return;
    }
    for (int p = 0; p < size; ++p) {
        for (int q = 0; q < p; ++q) {
            m[p][q] = m[q][p];
        }
    }
    // Nuisance block (offset, scale) and its inverse.
    const double n00 = m[k][k], n01 = m[k][k + 1], n11 = m[k + 1][k + 1];
    const double det = n00 * n11 - n01 * n01;
    if (!(std::fabs(det) > 1e-12 * std::max(n00 * n11, 1e-300))) {
        return;
    }
    const double i00 = n11 / det, i01 = -n01 / det, i11 = n00 / det;
    auto reduced = [&](int p, int q) {
        const double ap = m[p][k], bp = m[p][k + 1];
        const double aq = m[q][k], bq = m[q][k + 1];
        return m[p][q] - (ap * (i00 * aq + i01 * bq) + bp * (i01 * aq + i11 * bq));
    };
    const int residualIndex = k + 2;
    for (int p = 0; p < k; ++p) {
        right_[p] += reduced(p, residualIndex);
        for (int q = 0; q < k; ++q) {
            normal_[p][q] += reduced(p, q);
        }
    }
    residualSquares_ += reduced(residualIndex, residualIndex);
    pixels_ += n;
    flatPixels_ += flat;
    windows_ += 2;
    edgeEnergy_ += edgeEnergy;
    allEnergy_ += allEnergy;
    firstRow_ = std::min(firstRow_, firstRow + firstUsed);
    lastRow_ = std::max(lastRow_, firstRow + lastUsed);
}

void DetailShiftFit::merge(const DetailShiftFit& other) {
    for (int p = 0; p < 3; ++p) {
        right_[p] += other.right_[p];
        for (int q = 0; q < 3; ++q) {
            normal_[p][q] += other.normal_[p][q];
        }
    }
    residualSquares_ += other.residualSquares_;
    pixels_ += other.pixels_;
    flatPixels_ += other.flatPixels_;
    windows_ += other.windows_;
    edgeEnergy_ += other.edgeEnergy_;
    allEnergy_ += other.allEnergy_;
    firstRow_ = std::min(firstRow_, other.firstRow_);
    lastRow_ = std::max(lastRow_, other.lastRow_);
}

std::optional<DetailShift> DetailShiftFit::solve() const {
    if (pixels_ < kMinPixels) {
        return std::nullopt;
    }
    const auto solution = solveSmall(normal_, right_, terms_);
    if (!solution) {
        return std::nullopt;
    }
    const auto& x = solution->x;
    double rss = residualSquares_;
    for (int p = 0; p < terms_; ++p) {
        rss -= 2.0 * x[static_cast<std::size_t>(p)] * right_[p];
        for (int q = 0; q < terms_; ++q) {
            rss += x[static_cast<std::size_t>(p)] * normal_[p][q] * x[static_cast<std::size_t>(q)];
        }
    }
    const double dof = static_cast<double>(pixels_ + flatPixels_) - static_cast<double>(terms_) -
                       static_cast<double>(windows_);
    const double sigma2 = std::max(rss, 0.0) / std::max(dof, 1.0);
    DetailShift shift;
    shift.dx = x[0];
    shift.dy = x[1];
    shift.dxError = std::sqrt(sigma2 * std::max(solution->inverseDiagonal[0], 0.0));
    shift.dyError = std::sqrt(sigma2 * std::max(solution->inverseDiagonal[1], 0.0));
    if (terms_ == 3) {
        shift.dySlope = x[2];
        shift.slopeError = std::sqrt(sigma2 * std::max(solution->inverseDiagonal[2], 0.0));
    }
    shift.pixels = pixels_;
    shift.edgeShare = allEnergy_ > 0 ? edgeEnergy_ / allEnergy_ : 0.0;
    shift.firstRow = firstRow_;
    shift.lastRow = lastRow_;
    return shift;
}

}  // namespace lumivex
