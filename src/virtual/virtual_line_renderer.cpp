// The per-sample loops clamp with float comparisons; they vectorise only when the
// comparisons may be if-converted, i.e. without trapping math, which changes no result.
// The pragma comes first because functions compiled with different options are not
// inlined into each other.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("no-trapping-math")
#endif

#include "virtual/virtual_line_renderer.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <memory>

#include <omp.h>

#include "virtual/virtual_film.h"
#include "virtual/virtual_physics.h"
#include "virtual/virtual_sensor.h"

namespace lumivex {
namespace {

using P = VirtualPhysics;

// Frame x (unmirrored) of a position on the sensor, in sensor pixels: rows arrive
// mirrored, so the frame's left edge lies at the far end of the window.
double frameXOfSensor(double sensorPixel) {
    return 1.0 - (sensorPixel - P::kFrameFirstSensorPixel) / P::kFrameWidthSensorPixels;
}

double frontEndGain(int code) {
    return P::kGainBase / (P::kGainBase - std::clamp(code, 0, 63));
}

// The per-sample kernels. On x86-64 each is also compiled for AVX2 and the best version is
// picked when the program starts.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define LUMIVEX_KERNEL __attribute__((target_clones("avx2", "default")))
#else
#define LUMIVEX_KERNEL
#endif

LUMIVEX_KERNEL void addScaled(float* __restrict out, const float* __restrict column, float factor,
                              std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        out[i] += factor * column[i];
    }
}

LUMIVEX_KERNEL void assignScaled(float* __restrict out, const float* __restrict column,
                                 float factor, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = factor * column[i];
    }
}

LUMIVEX_KERNEL void blendRows(float* __restrict out, const float* __restrict odd,
                              const float* __restrict even, const float* __restrict share,
                              std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = odd[i] + share[i] * (even[i] - odd[i]);
    }
}

// Square root for the noise amplitude (x > 0): x times a reciprocal square root from a
// bit-level first guess and two Newton steps, about 5e-6 relative error and no division.
// Unlike the library's square root it sets no errno, so the loop around it vectorises,
// and it gives the same result on every instruction set.
inline float noiseSqrt(float x) {
    float r = std::bit_cast<float>(0x5f3759dfu - (std::bit_cast<uint32_t>(x) >> 1));
    r = r * (1.5f - 0.5f * x * r * r);
    r = r * (1.5f - 0.5f * x * r * r);
    return x * r;
}

// One channel of a line: signal × transmittance + offset, with photon and read noise
// from a counter-based hash of (line, sample), rounded and clamped to 16 bits.
LUMIVEX_KERNEL void noisySamples(uint16_t* __restrict out, const float* __restrict film,
                                 const float* __restrict signal, const float* __restrict offset,
                                 const float* __restrict shot, float read, uint32_t lineKey,
                                 uint32_t channel, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        float t = film[i] > 0.0f ? film[i] : 0.0f;
        uint32_t index = 3u * static_cast<uint32_t>(i) + channel;
        uint32_t h = mixBits32(lineKey ^ (index * 0x85EBCA6Bu));
        float v = signal[i] * t + offset[i] + noiseSqrt(read + shot[i] * t) * normalFromHash(h);
        v = v > 0.0f ? v : 0.0f;
        v = v < 65535.0f ? v : 65535.0f;
        out[i] = static_cast<uint16_t>(static_cast<int>(v + 0.5f));
    }
}

LUMIVEX_KERNEL void quietSamples(uint16_t* __restrict out, const float* __restrict film,
                                 const float* __restrict signal, const float* __restrict offset,
                                 std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        float t = film[i] > 0.0f ? film[i] : 0.0f;
        float v = signal[i] * t + offset[i];
        v = v > 0.0f ? v : 0.0f;
        v = v < 65535.0f ? v : 65535.0f;
        out[i] = static_cast<uint16_t>(static_cast<int>(v + 0.5f));
    }
}

