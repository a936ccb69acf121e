// LZW encoding of single TIFF strips into memory, so that several threads can each encode
// their share of a picture's strips and the writer stores the finished strips in order with
// TIFFWriteRawStrip.
//
// The encoder is our own rather than libtiff's: libtiff's costs about twice as much per byte,
// and on a 7200-dpi frame the encoding is most of what the user waits for once the scanner
// has stopped. It writes the LZW flavour TIFF defines (codes of 9 to 12 bits, most
// significant bit first, Clear 256 and EndOfInformation 257, the code width growing one code
// early, a Clear when the table would pass 4093 entries), and like libtiff it starts every
// strip with a fresh table and a fresh predictor, so a strip encoded on its own is the strip a
// sequential writer would have produced.
#pragma once

#include <tiffio.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace lumivex {

// The layout every strip of one picture shares: one grey sample per pixel, LZW with the
// horizontal predictor.
struct TiffStripLayout {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t rowsPerStrip = 0;
    int bits = 16;
};

// Sets the layout tags (size, sample format, compression, predictor, rows per strip) on a
// TIFF opened for writing. Returns false when libtiff refuses one.
bool setStripLayoutTags(TIFF* tif, const TiffStripLayout& layout);

// One row as the horizontal predictor stores it: each sample minus its left neighbour (the
// first sample as it is), modulo 2^16, in native byte order; `out` takes width * 2 bytes.
void predictRow16(const uint16_t* row, std::size_t width, uint8_t* out);
// The same for an 8-bit picture made of the high bytes of `row`; `out` takes width bytes.
void predictRow8(const uint16_t* row, std::size_t width, uint8_t* out);

// TIFF's LZW over one strip's bytes. One encoder per thread; its table is reused.
class TiffLzwEncoder {
  public:
    TiffLzwEncoder() = default;

    // The code stream of `bytes`: Clear, the codes, EndOfInformation, padded to a whole
    // byte. Valid until the next call.
    std::span<const uint8_t> encode(std::span<const uint8_t> bytes);

  private:
    // Open addressing over (prefix code, next byte) keys; the table never holds more than
    // 3836 entries, so with 8192 slots the probe sequences stay short and the whole table
    // fits in the first-level cache.
    static constexpr int kHashBits = 13;
    static constexpr std::size_t kSlots = std::size_t{1} << kHashBits;

    // Each slot: the key (prefix code << 8 | byte) in the top 20 bits, its code in the low
    // 12; 0 marks a free slot (no code below 258 is ever stored).
    std::array<uint32_t, kSlots> slots_{};
    std::vector<uint8_t> out_;
};

// Predictor and LZW for whole strips of a picture whose rows are 16-bit grey values.
class LzwStripEncoder {
  public:
    explicit LzwStripEncoder(const TiffStripLayout& layout) : layout_(layout) {}

    // Encodes the `count` rows starting at `rows` (`stride` values apart) as one strip,
    // storing `layout.bits` bits per sample (8: the high bytes). Valid until the next call.
    std::span<const uint8_t> encode(const uint16_t* rows, std::size_t stride, std::size_t count);

  private:
    TiffStripLayout layout_;
    std::vector<uint8_t> predicted_;
    TiffLzwEncoder lzw_;
};

}  // namespace lumivex
