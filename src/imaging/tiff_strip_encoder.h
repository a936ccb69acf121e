// LZW encoding of single TIFF strips into memory, so that several threads can each encode
// their share of a picture's strips and the writer stores the finished strips in order with
// TIFFWriteRawStrip. Every strip restarts the LZW dictionary and the predictor, so a strip
// encoded on its own is byte for byte the strip a sequential writer would have produced.
#pragma once

#include <tiffio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/large_buffer.h"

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

class LzwStripEncoder {
  public:
    explicit LzwStripEncoder(const TiffStripLayout& layout);
    ~LzwStripEncoder();
    LzwStripEncoder(const LzwStripEncoder&) = delete;
    LzwStripEncoder& operator=(const LzwStripEncoder&) = delete;

    bool isOpen() const { return tif_ != nullptr; }

    // Encodes strip `strip` from `rows` (its rows as they are stored, native byte order).
    // libtiff may difference `rows` in place. The result stays valid until the next call;
    // nothing when libtiff fails.
    std::optional<std::span<const uint8_t>> encode(uint32_t strip, std::span<uint8_t> rows);

    // The memory "file" libtiff writes into: it keeps only the bytes written since the last
    // strip began, and reports offsets as if it kept everything.
    struct Sink {
        // Grown without zeroing: every byte is written before it is read.
        std::vector<uint8_t, UninitialisedBufferAllocator<uint8_t>> bytes;
        uint64_t base = 0;  // file offset of bytes[0]
        uint64_t position = 0;
        uint64_t end = 0;
    };

  private:
    std::unique_ptr<Sink> sink_;
    TIFF* tif_ = nullptr;
};

}  // namespace lumivex
