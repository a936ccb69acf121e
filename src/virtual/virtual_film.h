// The film in the virtual scanner's holder: a black-and-white 35 mm negative (step wedge,
// resolution target, photographic scene) in the frame window, the film rebate and the
// opaque holder around it, and the open calibration field near home.
//
// Transmittance is a sum of separable terms, T(x, y) = Σ w·u(x)·v(y), each factor a simple
// profile with an exact integral. The average of T over any rectangle is then exact and
// cheap: per column and per row one number per term, and per sample a few multiply-adds.
// That is how the sensor integrates the film over a pixel's footprint at any resolution,
// and how the ground truth is rendered, so the two agree to rounding.
//
// Coordinates are frame units, unmirrored (as the user sees the film): x from the frame's
// left edge (0) to its right edge (1), y from its top (0) to its bottom (1). The holder and
// the calibration field lie outside 0…1.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <vector>

#include "base/sample_block.h"

namespace lumivex {

// One factor of a film term: a profile that is zero outside [lo, hi].
struct FilmProfile {
    enum class Shape {
        constant,    // a
        ramp,        // a at lo rising linearly to b at hi
        cosine,      // a·cos(b·x + c)
        gaussian,    // a·exp(−(x − b)² / (2c²))
        squareWave,  // a for the first half of each period b (from lo), 0 for the second
        steps,       // equal steps from lo to hi holding `values`
    };
    Shape shape = Shape::constant;
    double lo = 0;
    double hi = 0;
    double a = 0;
    double b = 0;
    double c = 0;
    std::vector<double> values;

    double value(double x) const;
    // ∫ from x0 to x1 of the profile.
    double integral(double x0, double x1) const;
    // Mean over [x0, x1]; the value itself for an empty interval.
    double average(double x0, double x1) const;

  private:
    double antiderivative(double x) const;  // ∫ from lo to x, x within [lo, hi]
};

struct FilmTerm {
    double weight = 1;
    FilmProfile u;  // across the frame (x)
    FilmProfile v;  // along the travel (y)
};

// A rectangle of the frame in frame units (unmirrored), x1 < x2 and y1 < y2.
struct FrameRect {
    double x1 = 0;
    double y1 = 0;
    double x2 = 1;
    double y2 = 1;
};

// A rendering of the film: one linear transmittance per pixel (the film is neutral grey,
// the same in R, G and B), row-major.
struct FilmImage {
    int width = 0;
    int height = 0;
    std::vector<float> transmittance;

    float at(int x, int y) const {
        return transmittance[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                             static_cast<std::size_t>(x)];
    }
    // The same image as 16-bit RGB samples, 65535 = fully clear.
    SampleBlock toSampleBlock() const;
};

class VirtualFilm {
  public:
    // The twin's negative in its holder.
    static VirtualFilm standard();

    explicit VirtualFilm(std::vector<FilmTerm> terms) : terms_(std::move(terms)) {}

    const std::vector<FilmTerm>& terms() const { return terms_; }
    std::size_t termCount() const { return terms_.size(); }

    // Mean transmittance over [x0, x1] × [y0, y1] (either extent may be empty: the
    // profile's value is used there).
    double transmittance(double x0, double x1, double y0, double y1) const;
    double transmittance(double x, double y) const { return transmittance(x, x, y, y); }

    // Per term, the mean of its x profile over [x0, x1] (without the weight).
    void columnFactors(double x0, double x1, std::span<float> out) const;
    // Per term, weight × the mean of its y profile over [y0, y1].
    void rowFactors(double y0, double y1, std::span<float> out) const;

    // Renders `rect` at `dpi` pixels per inch of film: pixel (i, j) is the mean
    // transmittance over its square footprint, starting at the rect's top-left corner;
    // partial pixels at the right and bottom are dropped.
    FilmImage render(const FrameRect& rect, int dpi) const;

    // Film geometry of this holder: frame size in inches.
    static double frameWidthInches();
    static double frameHeightInches();

    // Base + fog of the negative and the density of the opaque holder.
    static constexpr double kBaseFogDensity = 0.25;
    static constexpr double kHolderDensity = 3.6;

    // The step wedge: kWedgeSteps steps from left to right, density kBaseFogDensity +
    // k × kWedgeIncrement, in the band wedgeArea().
    static constexpr int kWedgeSteps = 21;
    static constexpr double kWedgeIncrement = 0.15;
    static FrameRect wedgeArea();
    static double wedgeDensity(int step) { return kBaseFogDensity + step * kWedgeIncrement; }

    // The resolution target: line groups at these frequencies (line pairs per mm), one
    // group per row of the target, bars across (varying in x) on the left and bars along
    // (varying in y) on the right.
    static constexpr std::array<double, 8> kTargetFrequencies = {2, 5, 10, 20, 40, 60, 80, 100};
    static FrameRect targetArea();
    // The photographic scene.
    static FrameRect sceneArea();

  private:
    std::vector<FilmTerm> terms_;
};

}  // namespace lumivex
