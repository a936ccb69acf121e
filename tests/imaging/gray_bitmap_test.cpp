/*
 * Checks how 16-bit grey samples become the bytes of a bitmap, which requests yield no bitmap, and
 * what the grey ICC profile declares. The expected bytes are spelled out row after row without
 * padding, so the packing is not compared with itself. The profile is opened with Little CMS, an
 * independent reader.
 */
#include "imaging/gray_bitmap.h"

#include <gtest/gtest.h>
#include <lcms2.h>

#include <cmath>

namespace lumivex {
namespace {

TEST(MakeGrayBitmap, EightBitsKeepTheHighByte) {
    // 0x00ff must give 0x00 and 0x7fff must give 0x7f: the low byte is cut off, not rounded.
    const std::vector<uint16_t> pixels = {0x0000, 0x00ff, 0x0100, 0x7fff, 0x8000, 0xffff};
    auto bitmap = makeGrayBitmap(3, 2, pixels, 8);
    ASSERT_TRUE(bitmap);
    EXPECT_EQ(bitmap->width, 3);
    EXPECT_EQ(bitmap->height, 2);
    EXPECT_EQ(bitmap->bitsPerComponent, 8);
    EXPECT_EQ(bitmap->bytesPerRow, 3);
    EXPECT_EQ(bitmap->data, (std::vector<uint8_t>{0x00, 0x00, 0x01, 0x7f, 0x80, 0xff}));
}

TEST(MakeGrayBitmap, SixteenBitsAreTheValuesLittleEndian) {
    const std::vector<uint16_t> pixels = {0x1234, 0xabcd, 0x00ff, 0xff00};
    auto bitmap = makeGrayBitmap(2, 2, pixels, 16);
    ASSERT_TRUE(bitmap);
    EXPECT_EQ(bitmap->bitsPerComponent, 16);
    EXPECT_EQ(bitmap->bytesPerRow, 4);
    EXPECT_EQ(bitmap->data, (std::vector<uint8_t>{0x34, 0x12, 0xcd, 0xab, 0xff, 0x00, 0x00, 0xff}));
}

TEST(MakeGrayBitmap, NoneForWhatCannotBeABitmap) {
    const std::vector<uint16_t> four(4, 7);
    struct Case {
        const char* what;
        int width, height, bits;
    };
    // The first three rows have enough pixels for their size; the last needs 3 x 2 = 6 and gets
    // four.
    const Case cases[] = {
        {"12 bits", 2, 2, 12},
        {"zero width", 0, 2, 8},
        {"negative height", 2, -1, 8},
        {"too few pixels", 3, 2, 16},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(makeGrayBitmap(c.width, c.height, four, c.bits)) << c.what;
    }
}

// The profile must be one a colour-managed reader accepts: grey, with a tone curve of gamma
// 2.2 (0.5 encoded is 0.5^2.2 linear).
TEST(GrayGamma22Profile, IsGreyWithGamma22) {
    const auto& bytes = grayGamma22Profile();
    ASSERT_FALSE(bytes.empty());
    cmsHPROFILE profile =
        cmsOpenProfileFromMem(bytes.data(), static_cast<cmsUInt32Number>(bytes.size()));
    ASSERT_NE(profile, nullptr);
    EXPECT_EQ(cmsGetColorSpace(profile), cmsSigGrayData);
    EXPECT_EQ(cmsGetDeviceClass(profile), cmsSigDisplayClass);
    // The curve belongs to the profile, so it is not freed here and must not be used after
    // cmsCloseProfile.
    auto* curve = static_cast<cmsToneCurve*>(cmsReadTag(profile, cmsSigGrayTRCTag));
    ASSERT_NE(curve, nullptr);
    // The second argument is a precision: a curve that strays too far from a pure power gives -1
    // and fails here.
    EXPECT_NEAR(cmsEstimateGamma(curve, 0.01), 2.2, 0.01);
    EXPECT_NEAR(cmsEvalToneCurveFloat(curve, 0.5f), std::pow(0.5, 2.2), 1e-3);
    cmsCloseProfile(profile);
}

}  // namespace
}  // namespace lumivex
