// Reads the files the writer made back through libtiff, libpng and libjpeg themselves, so the
// checks see what any other program reading them would see.
#pragma once

#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace lumivex::testing {

// The common result of the three readers. Check ok before anything else: a file that cannot be
// opened leaves the defaults, and one that fails halfway may leave some fields and pixels filled.
// A property the file does not carry, such as a resolution or a profile, stays at 0 or empty.
struct ReadBack {
    bool ok = false;
    int width = 0;
    int height = 0;
    int bits = 0;
    int samplesPerPixel = 0;
    bool grey = false;  // photometric min-is-black, PNG grey colour type, JPEG grey colour space
    double dpiX = 0;
    double dpiY = 0;
    std::vector<uint8_t> icc;
    std::vector<uint16_t> pixels;  // as stored: 0...255 for 8 bits, 0...65535 for 16
    // TIFF only.
    int compression = 0;
    std::string software;
};

inline ReadBack readTiff(const std::filesystem::path& path) {
    ReadBack r;
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    if (!tif) {
        return r;
    }
    uint32_t width = 0, height = 0;
    uint16_t bits = 0, spp = 0, compression = 0, photometric = 0, unit = 0;
    float xres = 0, yres = 0;
    char* software = nullptr;
    uint32_t iccSize = 0;
    void* icc = nullptr;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
    TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetField(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetField(tif, TIFFTAG_COMPRESSION, &compression);
    TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
    // The unit is tested first, so a resolution in any other unit, or one with a tag missing,
    // leaves both dpi values at 0.
    if (TIFFGetField(tif, TIFFTAG_RESOLUTIONUNIT, &unit) && unit == RESUNIT_INCH &&
        TIFFGetField(tif, TIFFTAG_XRESOLUTION, &xres) &&
        TIFFGetField(tif, TIFFTAG_YRESOLUTION, &yres)) {
        r.dpiX = xres;
        r.dpiY = yres;
    }
    // The text and the profile bytes below belong to libtiff and go away with TIFFClose, hence the
    // copies.
    if (TIFFGetField(tif, TIFFTAG_SOFTWARE, &software) && software) {
        r.software = software;
    }
    if (TIFFGetField(tif, TIFFTAG_ICCPROFILE, &iccSize, &icc) && icc) {
        const auto* bytes = static_cast<const uint8_t*>(icc);
        r.icc.assign(bytes, bytes + iccSize);
    }
    r.width = static_cast<int>(width);
    r.height = static_cast<int>(height);
    r.bits = bits;
    r.samplesPerPixel = spp;
    r.compression = compression;
    r.grey = photometric == PHOTOMETRIC_MINISBLACK;
    std::vector<uint8_t> row(static_cast<std::size_t>(TIFFScanlineSize(tif)));
    // Set before the loop, so that a single unreadable row can take it back; the rows before it
    // stay in pixels.
    r.ok = true;
    for (uint32_t y = 0; y < height; ++y) {
        if (TIFFReadScanline(tif, row.data(), y, 0) != 1) {
            r.ok = false;
            break;
        }
        // Takes one sample per pixel, which suits the grey files the tests check.
        for (uint32_t x = 0; x < width; ++x) {
            if (bits == 16) {
                uint16_t v;
                std::memcpy(&v, row.data() + 2 * x, 2);  // libtiff hands back host order
                r.pixels.push_back(v);
            } else {
                r.pixels.push_back(row[x]);
            }
        }
    }
    TIFFClose(tif);
    return r;
}

namespace detail {
// libpng does not allow an error handler to return, so this jumps back to the setjmp in readPng,
// which cleans up.
inline void pngReadError(png_structp png, png_const_charp) {
    png_longjmp(png, 1);
}
// Replaces libpng's default handler, which would print warnings to stderr.
inline void pngReadWarning(png_structp, png_const_charp) {}
}  // namespace detail

inline ReadBack readPng(const std::filesystem::path& path) {
    ReadBack r;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) {
        return r;
    }
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, detail::pngReadError,
                                             detail::pngReadWarning);
    png_infop info = png_create_info_struct(png);
    std::vector<uint8_t> row;
    // Errors in the libpng calls below land here. The row buffer is declared above so that the
    // jump does not skip the destructor of a vector created after it.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        std::fclose(file);
        r.ok = false;
        return r;
    }
    png_init_io(png, file);
    png_read_info(png, info);
    r.width = static_cast<int>(png_get_image_width(png, info));
    r.height = static_cast<int>(png_get_image_height(png, info));
    r.bits = png_get_bit_depth(png, info);
    r.samplesPerPixel = png_get_channels(png, info);
    r.grey = png_get_color_type(png, info) == PNG_COLOR_TYPE_GRAY;
    png_uint_32 xppm = 0, yppm = 0;
    int unit = 0;
    if (png_get_pHYs(png, info, &xppm, &yppm, &unit) && unit == PNG_RESOLUTION_METER) {
        // PNG stores whole pixels per metre, so the value is not exact: 2400 dpi is stored as
        // 94488, which reads back as 2399.995. Callers round before they compare.
        r.dpiX = xppm * 0.0254;
        r.dpiY = yppm * 0.0254;
    }
    png_charp name = nullptr;
    int compression = 0;
    png_bytep profile = nullptr;
    png_uint_32 profileLength = 0;
    if (png_get_iCCP(png, info, &name, &compression, &profile, &profileLength) && profile) {
        r.icc.assign(profile, profile + profileLength);
    }
    row.resize(png_get_rowbytes(png, info));
    for (int y = 0; y < r.height; ++y) {
        png_read_row(png, row.data(), nullptr);
        for (int x = 0; x < r.width; ++x) {
            // No transformations asked for: 16-bit samples arrive as stored, big-endian.
            r.pixels.push_back(
                r.bits == 16 ? static_cast<uint16_t>(row[2 * x] << 8 | row[2 * x + 1]) : row[x]);
        }
    }
    // Reads on to the end of the file, so damage behind the pixels also counts as a failure; ok is
    // set only after it.
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(file);
    r.ok = true;
    return r;
}

