/*
 * Computes forward and inverse complex discrete Fourier transforms of one- and two-dimensional
 * data by recursive mixed-radix splitting. A plan holds the cosine and sine table and the factor
 * list for one length; fftPlan builds each plan on first request and keeps it for the life of the
 * process. Both entry points check sizes, size a Workspace for the plan and run transformInPlace,
 * which overwrites the caller's arrays with the result. No scaling is applied in either direction,
 * so a forward transform followed by an inverse one returns the input multiplied by the number of
 * elements.
 */
#include "pipeline/fft_plan.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <numbers>
#include <string>

#include "usb/scanner_error.h"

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
        // Starts at 1 because a plan of length 1 has no factors.
        int largest = 1;
        for (int f : plan.factors()) {
            largest = std::max(largest, f);
        }
        xRe.resize(static_cast<std::size_t>(largest));
        xIm.resize(static_cast<std::size_t>(largest));
    }
};

// Transform of the length-L subsequence in[o], in[o + s], … (factor index k) into out[0…L).
// The p interleaved subsequences are transformed into consecutive blocks of length m, then
// combined: out[i + q·m] = Σ_j x_j · W^(j·(i + q·m)·(n / L) mod n).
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
    for (std::size_t i = 0; i < p; ++i) {
        // Each subsequence starts one stride later and steps p times as far. For n = 12 (factors
        // 4, 3), the call with i = 1 reads inputs 1, 5, 9 and fills out[3…5].
        transform(plan, inverse, inRe, inIm, o + s * i, s * p, m, k + 1, outRe + i * m,
                  outIm + i * m, work);
    }
    const auto n = static_cast<uint64_t>(plan.n());
    const uint64_t step = n / length;
    const double* cosT = plan.cosT().data();
    const double* sinT = plan.sinT().data();
    // The table holds the forward exponent's negative angles, so negating the sine gives the
    // inverse.
    const double sign = inverse ? -1.0 : 1.0;
    double* xRe = work.xRe.data();
    double* xIm = work.xIm.data();
    for (std::size_t i = 0; i < m; ++i) {
        for (std::size_t j = 0; j < p; ++j) {
            // The sums below are written to the very slots these values come from, so all p must
            // be copied out first. One shared pair of buffers is enough for all levels, as the
            // recursive calls have returned by now.
            xRe[j] = outRe[i + j * m];
            xIm[j] = outIm[i + j * m];
        }
        for (std::size_t q = 0; q < p; ++q) {
            const uint64_t index = i + q * m;
            const uint64_t advance = (index * step) % n;
            uint64_t t = 0;
            double sumRe = 0;
            double sumIm = 0;
            for (std::size_t j = 0; j < p; ++j) {
                const double c = cosT[t];
                const double sn = sign * sinT[t];
                sumRe += xRe[j] * c - xIm[j] * sn;
                sumIm += xRe[j] * sn + xIm[j] * c;
                // Both t and advance are below n, so one subtraction replaces a modulo. With n =
                // 12, length 3 and index 2, advance is 8 and t runs 0, 8, 4.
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

// Transforms the length-n sequence in[offset + stride·i] and writes the result back to the
// same places.
void transformInPlace(const FFTPlan& plan, bool inverse, double* re, double* im, std::size_t offset,
                      std::size_t stride, Workspace& work) {
    // The recursion reads its input in strided order while already writing output, so it needs a
    // separate buffer; the result is copied back only once complete.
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
    // Trying 4 before 2 merges pairs of twos into one step: 360 gives 4, 2, 3, 3, 5.
    for (int radix : {4, 2, 3, 5}) {
        while (rest % radix == 0) {
            factors_.push_back(radix);
            rest /= radix;
        }
    }
    if (rest > 1) {
        // Whatever is left becomes a single factor, even if composite: 77 stays 77 and is summed
        // directly, at quadratic cost.
        factors_.push_back(rest);
    }
}

const FFTPlan& fftPlan(int n) {
    static std::mutex mutex;
    static std::map<int, std::unique_ptr<const FFTPlan>> plans;
    std::lock_guard lock(mutex);
    // The map owns plans through pointers and never drops one, so returned references outlive the
    // lock. If construction throws, the slot stays null and the next call tries again.
    auto& slot = plans[n];
    if (!slot) {
        slot = std::make_unique<const FFTPlan>(n);
    }
    return *slot;
}

int nextSmooth235(int n) {
    // Values below 1 give 1. For 77 the search rejects 77, 78 and 79 and returns 80 = 2⁴·5.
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
    // Both plans are fetched before the parallel region, since an exception must not leave it and
    // the threads then need no lock.
    const FFTPlan& rowPlan = fftPlan(columns);
    const FFTPlan& columnPlan = fftPlan(rows);
    double* re = real.data();
    double* im = imag.data();
    // Small arrays (registration tiles, measured in parallel themselves) stay on one thread.
    const bool parallel = count >= 65536;
#pragma omp parallel if (parallel)
    {
        // Declared inside the region so that each thread has its own scratch.
        Workspace work;
        work.reserve(rowPlan);
#pragma omp for schedule(static)
        for (int r = 0; r < rows; ++r) {
            transformInPlace(rowPlan, inverse, re, im, static_cast<std::size_t>(r) * columns, 1,
                             work);
        }
        // The loop above ends with an implicit barrier, so all rows are finished before any column
        // is read; adding nowait there would break this.
        work.reserve(columnPlan);
#pragma omp for schedule(static)
        for (int c = 0; c < columns; ++c) {
            transformInPlace(columnPlan, inverse, re, im, static_cast<std::size_t>(c),
                             static_cast<std::size_t>(columns), work);
        }
    }
}

}  // namespace lumivex