LUMIVEX_KERNEL void interleave(uint16_t* __restrict out, const uint16_t* __restrict r,
                               const uint16_t* __restrict g, const uint16_t* __restrict b,
                               std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        out[3 * i] = r[i];
        out[3 * i + 1] = g[i];
        out[3 * i + 2] = b[i];
    }
}

// The ASIC's shading correction over interleaved samples: (in − dark) × gain / 8192.
LUMIVEX_KERNEL void shade(uint16_t* __restrict words, const uint16_t* __restrict dark,
                          const uint16_t* __restrict gain, std::size_t count) {
    for (std::size_t w = 0; w < count; ++w) {
        uint32_t above = words[w] > dark[w] ? static_cast<uint32_t>(words[w] - dark[w]) : 0u;
        uint32_t v = (above * gain[w]) >> 13;
        words[w] = static_cast<uint16_t>(v < 65535u ? v : 65535u);
    }
}

}  // namespace

struct VirtualLineRenderer::Scratch {
    std::vector<float> factors;
    std::vector<float> evenFactors;
    std::vector<float> odd;
    std::vector<float> even;
    std::vector<float> film;
    std::array<std::vector<uint16_t>, 3> values;

    Scratch(std::size_t pixels, std::size_t terms)
        : factors(terms), evenFactors(terms), odd(pixels), even(pixels), film(pixels) {
        for (auto& v : values) {
            v.resize(pixels);
        }
    }
};

VirtualLineRenderer::VirtualLineRenderer(AcquisitionSetup setup, const VirtualSensor& sensor,
                                         const VirtualFilm& film)
    : setup_(std::move(setup)), film_(film) {
    const int f = std::max(setup_.pixelFactor, 1);
    setup_.pixelFactor = f;
    scratch_.resize(static_cast<std::size_t>(std::max(omp_get_max_threads(), 1)));
    pixelCount_ = static_cast<std::size_t>(std::max(setup_.pixels, 0));
    const std::size_t n = pixelCount_;

    // Film: the column factors of every term over each output pixel's footprint.
    std::vector<float> column(film_.termCount());
    std::vector<std::vector<float>> perTerm(film_.termCount(), std::vector<float>(n));
    std::vector<bool> used(film_.termCount(), false);
    for (std::size_t i = 0; i < n; ++i) {
        double s0 = setup_.startPixel + static_cast<double>(f) * static_cast<double>(i);
        double x0 = frameXOfSensor(s0 + f) - setup_.placement.shiftX;
        double x1 = frameXOfSensor(s0) - setup_.placement.shiftX;
        film_.columnFactors(x0, x1, column);
        for (std::size_t k = 0; k < column.size(); ++k) {
            perTerm[k][i] = column[k];
            used[k] = used[k] || column[k] != 0.0f;
        }
    }
    for (std::size_t k = 0; k < perTerm.size(); ++k) {
        if (used[k]) {
            const auto& factors = perTerm[k];
            auto nonZero = [](float v) { return v != 0.0f; };
            auto begin = std::find_if(factors.begin(), factors.end(), nonZero) - factors.begin();
            auto end = factors.rend() - std::find_if(factors.rbegin(), factors.rend(), nonZero);
            activeTerms_.push_back(static_cast<int>(k));
            termColumns_.emplace_back(static_cast<std::size_t>(begin),
                                      static_cast<std::size_t>(end));
            columnFactors_.insert(columnFactors_.end(), factors.begin(), factors.end());
        }
    }

    // Stagger. The two photosite rows are read out separately; an output pixel takes one
    // row: at odd averaging factors (7200, 2400, 1440 dpi) the row of its first photosite,
    // so neighbouring pixels alternate between the rows; at even factors the CCD runs its
    // half-resolution readout of the leading (odd) row, and no pixel trails.
    evenShare_.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        long first = setup_.startPixel + static_cast<long>(f) * static_cast<long>(i);
        float share = f % 2 == 0 ? 0.0f : (first % 2 == 0 ? 1.0f : 0.0f);
        evenShare_[i] = share;
        anyEven_ = anyEven_ || share > 0.0f;
        anyOdd_ = anyOdd_ || share < 1.0f;
    }

    // Sensor and front end, per channel and output pixel.
    const float light = setup_.lampOn ? static_cast<float>(setup_.exposureScale) : 0.0f;
    for (int c = 0; c < 3; ++c) {
        const double gain = frontEndGain(setup_.gainCodes[c]);
        const double offsetDN = setup_.offsetCodes[c] * P::kOffsetDNPerCode;
        readVariance_[c] = static_cast<float>(gain * gain * P::kReadNoise * P::kReadNoise / f);
        signal_[c].resize(n);
        offset_[c].resize(n);
        shotVariance_[c].resize(n);
        for (std::size_t i = 0; i < n; ++i) {
            double response = 0;
            double dark = 0;
            for (int q = 0; q < f; ++q) {
                int pixel = setup_.startPixel + f * static_cast<int>(i) + q;
                response += sensor.response(c, pixel);
                dark += sensor.darkOffset(c, pixel);
            }
            response /= f;
            dark /= f;
            if (setup_.deadPixelPairs &&
                (i % P::kShadingEntriesPerBlock == 10 || i % P::kShadingEntriesPerBlock == 11)) {
                response = 0;
            }
            double signal = gain * response * light;
            signal_[c][i] = static_cast<float>(signal);
            offset_[c][i] = static_cast<float>(gain * (P::kDarkLevel[c] + dark + offsetDN));
            shotVariance_[c][i] = static_cast<float>(gain * signal / (P::kElectronsPerDN * f));
        }
    }
}

