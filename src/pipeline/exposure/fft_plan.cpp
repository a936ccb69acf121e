/*
 * Factors a transform length into radices and tabulates the sines and cosines that the stages
 * multiply by, so the transform itself needs no trigonometry. The constructor's steps depend on
 * each other: first the table of the whole length, then the factors, then the stage tables copied
 * out of the first. Finished plans stay in one mutex-guarded map and are handed out by reference.
 * The length search and the scratch buffers stand apart from the plans.
 */
#include "pipeline/exposure/fft_plan.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <numbers>
#include <string>

#include "base/scanner_error.h"

namespace lumivex {

FFTPlan::FFTPlan(int n) : n_(n) {
    if (n < 1) {
        throw ScannerError::scan("FFT length must be positive, got " + std::to_string(n));
    }
    const auto count = static_cast<std::size_t>(n);
    cosT_.resize(count);
    sinT_.resize(count);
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
        for (int k = 0; k < rest; ++k) {
            const double angle = -2.0 * std::numbers::pi * k / rest;
            rootCos_.push_back(std::cos(angle));
            rootSin_.push_back(std::sin(angle));
        }
    }
    // Stage twiddles W_L^(r·q) = W_n^(r·q·n/L), taken from the table of the whole length so
    // that every stage uses the same rounded values.
    int length = n;
    for (int radix : factors_) {
        stages_.push_back({radix, length, stageCos_.size()});
        const int m = length / radix;
        const auto step = static_cast<std::size_t>(n / length);
        for (int q = 0; q < m; ++q) {
            for (int r = 1; r < radix; ++r) {
                // The index needs no modulo: (radix − 1)·(m − 1) < length, so t stays below n. For
                // n = 60 the stages 4, 3, 5 store 45, 10 and 4 twiddles.
                const std::size_t t = static_cast<std::size_t>(r) * q * step;
                stageCos_.push_back(cosT_[t]);
                stageSin_.push_back(sinT_[t]);
            }
        }
        length = m;
    }
}

const FFTPlan& fftPlan(int n) {
    static std::mutex mutex;
    static std::map<int, std::unique_ptr<const FFTPlan>> plans;
    std::lock_guard lock(mutex);
    auto& slot = plans[n];
    if (!slot) {
        // If the constructor throws, the slot stays null and the next request for n tries again.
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

double* FFTWorkspace::buffer(int index, std::size_t count) {
    auto& b = buffers_[index];
    if (b.size() < count) {
        // Growing may move the block, which invalidates pointers from earlier calls with the same
        // index.
        b.resize(count);
    }
    return b.data();
}

}  // namespace lumivex
