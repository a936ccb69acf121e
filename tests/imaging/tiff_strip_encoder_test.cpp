#include "imaging/tiff_strip_encoder.h"

#include <gtest/gtest.h>
#include <tiffio.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace lumivex {
namespace {

namespace fs = std::filesystem;

class TiffLzwTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("lumivex-lzw-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // A one-row, 8-bit, LZW TIFF without predictor of `width` pixels, so the strip's
    // bytes are exactly the bytes given to the encoder.
    TIFF* openStrip(const fs::path& path, const char* mode, std::size_t width) {
        TIFF* tif = TIFFOpen(path.c_str(), mode);
        if (tif && mode[0] == 'w') {
            TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(width));
            TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 1u);
            TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, static_cast<uint16_t>(8));
            TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, static_cast<uint16_t>(1));
            TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
            TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
            TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 1u);
        }
        return tif;
    }

    // What libtiff's own LZW encoder makes of `bytes`.
    std::vector<uint8_t> libtiffStrip(const std::vector<uint8_t>& bytes) {
        const fs::path path = dir_ / "libtiff.tif";
        TIFF* tif = openStrip(path, "w", bytes.size());
        std::vector<uint8_t> copy = bytes;
        TIFFWriteEncodedStrip(tif, 0, copy.data(), static_cast<tmsize_t>(copy.size()));
        TIFFClose(tif);
        tif = openStrip(path, "r", bytes.size());
        std::vector<uint8_t> raw(static_cast<std::size_t>(TIFFGetStrileByteCount(tif, 0)));
        TIFFReadRawStrip(tif, 0, raw.data(), static_cast<tmsize_t>(raw.size()));
        TIFFClose(tif);
        return raw;
    }

    // What libtiff's decoder reads from our code stream for a strip of `size` bytes.
    std::vector<uint8_t> decodedByLibtiff(std::span<const uint8_t> codes, std::size_t size) {
        const fs::path path = dir_ / "ours.tif";
        TIFF* tif = openStrip(path, "w", size);
        TIFFWriteRawStrip(tif, 0, const_cast<uint8_t*>(codes.data()),
                          static_cast<tmsize_t>(codes.size()));
        TIFFClose(tif);
        tif = openStrip(path, "r", size);
        std::vector<uint8_t> out(size);
        const tmsize_t got =
            TIFFReadEncodedStrip(tif, 0, out.data(), static_cast<tmsize_t>(out.size()));
        TIFFClose(tif);
        if (got != static_cast<tmsize_t>(size)) {
            return {};
        }
        return out;
    }

    fs::path dir_;
};

std::vector<uint8_t> noise(std::size_t n, uint32_t seed, uint8_t mask) {
    std::vector<uint8_t> out(n);
    uint32_t state = seed;
    for (auto& b : out) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        b = static_cast<uint8_t>(state & mask);
    }
    return out;
}

TEST_F(TiffLzwTest, CodeStreamEqualsLibtiffsAndDecodesBack) {
    struct Case {
        std::string name;
        std::vector<uint8_t> bytes;
    };
    std::vector<uint8_t> ramp(70000);
    for (std::size_t i = 0; i < ramp.size(); ++i) {
        ramp[i] = static_cast<uint8_t>(i / 7);
    }
    // Grain as the predictor leaves it at 16 bits: a noisy low byte, a high byte near 0.
    std::vector<uint8_t> grain = noise(262144, 7, 0xFF);
    for (std::size_t i = 1; i < grain.size(); i += 2) {
        grain[i] = grain[i] & 0x80 ? 0xFF : 0x00;
    }
    const Case cases[] = {
        {"one byte", {42}},
        {"two equal bytes", {9, 9}},
        // A string that repeats its own first byte at once (the code the reader does not
        // have yet).
        {"run", std::vector<uint8_t>(5000, 0xAB)},
        {"long run, table never full", std::vector<uint8_t>(1000000, 3)},
        // Incompressible: the code width passes 10, 11 and 12 bits and the table is cleared
        // again and again.
        {"noise", noise(100000, 1, 0xFF)},
        {"four-level noise", noise(300000, 2, 0x03)},
        {"ramp", ramp},
        {"grain", grain},
    };
    TiffLzwEncoder encoder;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> ours = [&] {
            const auto codes = encoder.encode(c.bytes);
            return std::vector<uint8_t>(codes.begin(), codes.end());
        }();
        EXPECT_EQ(decodedByLibtiff(ours, c.bytes.size()), c.bytes);
        EXPECT_EQ(ours, libtiffStrip(c.bytes));
    }
}

TEST_F(TiffLzwTest, StripsEndingAsTheTableFillsEqualLibtiffs) {
    // This noise fills the table after 3947 bytes; among these lengths one strip ends with
    // the code after which the table is full, and others just before and after it.
    const std::vector<uint8_t> bytes = noise(4050, 3, 0xFF);
    TiffLzwEncoder encoder;
    int differing = 0;
    for (std::size_t n = 3850; n <= bytes.size(); ++n) {
        const std::vector<uint8_t> prefix(bytes.begin(), bytes.begin() + static_cast<long>(n));
        const auto codes = encoder.encode(prefix);
        differing += std::vector<uint8_t>(codes.begin(), codes.end()) != libtiffStrip(prefix);
    }
    EXPECT_EQ(differing, 0);
}

TEST(TiffPredictor, RowsBecomeDifferencesOfTheirLeftNeighbour) {
    const uint16_t row[] = {1000, 900, 65535, 0, 0x1234};
    uint8_t wide[10];
    predictRow16(row, 5, wide);
    std::vector<uint16_t> differences(5);
    std::memcpy(differences.data(), wide, sizeof wide);
    // Modulo 2^16: 900 - 1000 wraps, 0 - 65535 is 1.
    EXPECT_EQ(differences, (std::vector<uint16_t>{1000, 65436, 64635, 1, 0x1234}));

    uint8_t narrow[5];
    predictRow8(row, 5, narrow);
    // High bytes 3, 3, 255, 0, 18.
    EXPECT_EQ(std::vector<uint8_t>(narrow, narrow + 5), (std::vector<uint8_t>{3, 0, 252, 1, 18}));
}

}  // namespace
}  // namespace lumivex
