// The in-house FFT of the exposure registration: a mixed-radix, decimation-in-time transform
// over any length, unscaled in both directions, with plans cached for the process.
//
// Registration pads images only to the next length whose prime factors are 2, 3 and 5
// (never to a power of two, which can nearly double the work); lengths with other factors
// still work, the leftover factor being transformed by a direct DFT.
#pragma once

#include <span>
#include <vector>

namespace lumivex {

// Twiddle tables and factorisation for one transform length. Immutable once built and
// shared by every thread.
class FFTPlan {
  public:
    explicit FFTPlan(int n);

    int n() const { return n_; }
    // cosT[j] = cos(−2πj/n), sinT[j] = sin(−2πj/n).
    const std::vector<double>& cosT() const { return cosT_; }
    const std::vector<double>& sinT() const { return sinT_; }
    // The radices in the order the transform uses them: 4s, then 2s, 3s and 5s, then any
    // remainder as one last factor.
    const std::vector<int>& factors() const { return factors_; }

  private:
    int n_;
    std::vector<double> cosT_;
    std::vector<double> sinT_;
    std::vector<int> factors_;
};

// The plan for length n (n ≥ 1) from the process-wide cache, built on first request. The
// reference stays valid for the life of the process.
const FFTPlan& fftPlan(int n);

// The smallest m ≥ max(n, 1) whose only prime factors are 2, 3 and 5.
int nextSmooth235(int n);

// One-dimensional transform of length plan.n() in place. Forward uses e^(−2πi·jk/n),
// inverse e^(+2πi·jk/n); neither divides by n.
void fft(std::span<double> real, std::span<double> imag, bool inverse, const FFTPlan& plan);

// Two-dimensional transform in place of a row-major rows × columns array: every row, then
// every column.
void fft2D(std::span<double> real, std::span<double> imag, int rows, int columns, bool inverse);

}  // namespace lumivex