VirtualLineRenderer::~VirtualLineRenderer() = default;

void VirtualLineRenderer::carriageSpan(int line, double& from, double& to) const {
    if (!setup_.motorised) {
        from = to = setup_.startSteps;
        return;
    }
    from = setup_.startSteps + line * setup_.stepsPerLine;
    to = from + setup_.stepsPerLine;
    from = std::clamp(from, 0.0, P::kTravelLimitSteps);
    to = std::clamp(to, 0.0, P::kTravelLimitSteps);
}

void VirtualLineRenderer::filmRowInto(int line, int channel, bool even, std::vector<float>& factors,
                                      float* out) const {
    double from = 0;
    double to = 0;
    carriageSpan(line, from, to);
    // The G and B rows, and the even photosites, look at film the reference row (R, odd)
    // saw earlier in the travel: 2 motor steps per line of 1/7200 inch.
    double lagSteps = 2.0 * (P::kColourRowLines[channel] + (even ? P::kEvenPixelTrailLines : 0));
    const FilmPlacement& place = setup_.placement;
    auto filmY = [&](double steps) {
        double y = (steps - lagSteps - P::kFrameTopSteps) / P::kFrameHeightSteps;
        return y * (1.0 - place.scaleY) - place.shiftY;
    };
    double y0 = filmY(from);
    double y1 = filmY(to);
    const auto& terms = film_.terms();
    factors.resize(activeTerms_.size());
    for (std::size_t a = 0; a < activeTerms_.size(); ++a) {
        const FilmTerm& term = terms[static_cast<std::size_t>(activeTerms_[a])];
        factors[a] = static_cast<float>(term.weight * term.v.average(y0, y1));
    }
    bool cleared = false;
    for (std::size_t a = 0; a < activeTerms_.size(); ++a) {
        const float factor = factors[a];
        if (factor == 0.0f) {
            continue;
        }
        const auto [begin, end] = termColumns_[a];
        const float* column = columnFactors_.data() + a * pixelCount_;
        if (!cleared && begin == 0 && end == pixelCount_) {
            // A term over the whole window (the holder) starts the row.
            assignScaled(out, column, factor, pixelCount_);
        } else {
            if (!cleared) {
                std::fill(out, out + pixelCount_, 0.0f);
            }
            addScaled(out + begin, column + begin, factor, end - begin);
        }
        cleared = true;
    }
    if (!cleared) {
        std::fill(out, out + pixelCount_, 0.0f);
    }
}

