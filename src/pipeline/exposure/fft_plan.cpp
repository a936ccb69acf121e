#include "pipeline/exposure/fft_plan.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <numbers>
#include <string>

#include "base/scanner_error.h"

namespace lumivex {
namespace {

// Scratch of one transform: the output of the recursion and the p values gathered for one
// butterfly.
struct Workspace {
    std::vector<double> outRe;
    std::vector<double> outIm;
    std::vector<double> xRe;
    std::vector<double> xIm;

    void reserve(const FFTPlan& plan) {
        const auto n = static_cast<std::size_t>(plan.n());
        outRe.resize(n);
        outIm.resize(n);
        int largest = 1;
        for (int f : plan.factors()) {
            largest = std::max(largest, f);
        }
        xRe.resize(static_cast<std::size_t>(largest));
        xIm.resize(static_cast<std::size_t>(largest));
    }
};

// The combining stage of one recursion level: p blocks of length m in out[], each turned
// by the twiddles W^(j·i·step) before its butterfly. The small radices have their p-point
// DFT written out; any other radix sums directly.
struct Stage {
    double* re;
    double* im;
    std::size_t m;
    uint64_t step;
    const double* cosT;
    const double* sinT;
    double sign;  // +1 forward, −1 inverse

    // Element j of butterfly i, turned by W^(j·i·step) (j·i·step < n).
    void twiddled(std::size_t i, std::size_t j, double& outRe, double& outIm) const {
        const std::size_t at = i + j * m;
        const uint64_t t = j * i * step;
        const double c = cosT[t];
        const double sn = sign * sinT[t];
        outRe = re[at] * c - im[at] * sn;
        outIm = re[at] * sn + im[at] * c;
    }
};

void butterfly2(const Stage& st) {
    double* outRe = st.re;
    double* outIm = st.im;
    const std::size_t m = st.m;
    for (std::size_t i = 0; i < m; ++i) {
        double br, bi;
        st.twiddled(i, 1, br, bi);
        const double ar = outRe[i], ai = outIm[i];
        outRe[i] = ar + br;
        outIm[i] = ai + bi;
        outRe[i + m] = ar - br;
        outIm[i + m] = ai - bi;
    }
}

void butterfly3(const Stage& st) {
    double* outRe = st.re;
    double* outIm = st.im;
    const std::size_t m = st.m;
    // ω = e^(∓2πi/3) = −1/2 ∓ i·√3/2.
    const double s3 = -st.sign * 0.86602540378443864676;
    for (std::size_t i = 0; i < m; ++i) {
        double x1r, x1i, x2r, x2i;
        st.twiddled(i, 1, x1r, x1i);
        st.twiddled(i, 2, x2r, x2i);
        const double x0r = outRe[i], x0i = outIm[i];
        const double sr = x1r + x2r, si = x1i + x2i;
        const double dr = x1r - x2r, di = x1i - x2i;
        const double mr = x0r - 0.5 * sr, mi = x0i - 0.5 * si;
        outRe[i] = x0r + sr;
        outIm[i] = x0i + si;
        outRe[i + m] = mr - s3 * di;
        outIm[i + m] = mi + s3 * dr;
        outRe[i + 2 * m] = mr + s3 * di;
        outIm[i + 2 * m] = mi - s3 * dr;
    }
}

void butterfly4(const Stage& st) {
    double* outRe = st.re;
    double* outIm = st.im;
    const std::size_t m = st.m;
    const double sign = st.sign;
    for (std::size_t i = 0; i < m; ++i) {
        double x1r, x1i, x2r, x2i, x3r, x3i;
        st.twiddled(i, 1, x1r, x1i);
        st.twiddled(i, 2, x2r, x2i);
        st.twiddled(i, 3, x3r, x3i);
        const double x0r = outRe[i], x0i = outIm[i];
        const double t0r = x0r + x2r, t0i = x0i + x2i;
        const double t1r = x0r - x2r, t1i = x0i - x2i;
        const double t2r = x1r + x3r, t2i = x1i + x3i;
        // (x1 − x3)·ω with ω = −i forward, +i inverse.
        const double t3r = sign * (x1i - x3i), t3i = -sign * (x1r - x3r);
        outRe[i] = t0r + t2r;
        outIm[i] = t0i + t2i;
        outRe[i + m] = t1r + t3r;
        outIm[i + m] = t1i + t3i;
        outRe[i + 2 * m] = t0r - t2r;
        outIm[i + 2 * m] = t0i - t2i;
        outRe[i + 3 * m] = t1r - t3r;
        outIm[i + 3 * m] = t1i - t3i;
    }
}

void butterfly5(const Stage& st) {
    double* outRe = st.re;
    double* outIm = st.im;
    const std::size_t m = st.m;
    const double sign = st.sign;
    const double c1 = 0.30901699437494742410;   // cos 2π/5
    const double c2 = -0.80901699437494742410;  // cos 4π/5
    const double s1 = 0.95105651629515357212;   // sin 2π/5
    const double s2 = 0.58778525229247312917;   // sin 4π/5
    for (std::size_t i = 0; i < m; ++i) {
        double x1r, x1i, x2r, x2i, x3r, x3i, x4r, x4i;
        st.twiddled(i, 1, x1r, x1i);
        st.twiddled(i, 2, x2r, x2i);
        st.twiddled(i, 3, x3r, x3i);
        st.twiddled(i, 4, x4r, x4i);
        const double x0r = outRe[i], x0i = outIm[i];
        const double a1r = x1r + x4r, a1i = x1i + x4i;
        const double b1r = x1r - x4r, b1i = x1i - x4i;
        const double a2r = x2r + x3r, a2i = x2i + x3i;
        const double b2r = x2r - x3r, b2i = x2i - x3i;
        // y1,4 = x0 + c1·a1 + c2·a2 ∓ i·(s1·b1 + s2·b2)
        // y2,3 = x0 + c2·a1 + c1·a2 ∓ i·(s2·b1 − s1·b2)   (upper sign forward)
        const double p1r = x0r + c1 * a1r + c2 * a2r, p1i = x0i + c1 * a1i + c2 * a2i;
        const double p2r = x0r + c2 * a1r + c1 * a2r, p2i = x0i + c2 * a1i + c1 * a2i;
        const double q1r = s1 * b1r + s2 * b2r, q1i = s1 * b1i + s2 * b2i;
        const double q2r = s2 * b1r - s1 * b2r, q2i = s2 * b1i - s1 * b2i;
        // −i·sign·q = sign·(q_im − i·q_re)
        outRe[i] = x0r + a1r + a2r;
        outIm[i] = x0i + a1i + a2i;
        outRe[i + m] = p1r + sign * q1i;
        outIm[i + m] = p1i - sign * q1r;
        outRe[i + 4 * m] = p1r - sign * q1i;
        outIm[i + 4 * m] = p1i + sign * q1r;
        outRe[i + 2 * m] = p2r + sign * q2i;
        outIm[i + 2 * m] = p2i - sign * q2r;
        outRe[i + 3 * m] = p2r - sign * q2i;
        outIm[i + 3 * m] = p2i + sign * q2r;
    }
}

// Any other radix p: out[i + q·m] = Σ_j x_j · W^(j·(i + q·m)·step mod n), summed directly.
void butterflyDirect(const Stage& st, std::size_t p, uint64_t n, Workspace& work) {
    double* outRe = st.re;
    double* outIm = st.im;
    const std::size_t m = st.m;
    double* xRe = work.xRe.data();
    double* xIm = work.xIm.data();
    for (std::size_t i = 0; i < m; ++i) {
        for (std::size_t j = 0; j < p; ++j) {
            xRe[j] = outRe[i + j * m];
            xIm[j] = outIm[i + j * m];
        }
        for (std::size_t q = 0; q < p; ++q) {
            const uint64_t index = i + q * m;
            const uint64_t advance = (index * st.step) % n;
            uint64_t t = 0;
            double sumRe = 0;
            double sumIm = 0;
            for (std::size_t j = 0; j < p; ++j) {
                const double c = st.cosT[t];
                const double sn = st.sign * st.sinT[t];
                sumRe += xRe[j] * c - xIm[j] * sn;
                sumIm += xRe[j] * sn + xIm[j] * c;
                t += advance;
                if (t >= n) {
                    t -= n;
                }
            }
            outRe[index] = sumRe;
            outIm[index] = sumIm;
        }
    }
}

// Transform of the length-L subsequence in[o], in[o + s], … (factor index k) into out[0…L).
// The p interleaved subsequences are transformed into consecutive blocks of length m, then
// combined: out[i + q·m] = Σ_j x_j · W^(j·(i + q·m)·(n / L) mod n), which is
// W^(j·i·step) · W^(j·q·n/p): a twiddle, then a p-point DFT.
void transform(const FFTPlan& plan, bool inverse, const double* inRe, const double* inIm,
               std::size_t o, std::size_t s, std::size_t length, std::size_t k, double* outRe,
               double* outIm, Workspace& work) {
    if (length == 1) {
        outRe[0] = inRe[o];
        outIm[0] = inIm[o];
        return;
    }
    const auto p = static_cast<std::size_t>(plan.factors()[k]);
    const std::size_t m = length / p;
    if (m == 1) {
        // The last factor: its sub-transforms have length 1, so they are the inputs.
        for (std::size_t i = 0; i < p; ++i) {
            outRe[i] = inRe[o + s * i];
            outIm[i] = inIm[o + s * i];
        }
    } else {
        for (std::size_t i = 0; i < p; ++i) {
            transform(plan, inverse, inRe, inIm, o + s * i, s * p, m, k + 1, outRe + i * m,
                      outIm + i * m, work);
        }
    }
    const auto n = static_cast<uint64_t>(plan.n());
    const Stage stage{
        outRe, outIm, m, n / length, plan.cosT().data(), plan.sinT().data(), inverse ? -1.0 : 1.0};
    switch (p) {
        case 2:
            return butterfly2(stage);
        case 3:
            return butterfly3(stage);
        case 4:
            return butterfly4(stage);
        case 5:
            return butterfly5(stage);
        default:
            return butterflyDirect(stage, p, n, work);
    }
}

// Transforms the length-n sequence in[offset + stride·i] and writes the result back to the
// same places.
void transformInPlace(const FFTPlan& plan, bool inverse, double* re, double* im, std::size_t offset,
                      std::size_t stride, Workspace& work) {
    transform(plan, inverse, re, im, offset, stride, static_cast<std::size_t>(plan.n()), 0,
              work.outRe.data(), work.outIm.data(), work);
    for (std::size_t i = 0; i < static_cast<std::size_t>(plan.n()); ++i) {
        re[offset + stride * i] = work.outRe[i];
        im[offset + stride * i] = work.outIm[i];
    }
}

}  // namespace

FFTPlan::FFTPlan(int n) : n_(n) {
    if (n < 1) {
        throw ScannerError::scan("FFT length must be positive, got " + std::to_string(n));
    }
    cosT_.resize(static_cast<std::size_t>(n));
    sinT_.resize(static_cast<std::size_t>(n));
    for (int j = 0; j < n; ++j) {
        const double angle = -2.0 * std::numbers::pi * j / n;
        cosT_[static_cast<std::size_t>(j)] = std::cos(angle);
        sinT_[static_cast<std::size_t>(j)] = std::sin(angle);
    }
    int rest = n;
    for (int radix : {4, 2, 3, 5}) {
        while (rest % radix == 0) {
            factors_.push_back(radix);
            rest /= radix;
        }
    }
    if (rest > 1) {
        factors_.push_back(rest);
    }
}

const FFTPlan& fftPlan(int n) {
    static std::mutex mutex;
    static std::map<int, std::unique_ptr<const FFTPlan>> plans;
    std::lock_guard lock(mutex);
    auto& slot = plans[n];
    if (!slot) {
        slot = std::make_unique<const FFTPlan>(n);
    }
    return *slot;
}

int nextSmooth235(int n) {
    for (int m = std::max(n, 1);; ++m) {
        int rest = m;
        for (int radix : {2, 3, 5}) {
            while (rest % radix == 0) {
                rest /= radix;
            }
        }
        if (rest == 1) {
            return m;
        }
    }
}

void fft(std::span<double> real, std::span<double> imag, bool inverse, const FFTPlan& plan) {
    const auto n = static_cast<std::size_t>(plan.n());
    if (real.size() != n || imag.size() != n) {
        throw ScannerError::scan("FFT of length " + std::to_string(n) + " given " +
                                 std::to_string(real.size()) + " values");
    }
    Workspace work;
    work.reserve(plan);
    transformInPlace(plan, inverse, real.data(), imag.data(), 0, 1, work);
}

void fft2D(std::span<double> real, std::span<double> imag, int rows, int columns, bool inverse) {
    const std::size_t count = static_cast<std::size_t>(std::max(rows, 0)) *
                              static_cast<std::size_t>(std::max(columns, 0));
    if (rows < 1 || columns < 1 || real.size() != count || imag.size() != count) {
        throw ScannerError::scan("2-D FFT of " + std::to_string(rows) + " x " +
                                 std::to_string(columns) + " given " + std::to_string(real.size()) +
                                 " values");
    }
    const FFTPlan& rowPlan = fftPlan(columns);
    const FFTPlan& columnPlan = fftPlan(rows);
    double* re = real.data();
    double* im = imag.data();
    // Small arrays (registration tiles, measured in parallel themselves) stay on one thread.
    const bool parallel = count >= 65536;
#pragma omp parallel if (parallel)
    {
        Workspace work;
        work.reserve(rowPlan);
#pragma omp for schedule(static)
        for (int r = 0; r < rows; ++r) {
            transformInPlace(rowPlan, inverse, re, im, static_cast<std::size_t>(r) * columns, 1,
                             work);
        }
        // Columns are copied out a few at a time, so that each transform reads contiguous
        // memory and the copies read whole cache lines of the rows.
        constexpr int kColumnGroup = 8;
        work.reserve(columnPlan);
        const auto r = static_cast<std::size_t>(rows);
        std::vector<double> groupRe(r * kColumnGroup);
        std::vector<double> groupIm(r * kColumnGroup);
        const int groups = (columns + kColumnGroup - 1) / kColumnGroup;
#pragma omp for schedule(static)
        for (int g = 0; g < groups; ++g) {
            const int c0 = g * kColumnGroup;
            const int width = std::min(kColumnGroup, columns - c0);
            for (std::size_t y = 0; y < r; ++y) {
                const std::size_t from = y * static_cast<std::size_t>(columns) + c0;
                for (int c = 0; c < width; ++c) {
                    groupRe[static_cast<std::size_t>(c) * r + y] = re[from + c];
                    groupIm[static_cast<std::size_t>(c) * r + y] = im[from + c];
                }
            }
            for (int c = 0; c < width; ++c) {
                transformInPlace(columnPlan, inverse, groupRe.data(), groupIm.data(),
                                 static_cast<std::size_t>(c) * r, 1, work);
            }
            for (std::size_t y = 0; y < r; ++y) {
                const std::size_t to = y * static_cast<std::size_t>(columns) + c0;
                for (int c = 0; c < width; ++c) {
                    re[to + c] = groupRe[static_cast<std::size_t>(c) * r + y];
                    im[to + c] = groupIm[static_cast<std::size_t>(c) * r + y];
                }
            }
        }
    }
}

}  // namespace lumivex
