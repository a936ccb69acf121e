// The in-house FFT of the exposure registration: a mixed-radix transform over any length,
// unscaled in both directions, with plans cached for the process.
//
// Registration pads images only to the next length whose prime factors are 2, 3 and 5
// (never to a power of two, which can nearly double the work); lengths with other factors
// still work, the leftover factor being transformed by a direct DFT.
//
// The transform runs its stages one after the other over the whole sequence (Stockham's
// self-sorting form), so every butterfly loop walks contiguous memory and needs no bit
// reversal. Two-dimensional arrays are transformed several rows or columns at a time,
// interleaved, which gives the butterflies long contiguous loops that the compiler turns into
// vector instructions. Images are real, so their 2-D transform keeps only the half spectrum
// and costs about half as much as a complex one.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace lumivex {

// Twiddle tables and factorisation for one transform length. Immutable once built and
// shared by every thread.
class FFTPlan {
  public:
    // One pass over the sequence: `length`-point sub-transforms split into `radix` parts.
    struct Stage {
        int radix;
        int length;
        // Where the stage's twiddles W_length^(r·q) for q < length / radix and 0 < r < radix
        // start in stageCos() / stageSin(), radix − 1 of them per q.
        std::size_t twiddleOffset;
    };

    explicit FFTPlan(int n);

    int n() const { return n_; }
    // cosT[j] = cos(−2πj/n), sinT[j] = sin(−2πj/n).
    const std::vector<double>& cosT() const { return cosT_; }
    const std::vector<double>& sinT() const { return sinT_; }
    // The radices in the order the transform uses them: 4s, then 2s, 3s and 5s, then any
    // remainder as one last factor.
    const std::vector<int>& factors() const { return factors_; }
    const std::vector<Stage>& stages() const { return stages_; }
    // Twiddles of every stage, laid out stage after stage in the order the stage reads them.
    const std::vector<double>& stageCos() const { return stageCos_; }
    const std::vector<double>& stageSin() const { return stageSin_; }
    // e^(−2πik/p), k < p, for the leftover factor p summed directly (empty without one).
    const std::vector<double>& rootCos() const { return rootCos_; }
    const std::vector<double>& rootSin() const { return rootSin_; }

  private:
    int n_;
    std::vector<double> cosT_;
    std::vector<double> sinT_;
    std::vector<int> factors_;
    std::vector<Stage> stages_;
    std::vector<double> stageCos_;
    std::vector<double> stageSin_;
    std::vector<double> rootCos_;
    std::vector<double> rootSin_;
};

// The plan for length n (n ≥ 1) from the process-wide cache, built on first request. The
// reference stays valid for the life of the process.
const FFTPlan& fftPlan(int n);

// The smallest m ≥ max(n, 1) whose only prime factors are 2, 3 and 5.
int nextSmooth235(int n);

// Scratch memory of the 2-D transforms. It grows to the largest transform it served and is
// kept, so a loop over many tiles allocates once. One per thread.
class FFTWorkspace {
  public:
    // Four buffers of at least `count` doubles each.
    double* buffer(int index, std::size_t count);

  private:
    std::vector<double> buffers_[4];
};

// Whether a 2-D transform may spread its rows and columns over the OpenMP threads. Tiles
// that a parallel loop measures one per thread use one thread each.
enum class FFTThreads { one, all };

// One-dimensional transform of length plan.n() in place. Forward uses e^(−2πi·jk/n),
// inverse e^(+2πi·jk/n); neither divides by n.
void fft(std::span<double> real, std::span<double> imag, bool inverse, const FFTPlan& plan);

// Two-dimensional transform in place of a row-major rows × columns array: every row, then
// every column. The first form uses all threads for large arrays.
void fft2D(std::span<double> real, std::span<double> imag, int rows, int columns, bool inverse);
void fft2D(std::span<double> real, std::span<double> imag, int rows, int columns, bool inverse,
           FFTWorkspace& workspace, FFTThreads threads);

// The columns a real rows × columns image keeps of its spectrum: 0 … columns / 2. The others
// are the complex conjugates of these, mirrored: X(u, v) = conj X(−u, −v).
inline int halfSpectrumColumns(int columns) {
    return columns / 2 + 1;
}

// Forward transform of a real row-major image into its half spectrum, rows ×
// halfSpectrumColumns(columns) complex values, row-major; the same values as the first
// columns of fft2D of the image with zero imaginary parts.
void fft2DReal(std::span<const double> image, int rows, int columns, std::span<double> spectrumRe,
               std::span<double> spectrumIm, FFTWorkspace& workspace, FFTThreads threads);

// Inverse of fft2DReal (unscaled): the real image whose spectrum has the given half. The
// spectrum is overwritten.
void fft2DRealInverse(std::span<double> spectrumRe, std::span<double> spectrumIm, int rows,
                      int columns, std::span<double> image, FFTWorkspace& workspace,
                      FFTThreads threads);

}  // namespace lumivex