namespace detail {
// The manager must stay the first member: libjpeg knows only a pointer to it, and the error
// handler casts that pointer back to the whole struct to reach the jump buffer.
struct JpegReadError {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};
// The library's default handler would end the whole test process; this one returns control to
// readJpeg.
inline void jpegReadErrorExit(j_common_ptr cinfo) {
    std::longjmp(reinterpret_cast<JpegReadError*>(cinfo->err)->jump, 1);
}
inline void jpegReadMessage(j_common_ptr) {}
}  // namespace detail

inline ReadBack readJpeg(const std::filesystem::path& path) {
    ReadBack r;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) {
        return r;
    }
    jpeg_decompress_struct cinfo;
    detail::JpegReadError errors;
    // jpeg_std_error fills in all the default handlers, so the two replacements must come after
    // it.
    cinfo.err = jpeg_std_error(&errors.manager);
    errors.manager.error_exit = detail::jpegReadErrorExit;
    errors.manager.output_message = detail::jpegReadMessage;
    std::vector<uint8_t> row;
    // Armed before the decompressor is created, because creating it can already raise an error.
    if (setjmp(errors.jump)) {
        jpeg_destroy_decompress(&cinfo);
        std::fclose(file);
        r.ok = false;
        return r;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_stdio_src(&cinfo, file);
    // ICC profiles travel in APP2 markers, which libjpeg drops unless told to keep them. The
    // request must therefore come before jpeg_read_header; 0xffff keeps a marker at its full
    // length.
    jpeg_save_markers(&cinfo, JPEG_APP0 + 2, 0xffff);
    jpeg_read_header(&cinfo, TRUE);
    JOCTET* icc = nullptr;
    unsigned int iccLength = 0;
    if (jpeg_read_icc_profile(&cinfo, &icc, &iccLength) && icc) {
        r.icc.assign(icc, icc + iccLength);
        // The library hands over a block from malloc, which the caller has to free.
        std::free(icc);
    }
    r.grey = cinfo.jpeg_color_space == JCS_GRAYSCALE;
    r.samplesPerPixel = cinfo.num_components;
    r.bits = cinfo.data_precision;
    // Unit 1 is dots per inch. Density per centimetre or without a unit leaves the dpi at 0.
    if (cinfo.saw_JFIF_marker && cinfo.density_unit == 1) {
        r.dpiX = cinfo.X_density;
        r.dpiY = cinfo.Y_density;
    }
    jpeg_start_decompress(&cinfo);
    r.width = static_cast<int>(cinfo.output_width);
    r.height = static_cast<int>(cinfo.output_height);
    row.resize(static_cast<std::size_t>(cinfo.output_width) * cinfo.output_components);
    // jpeg_read_scanlines advances output_scanline itself, which is what ends this loop.
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW rows[1] = {row.data()};
        jpeg_read_scanlines(&cinfo, rows, 1);
        for (int x = 0; x < r.width; ++x) {
            // Takes the first component of each pixel: the whole sample in a grey file, one
            // channel of several in a colour one.
            r.pixels.push_back(row[static_cast<std::size_t>(x) * cinfo.output_components]);
        }
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    std::fclose(file);
    r.ok = true;
    return r;
}

}  // namespace lumivex::testing