std::vector<float> VirtualLineRenderer::filmRow(int line, int channel, bool even) const {
    std::vector<float> factors;
    std::vector<float> row(pixelCount_);
    filmRowInto(line, channel, even, factors, row.data());
    return row;
}

void VirtualLineRenderer::renderLine(int line, uint16_t* out, Scratch& s) const {
    const std::size_t n = pixelCount_;
    const uint32_t lineKey = mixBits32(static_cast<uint32_t>(setup_.noiseKey) ^
                                       mixBits32(static_cast<uint32_t>(line) * 0x9E3779B1u +
                                                 static_cast<uint32_t>(setup_.noiseKey >> 32)));
    for (int c = 0; c < 3; ++c) {
        // Film seen by this channel's photosites, blended by each pixel's share of the
        // trailing (even) row.
        const float* film = nullptr;
        if (!anyEven_) {
            filmRowInto(line, c, false, s.factors, s.odd.data());
            film = s.odd.data();
        } else if (!anyOdd_) {
            filmRowInto(line, c, true, s.evenFactors, s.even.data());
            film = s.even.data();
        } else {
            filmRowInto(line, c, false, s.factors, s.odd.data());
            filmRowInto(line, c, true, s.evenFactors, s.even.data());
            blendRows(s.film.data(), s.odd.data(), s.even.data(), evenShare_.data(), n);
            film = s.film.data();
        }

        uint16_t* values = s.values[c].data();
        if (setup_.noise) {
            noisySamples(values, film, signal_[c].data(), offset_[c].data(),
                         shotVariance_[c].data(), readVariance_[c], lineKey,
                         static_cast<uint32_t>(c), n);
        } else {
            quietSamples(values, film, signal_[c].data(), offset_[c].data(), n);
        }
    }

    // Interleave R G B per pixel, through the ASIC's shading correction, little-endian.
    interleave(out, s.values[0].data(), s.values[1].data(), s.values[2].data(), n);
    if (setup_.shading) {
        shade(out, setup_.shadingDark.data(), setup_.shadingGain.data(), 3 * n);
    }
    if constexpr (std::endian::native != std::endian::little) {
        for (std::size_t w = 0; w < 3 * n; ++w) {
            out[w] = static_cast<uint16_t>(out[w] << 8 | out[w] >> 8);
        }
    }
}

void VirtualLineRenderer::render(int first, int count, uint16_t* out) const {
    const std::size_t words = 3 * pixelCount_;
    if (count <= 0 || words == 0) {
        return;
    }
#pragma omp parallel if (count > 1)
    {
        // Each thread keeps its rows from batch to batch (a thread beyond the pool, in an
        // unusual OpenMP setup, gets rows of its own).
        const auto thread = static_cast<std::size_t>(omp_get_thread_num());
        std::unique_ptr<Scratch> own;
        Scratch* scratchRows = nullptr;
        if (thread < scratch_.size()) {
            if (!scratch_[thread]) {
                scratch_[thread] = std::make_unique<Scratch>(pixelCount_, activeTerms_.size());
            }
            scratchRows = scratch_[thread].get();
        } else {
            own = std::make_unique<Scratch>(pixelCount_, activeTerms_.size());
            scratchRows = own.get();
        }
        Scratch& scratch = *scratchRows;
#pragma omp for schedule(static)
        for (int k = 0; k < count; ++k) {
            renderLine(first + k, out + static_cast<std::size_t>(k) * words, scratch);
        }
    }
}

}  // namespace lumivex
