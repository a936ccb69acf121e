/*
 * Builds, for three channels, one table of light response and one of dark offsets, and answers
 * lookups from them. Each entry is derived from a hash of seed, channel and pixel, so the same
 * seed gives the same sensor. The tables are filled in the constructor and the lookups only read
 * them.
 */
#include "virtual/virtual_sensor.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "virtual/virtual_physics.h"

namespace lumivex {
namespace {

// A standard normal deviate from two hashed uniforms (Box–Muller); only used for the
// fixed pattern, a few tens of thousands of values.
double gaussian(uint64_t key) {
    uint64_t a = mixBits64(key);
    uint64_t b = mixBits64(a ^ 0x5851f42d4c957f2dULL);
    // Adding one keeps u1 above zero, so the logarithm stays finite.
    double u1 = (static_cast<double>(a >> 11) + 1.0) / 9007199254740993.0;  // (0, 1]
    double u2 = static_cast<double>(b >> 11) / 9007199254740992.0;
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * std::numbers::pi * u2);
}

}  // namespace

VirtualSensor::VirtualSensor(uint64_t seed, bool fixedPattern) {
    using P = VirtualPhysics;
    for (int c = 0; c < 3; ++c) {
        response_[c].resize(P::kSensorPixels);
        dark_[c].resize(P::kSensorPixels);
        for (int p = 0; p < P::kSensorPixels; ++p) {
            // The channel sits at bit 40, far above the pixel number, so no two photosites share a
            // key. Bit 60 then separates the dark deviate from the response deviate of the same
            // photosite.
            uint64_t key =
                mixBits64(seed) ^ (static_cast<uint64_t>(c) << 40) ^ static_cast<uint64_t>(p);
            double prnu = fixedPattern ? P::kResponseNonUniformity * gaussian(key) : 0.0;
            double dsnu = fixedPattern ? P::kDarkNonUniformity * gaussian(key ^ (1ULL << 60)) : 0.0;
            double light = p < P::kOpticalBlackPixels
                               ? 0.0
                               : P::kLampLevel[c] * lampProfile(p + 0.5) * (1.0 + prnu);
            response_[c][p] = static_cast<float>(light);
            dark_[c][p] = static_cast<float>(dsnu);
        }
    }
}

float VirtualSensor::response(int channel, int pixel) const {
    if (pixel < 0 || pixel >= VirtualPhysics::kSensorPixels) {
        return 0.0f;
    }
    return response_[channel][pixel];
}

float VirtualSensor::darkOffset(int channel, int pixel) const {
    if (pixel < 0 || pixel >= VirtualPhysics::kSensorPixels) {
        return 0.0f;
    }
    return dark_[channel][pixel];
}

double VirtualSensor::lampProfile(double pixel) {
    using P = VirtualPhysics;
    double u = (pixel - P::kLampCentrePixel) / P::kLampHalfWidthPixels;
    // The falloff is a parabola: 1 at the centre and 1 - kLampFalloff at one half width. The clamp
    // stops distant pixels from getting negative light.
    return std::max(0.0, 1.0 - P::kLampFalloff * u * u);
}

}  // namespace lumivex
