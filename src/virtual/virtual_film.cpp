/*
 * Models a strip of film as a sum of separable terms, each a weight times a profile along x times
 * a profile along y, in coordinates where the frame spans 0 to 1 both ways. Because the terms are
 * separable and the profiles integrate in closed form, the mean transmittance over a rectangle is
 * exact, without sampling. The standard film is built by adding terms that correct what lies
 * beneath them. The same terms then serve single rectangles, per-column and per-row factors for a
 * scan, and a fully rendered reference image.
 */
#include "virtual/virtual_film.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "virtual/virtual_physics.h"

namespace lumivex {
namespace {

// Density is the negative decimal logarithm of transmittance: density 1 passes 0.1 of the light,
// density 3 passes 0.001.
double transmittanceOf(double density) {
    return std::pow(10.0, -density);
}

// Frame size in millimetres, for frequencies given per millimetre.
double frameWidthMM() {
    return VirtualFilm::frameWidthInches() * 25.4;
}
double frameHeightMM() {
    return VirtualFilm::frameHeightInches() * 25.4;
}

// These builders fix what the generic fields a, b and c mean for each shape, for example from and
// to for a ramp, or centre and sigma for a gaussian. The evaluation code reads them back by the
// same convention, so change both together.
FilmProfile constantOn(double lo, double hi, double a = 1.0) {
    return {FilmProfile::Shape::constant, lo, hi, a, 0, 0, {}};
}
FilmProfile rampOn(double lo, double hi, double from, double to) {
    return {FilmProfile::Shape::ramp, lo, hi, from, to, 0, {}};
}
FilmProfile cosineOn(double lo, double hi, double omega, double phase) {
    return {FilmProfile::Shape::cosine, lo, hi, 1.0, omega, phase, {}};
}
FilmProfile gaussianOn(double lo, double hi, double centre, double sigma) {
    return {FilmProfile::Shape::gaussian, lo, hi, 1.0, centre, sigma, {}};
}
FilmProfile squareWaveOn(double lo, double hi, double period, double a = 1.0) {
    return {FilmProfile::Shape::squareWave, lo, hi, a, period, 0, {}};
}
FilmProfile stepsOn(double lo, double hi, std::vector<double> values) {
    return {FilmProfile::Shape::steps, lo, hi, 0, 0, 0, std::move(values)};
}

}  // namespace

double FilmProfile::value(double x) const {
    // A profile is zero outside its range, and both ends belong to it. Neighbours that share an
    // edge therefore both count at exactly that point, which matters for point values but not for
    // integrals.
    if (x < lo || x > hi) {
        return 0.0;
    }
    switch (shape) {
        case Shape::constant:
            return a;
        case Shape::ramp:
            return hi > lo ? a + (b - a) * (x - lo) / (hi - lo) : a;
        case Shape::cosine:
            return a * std::cos(b * x + c);
        case Shape::gaussian: {
            double d = (x - b) / c;
            return a * std::exp(-0.5 * d * d);
        }
        case Shape::squareWave: {
            // Each period starts at lo with its "on" half. With lo 0.61 and period 0.02, x = 0.625
            // has phase 0.015, past the half at 0.01, so the value is 0. The period must not be
            // zero.
            double phase = std::fmod(x - lo, b);
            return phase < 0.5 * b ? a : 0.0;
        }
        case Shape::steps: {
            if (values.empty()) {
                return 0.0;
            }
            double width = (hi - lo) / static_cast<double>(values.size());
            auto k = static_cast<std::size_t>(std::max(0.0, std::floor((x - lo) / width)));
            // At x = hi the division gives an index one past the end; the clamp assigns that point
            // to the last step.
            return values[std::min(k, values.size() - 1)];
        }
    }
    return 0.0;
}

double FilmProfile::antiderivative(double x) const {
    // Gives the area from lo to x, so it is 0 at lo. It does not check the range: integral clamps
    // x to lo..hi first, and other callers must do the same.
    double t = x - lo;
    switch (shape) {
        case Shape::constant:
            return a * t;
        case Shape::ramp: {
            double length = hi - lo;
            return length > 0 ? a * t + (b - a) * t * t / (2.0 * length) : a * t;
        }
        case Shape::cosine:
            // A zero frequency is a constant, and the general formula would divide by zero.
            if (b == 0.0) {
                return a * std::cos(c) * t;
            }
            return a / b * (std::sin(b * x + c) - std::sin(b * lo + c));
        case Shape::gaussian: {
            double scale = c * std::numbers::sqrt2;
            return a * c * std::sqrt(std::numbers::pi / 2.0) *
                   (std::erf((x - b) / scale) - std::erf((lo - b) / scale));
        }
        case Shape::squareWave: {
            // Each whole period contributes half its length, and the remainder at most half a
            // period more. With period 0.02, height 1 and t = 0.035, there is one whole period and
            // a rest of 0.015, giving 0.01 + 0.01 = 0.02.
            double periods = std::floor(t / b);
            double rest = t - periods * b;
            return a * (periods * 0.5 * b + std::min(rest, 0.5 * b));
        }
        case Shape::steps: {
            if (values.empty()) {
                return 0.0;
            }
            double width = (hi - lo) / static_cast<double>(values.size());
            double sum = 0;
            for (double v : values) {
                // Walks the steps, using up t. For values 2 and 4 with width 1 and t = 1.5, the
                // first step adds 2 and leaves 0.5, and the second returns 2 + 4 · 0.5 = 4. If
                // rounding leaves a sliver of t after the last step, the full sum is returned.
                if (t <= width) {
                    return sum + v * std::max(t, 0.0);
                }
                sum += v * width;
                t -= width;
            }
            return sum;
        }
    }
    return 0.0;
}

double FilmProfile::integral(double x0, double x1) const {
    double sign = 1.0;
    if (x1 < x0) {
        std::swap(x0, x1);
        sign = -1.0;
    }
    // Only the overlap with the profile's range counts; with no overlap both ends clamp to the
    // same edge and the result is 0.
    x0 = std::clamp(x0, lo, hi);
    x1 = std::clamp(x1, lo, hi);
    if (x1 <= x0) {
        return 0.0;
    }
    return sign * (antiderivative(x1) - antiderivative(x0));
}

double FilmProfile::average(double x0, double x1) const {
    if (x1 < x0) {
        std::swap(x0, x1);
    }
    double width = x1 - x0;
    // Below this width the division would mostly amplify rounding error, so the value at the
    // middle stands in for the mean.
    if (width < 1e-12) {
        return value(0.5 * (x0 + x1));
    }
    // Divides by the full width, including any part outside the range. A constant 1 on 0..1
    // averaged over -0.5..0.5 gives 0.5, which is how a pixel straddling an edge gets its partial
    // value.
    return integral(x0, x1) / width;
}

SampleBlock FilmImage::toSampleBlock() const {
    SampleBlock block(width, height);
    for (std::size_t i = 0; i < transmittance.size(); ++i) {
        // The clamp catches sums of terms that stray slightly outside 0..1 before they are scaled
        // and narrowed to 16 bits. The film is neutral, so the three interleaved channels get the
        // same sample.
        double v = std::nearbyint(std::clamp(static_cast<double>(transmittance[i]), 0.0, 1.0) *
                                  VirtualPhysics::kRail);
        auto sample = static_cast<uint16_t>(v);
        block.samples[3 * i] = sample;
        block.samples[3 * i + 1] = sample;
        block.samples[3 * i + 2] = sample;
    }
    return block;
}

double VirtualFilm::frameWidthInches() {
    return VirtualPhysics::kFrameWidthSensorPixels / VirtualPhysics::kSensorDpi;
}

double VirtualFilm::frameHeightInches() {
    return VirtualPhysics::kFrameHeightSteps / VirtualPhysics::kStepsPerInch;
}

FrameRect VirtualFilm::wedgeArea() {
    return {0.03, 0.03, 0.97, 0.16};
}
FrameRect VirtualFilm::targetArea() {
    return {0.03, 0.20, 0.40, 0.96};
}
FrameRect VirtualFilm::sceneArea() {
    return {0.44, 0.20, 0.97, 0.97};
}

VirtualFilm VirtualFilm::standard() {
    const double baseFog = transmittanceOf(kBaseFogDensity);
    const double holder = transmittanceOf(kHolderDensity);
    std::vector<FilmTerm> terms;

    // The holder: opaque plastic everywhere the sensor can see, with the open calibration
    // field near home and the film window around the frame. In the window, outside the
    // frame, lies the unexposed film rebate (base + fog).
    const double clearFieldEnd =
        (VirtualPhysics::kClearFieldEndSteps - VirtualPhysics::kFrameTopSteps) /
        VirtualPhysics::kFrameHeightSteps;
    // Terms add up and do not replace each other, so each later one carries the difference from
    // what it covers: holder + (1 − holder) = 1 in the clear field, and holder + (baseFog −
    // holder) = baseFog in the window. Beyond -8..8 no term applies and the transmittance is 0.
    terms.push_back({holder, constantOn(-8, 8), constantOn(-8, 8)});
    terms.push_back({1.0 - holder, constantOn(-8, 8), constantOn(-8, clearFieldEnd)});
    terms.push_back({baseFog - holder, constantOn(-0.03, 1.03), constantOn(-0.04, 1.04)});

    // Step wedge: densities from base + fog up by 0.15 per step to 3.25.
    {
        FrameRect area = wedgeArea();
        std::vector<double> steps;
        for (int k = 0; k < kWedgeSteps; ++k) {
            steps.push_back(transmittanceOf(wedgeDensity(k)) - baseFog);
        }
        terms.push_back(
            {1.0, stepsOn(area.x1, area.x2, std::move(steps)), constantOn(area.y1, area.y2)});
    }

    // Resolution target: dense bars (density 1.8) on base, one line group per row.
    {
        FrameRect area = targetArea();
        const double bar = transmittanceOf(1.8) - baseFog;
        const double rowPitch =
            (area.y2 - area.y1) / static_cast<double>(kTargetFrequencies.size());
        // The remaining tenth of the pitch stays bare base and separates one line group from the
        // next.
        const double rowHeight = rowPitch * 0.9;
        const double across = 0.20;  // bars across end here; bars along start at 0.22
        for (std::size_t g = 0; g < kTargetFrequencies.size(); ++g) {
            double top = area.y1 + rowPitch * static_cast<double>(g);
            // A frequency in cycles per millimetre becomes a period as a fraction of the frame:
            // for a width of 36 mm, 10 cycles/mm is 0.1 mm or about 0.0028. Width and height
            // differ, so each direction needs its own period.
            double periodX = 1.0 / kTargetFrequencies[g] / frameWidthMM();
            double periodY = 1.0 / kTargetFrequencies[g] / frameHeightMM();
            terms.push_back(
                {bar, squareWaveOn(area.x1, across, periodX), constantOn(top, top + rowHeight)});
            terms.push_back({bar, constantOn(across + 0.02, area.x2),
                             squareWaveOn(top, top + rowHeight, periodY)});
        }
    }

    // Photographic scene: a sky that darkens the negative towards the top (bright sky is
    // dense), a sun reaching density 3.2, buildings with sharp edges and lit windows, and
    // ground with a smooth gradient, a soft blob and an oblique texture.
    {
        FrameRect area = sceneArea();
        const double horizon = 0.56;
        // Transmittance runs linearly from 0.010 at the top to 0.070 at the horizon. Being linear,
        // it can be written, and later subtracted, exactly as a ramp.
        auto sky = [&](double y) { return 0.010 + 0.060 * (y - area.y1) / (horizon - area.y1); };
        terms.push_back({1.0, constantOn(area.x1, area.x2),
                         rampOn(area.y1, horizon, sky(area.y1) - baseFog, sky(horizon) - baseFog)});
        terms.push_back({1.0, constantOn(area.x1, area.x2),
                         rampOn(horizon, area.y2, 0.20 - baseFog, 0.38 - baseFog)});
        const double aspect = frameWidthMM() / frameHeightMM();
        // At the sun's centre, y = 0.31, the sky is about 0.0283; taking away 0.0277 leaves
        // 0.0006, which is density 3.2. Changing the sky's slope means recomputing this weight, or
        // the sum may go negative. Scaling the vertical sigma by the aspect keeps the sun round in
        // millimetres.
        terms.push_back({-0.0277, gaussianOn(area.x1, area.x2, 0.86, 0.025),
                         gaussianOn(area.y1, horizon, 0.31, 0.025 * aspect)});
        struct Building {
            double x1, x2, top, t;
        };
        for (Building b : {Building{0.50, 0.58, 0.40, 0.35}, Building{0.60, 0.70, 0.33, 0.18},
                           Building{0.74, 0.80, 0.45, 0.50}}) {
            // The ramp cancels the sky behind the building, leaving the flat value t. At the top
            // of the first one, 0.40, the sky is 0.0433 and the term adds 0.3067, which makes
            // 0.35.
            terms.push_back({1.0, constantOn(b.x1, b.x2),
                             rampOn(b.top, horizon, b.t - sky(b.top), b.t - sky(horizon))});
        }
        // The product is nonzero only where both waves are on, which yields a grid of windows.
        // They lie within the second building, whose 0.18 they lower to 0.03.
        terms.push_back(
            {0.03 - 0.18, squareWaveOn(0.61, 0.69, 0.02), squareWaveOn(0.35, 0.53, 0.03)});
        terms.push_back({0.10, gaussianOn(area.x1, area.x2, 0.55, 0.05),
                         gaussianOn(horizon, area.y2, 0.76, 0.05 * aspect)});
        // cos(kx·x + ky·y) = cos(kx·x)·cos(ky·y) − sin(kx·x)·sin(ky·y): 2 cycles/mm at 30°.
        const double kx =
            2.0 * std::numbers::pi * 2.0 * std::cos(std::numbers::pi / 6) * frameWidthMM();
        const double ky =
            2.0 * std::numbers::pi * 2.0 * std::sin(std::numbers::pi / 6) * frameHeightMM();
        const double halfPi = std::numbers::pi / 2;
        terms.push_back({0.04, cosineOn(area.x1, area.x2, kx, 0), cosineOn(0.62, area.y2, ky, 0)});
        // Shifting the phase by −π/2 turns each cosine into a sine, so this term supplies the
        // −sin·sin half of the identity. It needs the same ranges and amplitude as the term before
        // it, or the oblique waves break up into a checkered pattern.
        terms.push_back(
            {-0.04, cosineOn(area.x1, area.x2, kx, -halfPi), cosineOn(0.62, area.y2, ky, -halfPi)});
    }
    return VirtualFilm(std::move(terms));
}

double VirtualFilm::transmittance(double x0, double x1, double y0, double y1) const {
    double sum = 0;
    for (const auto& term : terms_) {
        // The vertical mean is taken first because a zero there spares the horizontal one.
        double v = term.v.average(y0, y1);
        if (v != 0.0) {
            sum += term.weight * term.u.average(x0, x1) * v;
        }
    }
    return sum;
}

void VirtualFilm::columnFactors(double x0, double x1, std::span<float> out) const {
    // `out` needs room for one entry per term, in term order. The weight is left out here and
    // included in rowFactors, so multiplying the two term by term and summing gives the
    // transmittance with each weight applied once.
    for (std::size_t k = 0; k < terms_.size(); ++k) {
        out[k] = static_cast<float>(terms_[k].u.average(x0, x1));
    }
}

void VirtualFilm::rowFactors(double y0, double y1, std::span<float> out) const {
    for (std::size_t k = 0; k < terms_.size(); ++k) {
        out[k] = static_cast<float>(terms_[k].weight * terms_[k].v.average(y0, y1));
    }
}

FilmImage VirtualFilm::render(const FrameRect& rect, int dpi) const {
    FilmImage image;
    if (dpi <= 0) {
        return image;
    }
    const double pixelX = 1.0 / (dpi * frameWidthInches());
    const double pixelY = 1.0 / (dpi * frameHeightInches());
    // Partial pixels at the far edge are dropped. The small addend keeps a rectangle of exactly
    // 100 pixels from becoming 99 when the division comes out as 99.9999999999.
    image.width = std::max(0, static_cast<int>(std::floor((rect.x2 - rect.x1) / pixelX + 1e-9)));
    image.height = std::max(0, static_cast<int>(std::floor((rect.y2 - rect.y1) / pixelY + 1e-9)));
    const auto width = static_cast<std::size_t>(image.width);
    const std::size_t count = terms_.size();
    image.transmittance.assign(width * static_cast<std::size_t>(image.height), 0.0f);

    // Column factors once per column, in double precision: the truth is the reference.
    std::vector<double> columns(count * width);
    for (std::size_t i = 0; i < width; ++i) {
        double x0 = rect.x1 + static_cast<double>(i) * pixelX;
        for (std::size_t k = 0; k < count; ++k) {
            // Values of one term lie next to each other across the row, so the inner loop below
            // runs through contiguous memory.
            columns[k * width + i] = terms_[k].u.average(x0, x0 + pixelX);
        }
    }
#pragma omp parallel
    {
        // Declared inside the parallel region, so each thread sums into its own buffer and has to
        // clear it for every row. Threads write to separate rows of the image and need no lock.
        std::vector<double> row(width);
#pragma omp for schedule(dynamic, 16)
        for (int j = 0; j < image.height; ++j) {
            double y0 = rect.y1 + j * pixelY;
            std::fill(row.begin(), row.end(), 0.0);
            for (std::size_t k = 0; k < count; ++k) {
                double factor = terms_[k].weight * terms_[k].v.average(y0, y0 + pixelY);
                if (factor == 0.0) {
                    continue;
                }
                const double* column = columns.data() + k * width;
                for (std::size_t i = 0; i < width; ++i) {
                    row[i] += factor * column[i];
                }
            }
            float* out = image.transmittance.data() + static_cast<std::size_t>(j) * width;
            for (std::size_t i = 0; i < width; ++i) {
                // Narrowed to float only after the sum is complete, so that large terms which
                // cancel do not leave single-precision errors behind.
                out[i] = static_cast<float>(row[i]);
            }
        }
    }
    return image;
}

}  // namespace lumivex
