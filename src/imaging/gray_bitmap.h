// The grey bitmap handed to a display layer, and the grey gamma-2.2 colour profile that
// describes both the bitmap and every file Lumivex writes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace lumivex {

// A plain grey bitmap: no alpha, one component per pixel of `bitsPerComponent` bits (8 or 16),
// rows of `bytesPerRow` bytes. 16-bit values are stored little-endian whatever the host.
// Its colour space is grey with gamma 2.2 (grayGamma22Profile).
struct GrayBitmap {
    int width = 0;
    int height = 0;
    int bitsPerComponent = 8;
    int bytesPerRow = 0;
    std::vector<uint8_t> data;

    bool operator==(const GrayBitmap&) const = default;
};

// 16 bits: the values themselves; 8 bits: the high byte of each (v >> 8). None when `bits` is
// neither, the size is not positive, or `pixels` holds fewer than width * height values.
std::optional<GrayBitmap> makeGrayBitmap(int width, int height, std::span<const uint16_t> pixels,
                                         int bits);

// An ICC profile (grey, D50 white, tone curve gamma 2.2) made once with Little CMS. Empty if
// it could not be made, in which case files are written without a profile.
const std::vector<uint8_t>& grayGamma22Profile();

}  // namespace lumivex
