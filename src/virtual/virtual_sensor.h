// The virtual scanner's CCD: per-photosite response (lamp profile × response
// non-uniformity × lamp level) and dark offsets, fixed for a seed, and the counter-based
// random numbers that make its temporal noise the same whatever thread renders a line.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace lumivex {

// 32-bit integer hash with good avalanche (the "lowbias32" mixer). Cheap enough to run
// once per sample in a vectorised loop.
inline uint32_t mixBits32(uint32_t x) {
    x ^= x >> 16;
    x *= 0x7feb352dU;
    x ^= x >> 15;
    x *= 0x846ca68bU;
    x ^= x >> 16;
    return x;
}

// 64-bit mixer (splitmix64 finaliser) for keys and the fixed pattern.
inline uint64_t mixBits64(uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// An approximately normal deviate (mean 0, variance 1) from the four bytes of a hash:
// their sum is Irwin–Hall distributed, close to normal and bounded at ±3.45.
inline float normalFromHash(uint32_t h) {
    int sum = static_cast<int>(h & 0xFFu) + static_cast<int>((h >> 8) & 0xFFu) +
              static_cast<int>((h >> 16) & 0xFFu) + static_cast<int>(h >> 24);
    // Four uniform bytes: mean 510, variance 4 × (256² − 1) / 12.
    return static_cast<float>(sum - 510) * (1.0f / 147.7984f);
}

class VirtualSensor {
  public:
    // `fixedPattern` false gives every photosite the nominal response and dark level.
    VirtualSensor(uint64_t seed, bool fixedPattern);

    // Signal of photosite `pixel` in channel `channel` through the clear field at gain 0,
    // offset 0 and the reference exposure, in 16-bit units above the dark level; 0 for the
    // masked optical-black pixels and for pixels beyond the sensor.
    float response(int channel, int pixel) const;
    // The photosite's dark offset relative to the channel's dark level.
    float darkOffset(int channel, int pixel) const;
    // Relative lamp intensity seen by a photosite (1 at the lamp's centre).
    static double lampProfile(double pixel);

  private:
    std::array<std::vector<float>, 3> response_;
    std::array<std::vector<float>, 3> dark_;
};

}  // namespace lumivex
