#include "virtual/virtual_line_renderer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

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

double frontEndGain(int code) { return P::kGainBase / (P::kGainBase - std::clamp(code, 0, 63)); }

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
            activeTerms_.push_back(static_cast<int>(k));
            columnFactors_.insert(columnFactors_.end(), perTerm[k].begin(), perTerm[k].end());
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
            if (setup_.deadPixelPairs && (i % P::kShadingEntriesPerBlock == 10 ||
                                          i % P::kShadingEntriesPerBlock == 11)) {
                response = 0;
            }
            double signal = gain * response * light;
            signal_[c][i] = static_cast<float>(signal);
            offset_[c][i] = static_cast<float>(gain * (P::kDarkLevel[c] + dark + offsetDN));
            shotVariance_[c][i] = static_cast<float>(gain * signal / (P::kElectronsPerDN * f));
        }
    }
}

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

void VirtualLineRenderer::filmRowInto(int line, int channel, bool even,
                                      std::vector<float>& factors, float* out) const {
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
    std::fill(out, out + pixelCount_, 0.0f);
    for (std::size_t a = 0; a < activeTerms_.size(); ++a) {
        const float factor = factors[a];
        if (factor == 0.0f) {
            continue;
        }
        const float* column = columnFactors_.data() + a * pixelCount_;
        for (std::size_t i = 0; i < pixelCount_; ++i) {
            out[i] += factor * column[i];
        }
    }
}

std::vector<float> VirtualLineRenderer::filmRow(int line, int channel, bool even) const {
    std::vector<float> factors;
    std::vector<float> row(pixelCount_);
    filmRowInto(line, channel, even, factors, row.data());
    return row;
}

void VirtualLineRenderer::renderLine(int line, uint8_t* out, Scratch& s) const {
    const std::size_t n = pixelCount_;
    const uint32_t lineKey =
        mixBits32(static_cast<uint32_t>(setup_.noiseKey) ^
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
            const float* share = evenShare_.data();
            float* blend = s.film.data();
            for (std::size_t i = 0; i < n; ++i) {
                blend[i] = s.odd[i] + share[i] * (s.even[i] - s.odd[i]);
            }
            film = blend;
        }

        const float* signal = signal_[c].data();
        const float* offset = offset_[c].data();
        const float* shot = shotVariance_[c].data();
        const float read = readVariance_[c];
        uint16_t* values = s.values[c].data();
        if (setup_.noise) {
            for (std::size_t i = 0; i < n; ++i) {
                float t = std::max(film[i], 0.0f);
                uint32_t h = mixBits32(lineKey ^ (static_cast<uint32_t>(3 * i + c) * 0x85EBCA6Bu));
                float v = signal[i] * t + offset[i] +
                          std::sqrt(read + shot[i] * t) * normalFromHash(h);
                v = std::min(std::max(v, 0.0f), 65535.0f);
                values[i] = static_cast<uint16_t>(v + 0.5f);
            }
        } else {
            for (std::size_t i = 0; i < n; ++i) {
                float t = std::max(film[i], 0.0f);
                float v = signal[i] * t + offset[i];
                v = std::min(std::max(v, 0.0f), 65535.0f);
                values[i] = static_cast<uint16_t>(v + 0.5f);
            }
        }
    }

    // Interleave R G B per pixel, little-endian, through the ASIC's shading correction.
    const uint16_t* r = s.values[0].data();
    const uint16_t* g = s.values[1].data();
    const uint16_t* b = s.values[2].data();
    if (setup_.shading) {
        const uint16_t* dark = setup_.shadingDark.data();
        const uint16_t* gain = setup_.shadingGain.data();
        for (std::size_t i = 0; i < n; ++i) {
            const uint16_t raw[3] = {r[i], g[i], b[i]};
            for (int c = 0; c < 3; ++c) {
                std::size_t w = 3 * i + static_cast<std::size_t>(c);
                uint32_t above = raw[c] > dark[w] ? static_cast<uint32_t>(raw[c] - dark[w]) : 0u;
                uint32_t v = std::min<uint32_t>((above * gain[w]) >> 13, 65535u);
                out[6 * i + 2 * c] = static_cast<uint8_t>(v);
                out[6 * i + 2 * c + 1] = static_cast<uint8_t>(v >> 8);
            }
        }
    } else {
        for (std::size_t i = 0; i < n; ++i) {
            out[6 * i + 0] = static_cast<uint8_t>(r[i]);
            out[6 * i + 1] = static_cast<uint8_t>(r[i] >> 8);
            out[6 * i + 2] = static_cast<uint8_t>(g[i]);
            out[6 * i + 3] = static_cast<uint8_t>(g[i] >> 8);
            out[6 * i + 4] = static_cast<uint8_t>(b[i]);
            out[6 * i + 5] = static_cast<uint8_t>(b[i] >> 8);
        }
    }
}

void VirtualLineRenderer::render(int first, int count, uint8_t* out) const {
    const std::size_t bytes = lineBytes();
    if (count <= 0 || bytes == 0) {
        return;
    }
#pragma omp parallel if (count > 1)
    {
        Scratch scratch(pixelCount_, activeTerms_.size());
#pragma omp for schedule(static)
        for (int k = 0; k < count; ++k) {
            renderLine(first + k, out + static_cast<std::size_t>(k) * bytes, scratch);
        }
    }
}

}  // namespace lumivex
