/*
 * Checks picture orientation and the matching rectangle mapping against hand-worked results, and
 * then against each other. A turn is a clockwise rotation followed by a left-right flip, and both
 * halves of the tests use that order. Pixels are compared by value after orientImage; rectangles
 * in 0 to 1 coordinates go through rectToDisplay and, for the round trip, back through
 * rectFromDisplay with the same turn. The last test ties the two together by locating each pixel
 * through its rectangle.
 */
#include "imaging/orientation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace lumivex {
namespace {

// The flip acts on the already rotated picture: for {90, true}, the rotated first row 4 1 becomes
// 1 4.
struct Turn {
    int rotation;
    bool flip;
};

// Multiples of 90 only, so the loops over this table can tell a quarter turn by rotation % 180.
constexpr Turn kAllOrientations[] = {{0, false},   {0, true},   {90, false},  {90, true},
                                     {180, false}, {180, true}, {270, false}, {270, true}};

// The 3 x 2 picture
//   1 2 3
//   4 5 6
GrayImage threeByTwo() {
    // Pixels run row by row, and all six values differ, so a misplaced pixel cannot go unnoticed.
    return GrayImage{3, 2, {1, 2, 3, 4, 5, 6}};
}

TEST(OrientImage, ThreeByTwoInEveryOrientation) {
    struct Case {
        Turn turn;
        GrayImage expected;
    };
    const Case cases[] = {
        {{0, false}, {3, 2, {1, 2, 3, 4, 5, 6}}},
        {{0, true}, {3, 2, {3, 2, 1, 6, 5, 4}}},
        // Clockwise: the top row is the left column read bottom to top.
        {{90, false}, {2, 3, {4, 1, 5, 2, 6, 3}}},
        {{90, true}, {2, 3, {1, 4, 2, 5, 3, 6}}},
        {{180, false}, {3, 2, {6, 5, 4, 3, 2, 1}}},
        {{180, true}, {3, 2, {4, 5, 6, 1, 2, 3}}},
        {{270, false}, {2, 3, {3, 6, 2, 5, 1, 4}}},
        {{270, true}, {2, 3, {6, 3, 5, 2, 4, 1}}},
        // Any other rotation acts as none.
        {{45, false}, {3, 2, {1, 2, 3, 4, 5, 6}}},
        {{-90, true}, {3, 2, {3, 2, 1, 6, 5, 4}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(orientImage(threeByTwo(), c.turn.rotation, c.turn.flip), c.expected)
            << c.turn.rotation << (c.turn.flip ? " flipped" : "");
    }
}

// A picture several tiles wide with ragged edges, large enough to be split between threads,
// against the pixel rule written out directly: source (i, j) of a W x H picture goes to
// 90: (j, H-1-i), 180: (H-1-i, W-1-j), 270: (W-1-j, i), then a flip mirrors the column.
TEST(OrientImage, LargePictureFollowsThePixelRule) {
    // Unequal sides make a missed swap of width and height show up.
    const int W = 301;
    const int H = 250;
    GrayImage source{W, H, {}};
    for (int i = 0; i < W * H; ++i) {
        // The modulus keeps values within 16 bits. They repeat after 65521 of the 75250 pixels,
        // but equal values then lie 217 rows and 204 columns apart, so neighbours still differ.
        source.pixels.push_back(static_cast<uint16_t>(i % 65521));
    }
    for (const Turn& t : kAllOrientations) {
        const GrayImage out = orientImage(source, t.rotation, t.flip);
        const bool swap = t.rotation % 180 != 0;
        ASSERT_EQ(out.width, swap ? H : W);
        ASSERT_EQ(out.height, swap ? W : H);
        // The size must hold before the loops index out.pixels; a failed ASSERT leaves the test
        // here.
        ASSERT_EQ(out.pixels.size(), source.pixels.size());
        int wrong = 0;
        for (int i = 0; i < H; ++i) {
            for (int j = 0; j < W; ++j) {
                int r = i;
                int c = j;
                if (t.rotation == 90) {
                    r = j;
                    c = H - 1 - i;
                } else if (t.rotation == 180) {
                    r = H - 1 - i;
                    c = W - 1 - j;
                } else if (t.rotation == 270) {
                    r = W - 1 - j;
                    c = i;
                }
                if (t.flip) {
                    // Here c is already an output column, so it is mirrored in the output width.
                    // At 90 degrees source (0, 0) lands in column 249 of 250, and the flip brings
                    // it to 0.
                    c = out.width - 1 - c;
                }
                // The && counts mismatches only, and reports the first three in full; the rest
                // show up just in the total checked below.
                if (out.pixels[static_cast<std::size_t>(r) * out.width + c] !=
                        source.pixels[static_cast<std::size_t>(i) * W + j] &&
                    ++wrong <= 3) {
                    ADD_FAILURE() << t.rotation << (t.flip ? " flipped" : "") << ": source (" << i
                                  << ", " << j << ")";
                }
            }
        }
        EXPECT_EQ(wrong, 0);
    }
}

TEST(OrientImage, SingleRowAndColumn) {
    const GrayImage row{4, 1, {1, 2, 3, 4}};
    // The row's left end becomes the top after 90 degrees and the bottom after 270.
    EXPECT_EQ(orientImage(row, 90, false), (GrayImage{1, 4, {1, 2, 3, 4}}));
    EXPECT_EQ(orientImage(row, 270, false), (GrayImage{1, 4, {4, 3, 2, 1}}));
    EXPECT_EQ(orientImage(row, 0, true), (GrayImage{4, 1, {4, 3, 2, 1}}));
    EXPECT_EQ(orientImage(GrayImage{}, 90, true), (GrayImage{}));
}

// ---------------------------------------------------------------------------------------------
// Rectangles

TEST(NormalizedRect, ClampsThenOrders) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        NormRect in;
        NormRect out;
    };
    // Clamping has to come first because of NaN, which becomes 0: y1 = 0.5, y2 = NaN turns into
    // 0.5, 0 and is then swapped to 0, 0.5. Comparisons with NaN are false, so a swap tried
    // earlier would not happen.
    const Case cases[] = {
        {{0.1, 0.2, 0.3, 0.4}, {0.1, 0.2, 0.3, 0.4}}, {{0.3, 0.7, 0.1, 0.2}, {0.1, 0.2, 0.3, 0.7}},
        {{1.2, -0.5, 0.3, 0.7}, {0.3, 0, 1, 0.7}},    {{-1, -1, 2, 2}, {0, 0, 1, 1}},
        {{nan, 0.5, 0.5, nan}, {0, 0, 0.5, 0.5}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(normalizedRect(c.in), c.out);
    }
}

TEST(RectMapping, KnownRectangleInEveryOrientation) {
    // At 90 degrees x becomes 1 - y and y becomes x, so x spans 1 - 0.6 = 0.4 to 1 - 0.2 = 0.8.
    // The edges trade places, and the result must still have x1 below x2.
    const NormRect scan{0.1, 0.2, 0.3, 0.6};
    struct Case {
        Turn turn;
        NormRect display;
    };
    const Case cases[] = {
        {{0, false}, {0.1, 0.2, 0.3, 0.6}},   {{0, true}, {0.7, 0.2, 0.9, 0.6}},
        {{90, false}, {0.4, 0.1, 0.8, 0.3}},  {{90, true}, {0.2, 0.1, 0.6, 0.3}},
        {{180, false}, {0.7, 0.4, 0.9, 0.8}}, {{180, true}, {0.1, 0.4, 0.3, 0.8}},
        {{270, false}, {0.2, 0.7, 0.6, 0.9}}, {{270, true}, {0.4, 0.7, 0.8, 0.9}},
    };
    for (const Case& c : cases) {
        const NormRect d = rectToDisplay(scan, c.turn.rotation, c.turn.flip);
        EXPECT_NEAR(d.x1, c.display.x1, 1e-12) << c.turn.rotation << " " << c.turn.flip;
        EXPECT_NEAR(d.y1, c.display.y1, 1e-12) << c.turn.rotation << " " << c.turn.flip;
        EXPECT_NEAR(d.x2, c.display.x2, 1e-12) << c.turn.rotation << " " << c.turn.flip;
        EXPECT_NEAR(d.y2, c.display.y2, 1e-12) << c.turn.rotation << " " << c.turn.flip;
    }
}

TEST(RectMapping, RoundTripInEveryOrientation) {
    // Includes the whole picture and a rectangle of zero height, which must keep its position too.
    const NormRect rects[] = {
        {0.1, 0.2, 0.3, 0.6}, {0, 0, 1, 1}, {0.25, 0.5, 0.75, 0.5}, {0.9, 0.05, 0.95, 0.99}};
    for (const Turn& t : kAllOrientations) {
        for (const NormRect& r : rects) {
            const NormRect back =
                rectFromDisplay(rectToDisplay(r, t.rotation, t.flip), t.rotation, t.flip);
            EXPECT_NEAR(back.x1, r.x1, 1e-12) << t.rotation << " " << t.flip;
            EXPECT_NEAR(back.y1, r.y1, 1e-12) << t.rotation << " " << t.flip;
            EXPECT_NEAR(back.x2, r.x2, 1e-12) << t.rotation << " " << t.flip;
            EXPECT_NEAR(back.y2, r.y2, 1e-12) << t.rotation << " " << t.flip;
        }
    }
}

// The crop overlay draws rectToDisplay on the oriented picture: a pixel must be drawn where
// orientImage put it.
TEST(RectMapping, AgreesWithOrientImage) {
    const int W = 8;
    const int H = 5;
    GrayImage source{W, H, {}};
    for (int i = 0; i < W * H; ++i) {
        source.pixels.push_back(static_cast<uint16_t>(i));
    }
    for (const Turn& t : kAllOrientations) {
        const GrayImage out = orientImage(source, t.rotation, t.flip);
        for (int i = 0; i < H; ++i) {
            for (int j = 0; j < W; ++j) {
                // The cell that source pixel (i, j) covers, as fractions of the picture.
                const NormRect pixel{double(j) / W, double(i) / H, double(j + 1) / W,
                                     double(i + 1) / H};
                const NormRect d = rectToDisplay(pixel, t.rotation, t.flip);
                // Rounding absorbs floating-point error that truncation would turn into the wrong
                // column: for row 3 of 5 at 90 degrees, 1 - 0.8 times 5 can fall just below 1.
                const int c = static_cast<int>(std::lround(d.x1 * out.width));
                const int r = static_cast<int>(std::lround(d.y1 * out.height));
                ASSERT_LT(c, out.width);
                ASSERT_LT(r, out.height);
                // The source held its own index, i * W + j, so the value found names the pixel
                // that landed there.
                EXPECT_EQ(out.pixels[static_cast<std::size_t>(r) * out.width + c], i * W + j)
                    << t.rotation << " " << t.flip << " source (" << i << ", " << j << ")";
            }
        }
    }
}

}  // namespace
}  // namespace lumivex
