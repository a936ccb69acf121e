#include "imaging/tiff_strip_encoder.h"

#include <algorithm>
#include <cstring>

namespace lumivex {

namespace {

constexpr uint32_t kClearCode = 256;
constexpr uint32_t kEndCode = 257;
constexpr uint32_t kFirstFreeCode = 258;
// The table is full once this code would be assigned: a Clear follows instead.
constexpr uint32_t kFullTable = 4094;
constexpr int kMinCodeBits = 9;
constexpr int kMaxCodeBits = 12;

// Codes go out most significant bit first; whole 32-bit words leave the accumulator at once.
class CodeWriter {
  public:
    explicit CodeWriter(uint8_t* out) : out_(out) {}

    void put(uint32_t code, int bits) {
        pending_ = (pending_ << bits) | code;
        pendingBits_ += bits;
        if (pendingBits_ >= 32) {
            pendingBits_ -= 32;
            const auto word = static_cast<uint32_t>(pending_ >> pendingBits_);
            const uint8_t bytes[4] = {static_cast<uint8_t>(word >> 24),
                                      static_cast<uint8_t>(word >> 16),
                                      static_cast<uint8_t>(word >> 8), static_cast<uint8_t>(word)};
            std::memcpy(out_, bytes, 4);
            out_ += 4;
        }
    }
    // Writes what is left, the last byte padded with zero bits; returns the end.
    uint8_t* finish() {
        while (pendingBits_ >= 8) {
            pendingBits_ -= 8;
            *out_++ = static_cast<uint8_t>(pending_ >> pendingBits_);
        }
        if (pendingBits_ > 0) {
            *out_++ = static_cast<uint8_t>(pending_ << (8 - pendingBits_));
        }
        return out_;
    }

  private:
    uint8_t* out_;
    uint64_t pending_ = 0;
    int pendingBits_ = 0;
};

// The last code that still fits in `bits` bits as the next code to assign. TIFF grows the
// width one code early (when the next code is 2^bits - 1, not 2^bits); at 12 bits the table
// is cleared before it would need a 13th.
uint32_t lastCodeFor(int bits) {
    return bits == kMaxCodeBits ? kFullTable - 1 : (uint32_t{1} << bits) - 1;
}

}  // namespace

bool setStripLayoutTags(TIFF* tif, const TiffStripLayout& layout) {
    return TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, layout.width) &&
           TIFFSetField(tif, TIFFTAG_IMAGELENGTH, layout.height) &&
           TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, static_cast<uint16_t>(layout.bits)) &&
           TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, static_cast<uint16_t>(1)) &&
           TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK) &&
           TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
           TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_LZW) &&
           // Differencing neighbours first makes film grain compress far better, and every
           // TIFF reader that knows LZW knows the predictor.
           TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL) &&
           TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, layout.rowsPerStrip);
}

void predictRow16(const uint16_t* row, std::size_t width, uint8_t* out) {
    uint16_t left = 0;
    for (std::size_t x = 0; x < width; ++x) {
        const auto difference = static_cast<uint16_t>(row[x] - left);
        std::memcpy(out + x * 2, &difference, 2);
        left = row[x];
    }
}

void predictRow8(const uint16_t* row, std::size_t width, uint8_t* out) {
    uint8_t left = 0;
    for (std::size_t x = 0; x < width; ++x) {
        const auto high = static_cast<uint8_t>(row[x] >> 8);
        out[x] = static_cast<uint8_t>(high - left);
        left = high;
    }
}

std::span<const uint8_t> TiffLzwEncoder::encode(std::span<const uint8_t> bytes) {
    // At worst every byte becomes a 12-bit code, plus the Clear codes and the two at the ends.
    out_.resize(bytes.size() * 3 / 2 + bytes.size() / 1000 * 2 + 16);
    CodeWriter writer(out_.data());
    int bits = kMinCodeBits;
    writer.put(kClearCode, bits);
    if (bytes.empty()) {
        writer.put(kEndCode, bits);
        out_.resize(static_cast<std::size_t>(writer.finish() - out_.data()));
        return out_;
    }

    std::fill(slots_.begin(), slots_.end(), 0u);
    uint32_t next = kFirstFreeCode;
    uint32_t lastForWidth = lastCodeFor(bits);
    const uint8_t* p = bytes.data();
    const uint8_t* const end = p + bytes.size();
    uint32_t prefix = *p++;  // the code of the longest string matched so far
    while (p < end) {
        const uint32_t byte = *p++;
        const uint32_t key = (prefix << 8) | byte;
        // Fibonacci hashing spreads the keys over the slots; linear probing from there.
        auto slot = static_cast<std::size_t>((key * 0x9E3779B1u) >> (32 - kHashBits));
        uint32_t entry = slots_[slot];
        while (entry != 0 && (entry >> 12) != key) {
            slot = (slot + 1) & (kSlots - 1);
            entry = slots_[slot];
        }
        if (entry != 0) {
            prefix = entry & 0xFFF;
            continue;
        }
        // The string ends here: its code goes out and the string plus this byte gets the next.
        writer.put(prefix, bits);
        slots_[slot] = (key << 12) | next;
        ++next;
        prefix = byte;
        if (next > lastForWidth) {
            if (next == kFullTable) {
                writer.put(kClearCode, bits);
                std::fill(slots_.begin(), slots_.end(), 0u);
                bits = kMinCodeBits;
                next = kFirstFreeCode;
            } else {
                ++bits;
            }
            lastForWidth = lastCodeFor(bits);
        }
    }
    writer.put(prefix, bits);
    // The reader adds a table entry for that last code before it reads the end code, and
    // reads the end code with the width that entry leads to. When that entry fills the
    // table, a Clear comes first (as libtiff writes it) and the end code has 9 bits.
    ++next;
    if (next == kFullTable) {
        writer.put(kClearCode, bits);
        bits = kMinCodeBits;
    } else if (next > lastForWidth) {
        ++bits;
    }
    writer.put(kEndCode, bits);
    out_.resize(static_cast<std::size_t>(writer.finish() - out_.data()));
    return out_;
}

std::span<const uint8_t> LzwStripEncoder::encode(const uint16_t* rows, std::size_t stride,
                                                 std::size_t count) {
    const std::size_t width = layout_.width;
    const std::size_t rowBytes = width * static_cast<std::size_t>(layout_.bits / 8);
    predicted_.resize(rowBytes * count);
    for (std::size_t y = 0; y < count; ++y) {
        uint8_t* out = predicted_.data() + y * rowBytes;
        if (layout_.bits == 8) {
            predictRow8(rows + y * stride, width, out);
        } else {
            predictRow16(rows + y * stride, width, out);
        }
    }
    return lzw_.encode(predicted_);
}

}  // namespace lumivex
