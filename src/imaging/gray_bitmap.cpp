/*
 * Packs 16-bit grey values into display bytes and supplies the ICC profile that goes with them.
 * Packing either narrows to 8 bits, copies the bytes as they lie on a little-endian host, or
 * orders them explicitly elsewhere. The profile is built on first request and kept for the life of
 * the process; a failure is kept too, as an empty vector, and not retried.
 */
#include "imaging/gray_bitmap.h"

#include <lcms2.h>

#include <algorithm>
#include <bit>
#include <cstddef>

#include "base/log.h"

namespace lumivex {

std::optional<GrayBitmap> makeGrayBitmap(int width, int height, std::span<const uint16_t> pixels,
                                         int bits) {
    if ((bits != 8 && bits != 16) || width <= 0 || height <= 0) {
        return std::nullopt;
    }
    const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    if (pixels.size() < count) {
        return std::nullopt;
    }
    GrayBitmap bitmap;
    bitmap.width = width;
    bitmap.height = height;
    bitmap.bitsPerComponent = bits;
    // Rows carry no padding: 100 pixels take 100 bytes at 8 bits and 200 at 16.
    bitmap.bytesPerRow = width * (bits / 8);
    bitmap.data.resize(count * static_cast<std::size_t>(bits / 8));
    uint8_t* out = bitmap.data.data();
    const uint16_t* in = pixels.data();
    if (bits == 8) {
        for (std::size_t i = 0; i < count; ++i) {
            // This truncates rather than rounds: 0x12FF becomes 0x12.
            out[i] = static_cast<uint8_t>(in[i] >> 8);
        }
    } else if constexpr (std::endian::native == std::endian::little) {
        std::copy_n(reinterpret_cast<const uint8_t*>(in), count * 2, out);
    } else {
        for (std::size_t i = 0; i < count; ++i) {
            out[2 * i] = static_cast<uint8_t>(in[i] & 0xff);
            out[2 * i + 1] = static_cast<uint8_t>(in[i] >> 8);
        }
    }
    return bitmap;
}

namespace {

std::vector<uint8_t> makeGrayGamma22Profile() {
    cmsToneCurve* curve = cmsBuildGamma(nullptr, 2.2);
    if (!curve) {
        return {};
    }
    cmsHPROFILE profile = cmsCreateGrayProfile(cmsD50_xyY(), curve);
    // The profile holds its own copy of the curve, so this one is freed whether or not the profile
    // was made.
    cmsFreeToneCurve(curve);
    if (!profile) {
        return {};
    }
    // Version 2 profiles are the ones every image reader understands.
    cmsSetProfileVersion(profile, 2.1);
    if (cmsMLU* description = cmsMLUalloc(nullptr, 1)) {
        cmsMLUsetASCII(description, "en", "US", "Gray Gamma 2.2");
        cmsWriteTag(profile, cmsSigProfileDescriptionTag, description);
        cmsMLUfree(description);
    }
    if (cmsMLU* copyright = cmsMLUalloc(nullptr, 1)) {
        cmsMLUsetASCII(copyright, "en", "US", "No copyright, use freely");
        cmsWriteTag(profile, cmsSigCopyrightTag, copyright);
        cmsMLUfree(copyright);
    }
    std::vector<uint8_t> bytes;
    cmsUInt32Number size = 0;
    // The first call, without a buffer, only reports the size needed; the second fills the buffer.
    if (cmsSaveProfileToMem(profile, nullptr, &size) && size > 0) {
        bytes.resize(size);
        if (!cmsSaveProfileToMem(profile, bytes.data(), &size)) {
            // Callers take an empty vector as failure, so a partly written profile must not
            // remain.
            bytes.clear();
        }
    }
    cmsCloseProfile(profile);
    return bytes;
}

}  // namespace

const std::vector<uint8_t>& grayGamma22Profile() {
    // Initialisation of a local static runs once even when threads arrive together, so the warning
    // is logged at most once.
    static const std::vector<uint8_t> profile = [] {
        auto bytes = makeGrayGamma22Profile();
        if (bytes.empty()) {
            logWarning("Could not make the grey gamma 2.2 colour profile; files carry none");
        }
        return bytes;
    }();
    return profile;
}

}  // namespace lumivex
