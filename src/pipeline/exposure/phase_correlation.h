// Phase correlation: the displacement between two images of the same scene, to a fraction
// of a pixel. The normalised cross-power spectrum of the two turns into a sharp peak at the
// displacement; its centroid gives a coarse estimate with a response (how much of the
// correlation the peak holds), and an upsampled matrix-multiply DFT around the peak refines
// it (Guizar-Sicairos, Thurman and Fienup, "Efficient subpixel image registration
// algorithms", Optics Letters 33, 2008). A shift of a pixel or more is refined again on
// the parts of the two images that show the same film once its whole-pixel part is taken
// out: a window that stays put while the picture moves under it would otherwise pull the
// estimate towards no shift, by about 1 % of the shift on 384-pixel tiles and 7 % on
// 128-pixel ones.
#pragma once

#include <span>
#include <vector>

#include "pipeline/exposure/fft_plan.h"

namespace lumivex {

// Scratch memory of phaseCorrelate. A loop that measures many tiles on one thread hands the
// same workspace to every call, so that the arrays are allocated once, not once per tile.
struct PhaseWorkspace {
    FFTWorkspace fft;
    // The windowed, padded images; the first one later holds the correlation surface.
    std::vector<double> movingImage, referenceImage;
    // Half spectra (the images are real) and their cross-power spectrum.
    std::vector<double> movingRe, movingIm, referenceRe, referenceIm, crossRe, crossIm;
    std::vector<double> kernelRe, kernelIm, partialRe, partialIm;
    std::vector<float> surface;
    // The two factors of the separable window, over rows and over columns, for the size last
    // correlated.
    std::vector<double> rowWindow, columnWindow;
    int windowRows = 0;
    int windowColumns = 0;
};

struct PhaseShift {
    double dx = 0;
    double dy = 0;
    double response = 0;
};

// Separable Hann window, √(h_R(y)·h_C(x)); all ones when either side is below 2.
std::vector<float> hannWindow2D(int rows, int columns);

// The shift (dx, dy) such that the moving image sampled at (x − dx, y − dy) reproduces
// the reference, and the peak's response (near 1 for identical images, near 0 for
// unrelated ones). Both images are width × height, row-major; each is correlated less its
// own mean, so a level the two share does not count as detail. With upsample k ≥ 2 the
// shift is refined on a grid of 1/k pixel; otherwise it is the coarse centroid. A shift of a
// pixel or more costs a second correlation of the overlapping parts (about half again).
// (0, 0, 0) when either side is below 2 or the sizes do not match. The first form may spread
// large images over all threads; the second, for loops that measure one tile per thread,
// stays on the calling thread.
PhaseShift phaseCorrelate(std::span<const float> moving, std::span<const float> reference,
                          int width, int height, int upsample);
PhaseShift phaseCorrelate(std::span<const float> moving, std::span<const float> reference,
                          int width, int height, int upsample, PhaseWorkspace& workspace);

}  // namespace lumivex
