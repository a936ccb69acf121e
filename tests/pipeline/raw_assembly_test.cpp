/*
 * Checks how raw 16-bit scanner bytes become an image block, first one step at a time on small
 * blocks with hand-computed results, then as a whole chain. stepByStep runs the steps in their
 * required order and is the reference for the fused assembleRawScan, which in turn is the
 * reference for StreamedRawAssembly fed in pieces. The layouts in chainCases are shared by these
 * comparisons and by the saturation test, so a layout added there has to satisfy all of them.
 * Input blocks are mostly functions of x, y and channel, so a sample taken from the wrong row,
 * column or colour shows up as a wrong number.
 */
#include "pipeline/raw_assembly.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <random>
#include <span>
#include <string>

#include "base/scanner_error.h"

namespace lumivex {
namespace {

using SampleFn = std::function<int(int x, int y, int c)>;

// Samples are interleaved, so channel c of pixel x sits at x * 3 + c. The callback works in int
// and the result is narrowed to 16 bits, which wraps silently: keep its values within 0 to 65535,
// or the expected numbers no longer describe the block.
SampleBlock blockOf(int width, int height, const SampleFn& value) {
    SampleBlock b(width, height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            for (int c = 0; c < 3; ++c) {
                b.row(y)[x * 3 + c] = static_cast<uint16_t>(value(x, y, c));
            }
        }
    }
    return b;
}

// Returns int rather than uint16_t so that it compares directly with expected values computed in
// int. There is no bounds check; the tests assert the block's size first where it could be smaller
// than expected.
int at(const SampleBlock& b, int x, int y, int c) {
    return b.row(y)[x * 3 + c];
}

// The bytes the ASIC would send for a block: 16-bit samples, low byte first.
std::vector<uint8_t> bytesOf(const SampleBlock& b) {
    // This is the inverse of decodeSamples: a sample of 0x1234 becomes the bytes 0x34, 0x12.
    std::vector<uint8_t> out;
    for (uint16_t s : b.samples) {
        out.push_back(static_cast<uint8_t>(s & 0xFF));
        out.push_back(static_cast<uint8_t>(s >> 8));
    }
    return out;
}

// Builds a consistent layout: three channels of two bytes give 6 bytes per pixel, so 4 pixels make
// a 24-byte line. Shifts, stagger, downsampling and frame lines keep their RawLayout defaults, and
// tests that leave them unset depend on those defaults switching the steps off.
RawLayout layout(int pixels, int opticalLines, int lines) {
    RawLayout g;
    g.pixels = pixels;
    g.opticalLineCount = opticalLines;
    g.lines = lines;
    g.lineBytes = pixels * 6;
    return g;
}

// Turns a throw into a value so that the complete error can be compared, not just its type.
// Anything other than a ScannerError passes through and fails the test, and an empty result means
// that the call returned normally.
template <class F>
std::optional<ScannerError> errorOf(F&& f) {
    try {
        f();
    } catch (const ScannerError& e) {
        return e;
    }
    return std::nullopt;
}

TEST(DecodeSamples, ChecksTheBufferLengthAgainstTheAnnouncedLines) {
    // 4 pixels x 3 lines: 72 bytes announced.
    struct Case {
        // Added to the 72 announced bytes; negative values make the buffer too short. A surplus is
        // accepted, a shortage of a single byte is not.
        int extraBytes;
        std::string error;
    };
    const std::vector<Case> cases = {
        {-1, "Short scan buffer: got 71 want 72"},
        {-72, "Short scan buffer: got 0 want 72"},
        {0, ""},
        {5, ""},
    };
    RawLayout g = layout(4, 3, 3);
    for (const auto& c : cases) {
        // Both bytes of a sample are equal, so 0xABAB comes out whatever the byte order; the order
        // has its own test below. The 36 samples are 4 pixels x 3 lines x 3 channels.
        std::vector<uint8_t> bytes(static_cast<std::size_t>(72 + c.extraBytes), 0xAB);
        auto error = errorOf([&] {
            SampleBlock b = decodeSamples(bytes, g);
            EXPECT_EQ(b.width, 4);
            EXPECT_EQ(b.height, 3);
            EXPECT_EQ(b.samples, SampleVector(36, 0xABAB));
        });
        if (c.error.empty()) {
            EXPECT_FALSE(error) << error->message();
        } else {
            // Has to be an ASSERT, because the next line dereferences the optional.
            ASSERT_TRUE(error) << c.extraBytes;
            EXPECT_EQ(*error, ScannerError::scan(c.error));
        }
    }
}

TEST(DecodeSamples, ReadsLowByteFirstInPixelOrder) {
    RawLayout g = layout(16, 1, 1);
    std::vector<uint8_t> bytes(16 * 6 + 3, 0xFF);  // a tail that must be ignored
    // The two bytes of a sample differ, so swapping them would give 0x3412 instead of 0x1234.
    // Bytes 94 and 95 are the last pair of the 96 that count and must land in sample 47; the three
    // bytes after them must not add a sample.
    bytes[0] = 0x34;
    bytes[1] = 0x12;
    bytes[2] = 0x01;
    bytes[3] = 0x00;
    bytes[94] = 0x00;
    bytes[95] = 0x80;
    SampleBlock b = decodeSamples(bytes, g);
    ASSERT_EQ(b.samples.size(), 48u);
    EXPECT_EQ(b.samples[0], 0x1234);
    EXPECT_EQ(b.samples[1], 0x0001);
    EXPECT_EQ(b.samples[2], 0xFFFF);
    EXPECT_EQ(b.samples[47], 0x8000);
}

TEST(DecodeSamples, ANarrowLineLengthCannotMakeItReadPastTheBuffer) {
    // A layout whose line length undercounts its pixels would pass the announced-length
    // check with a buffer too small for the samples; the check covers both.
    RawLayout g = layout(4, 2, 2);
    // Two lines of 6 bytes announce just 12, which the buffer has, but 2 lines of 4 pixels need 2
    // x 24 = 48. The error has to name the larger figure.
    g.lineBytes = 6;
    std::vector<uint8_t> bytes(12);
    auto error = errorOf([&] { decodeSamples(bytes, g); });
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, ScannerError::scan("Short scan buffer: got 12 want 48"));
}

TEST(BinRows, AveragesGroupsWithHalvesRoundedUpAndDropsTheRemainder) {
    // opticalLineCount / lines = 4; the block itself has 10 rows.
    RawLayout g = layout(3, 40, 10);
    // Each inner list holds the four rows of one group for one column. Their sums sit around the
    // rounding point of (sum + 2) / 4: 7 and 6 give 2, while 5 gives 1.
    const std::vector<std::vector<int>> columns = {
        {1, 2, 2, 2},  // 7 + 2 = 9, / 4 = 2
        {1, 1, 2, 2},  // 6 + 2 = 8, / 4 = 2
        {1, 1, 1, 2},  // 5 + 2 = 7, / 4 = 1
    };
    SampleBlock in = blockOf(3, 10, [&](int x, int y, int c) {
        if (y >= 8) {
            return 60000;  // the two rows left over; they must not count anywhere
        }
        // The group and channel terms are constant within a group, so they pass through the
        // average unchanged and reveal a row taken from the wrong group. Column 0 of group 1 sums
        // to 407, and (407 + 2) / 4 = 102, which is 2 + 100.
        return columns[x][y % 4] + (y / 4) * 100 + c * 1000;
    });
    // The layout supplies just the group size here, 40 / 10 = 4. The number of output rows follows
    // from the block itself: 10 / 4 = 2, with two rows left over.
    SampleBlock out = binRows(in, g);
    ASSERT_EQ(out.width, 3);
    ASSERT_EQ(out.height, 2);
    const int expected[3] = {2, 2, 1};
    for (int i = 0; i < 2; ++i) {
        for (int x = 0; x < 3; ++x) {
            for (int c = 0; c < 3; ++c) {
                EXPECT_EQ(at(out, x, i, c), expected[x] + i * 100 + c * 1000)
                    << "row " << i << " column " << x << " channel " << c;
            }
        }
    }
}

TEST(BinRows, LeavesTheBlockAloneWithoutSeveralLinesPerRow) {
    struct Case {
        int opticalLines;
        int lines;
    };
    SampleBlock in = blockOf(2, 5, [](int x, int y, int c) { return x + 10 * y + 100 * c; });
    // The group size is an integer quotient: 5/5 and 9/5 give 1 and 3/5 gives 0, none of which
    // calls for averaging. With 0 lines the division must not take place at all.
    for (Case c : {Case{5, 5}, Case{9, 5}, Case{3, 5}, Case{5, 0}}) {
        EXPECT_EQ(binRows(in, layout(2, c.opticalLines, c.lines)), in)
            << c.opticalLines << "/" << c.lines;
    }
}

TEST(BinRows, FailsWhenTheBlockIsShorterThanOneGroup) {
    SampleBlock in(2, 3);
    // 8 optical lines for 2 rows make groups of 4, one more than the 3 rows present. This is an
    // error and not an empty block, unlike a leftover after at least one full group, which is
    // dropped.
    auto error = errorOf([&] { binRows(in, layout(2, 8, 2)); });
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, ScannerError::scan("Buffer of 3 rows is shorter than one 4-row group"));
}

TEST(AlignColorLines, TakesEachColourFromItsShiftedRow) {
    struct Case {
        int rowsWanted;
        int expectedHeight;
    };
    // 20 input rows, shifts 0/8/16: at most 4 rows survive.
    SampleBlock in = blockOf(3, 20, [](int x, int y, int c) { return 1000 * c + 10 * y + x; });
    // The largest shift, 16, leaves 20 - 16 = 4 rows in which all three colours exist. Asking for
    // 4 or 10 therefore gives 4, and asking for 2 gives 2: the smaller of the two numbers wins.
    for (Case k : {Case{4, 4}, Case{10, 4}, Case{2, 2}}) {
        RawLayout g = layout(3, 20, k.rowsWanted);
        g.shiftR = 0;
        g.shiftG = 8;
        g.shiftB = 16;
        SampleBlock out = alignColorLines(in, g);
        ASSERT_EQ(out.height, k.expectedHeight);
        ASSERT_EQ(out.width, 3);
        for (int i = 0; i < out.height; ++i) {
            for (int x = 0; x < 3; ++x) {
                EXPECT_EQ(at(out, x, i, 0), 10 * i + x);
                // Output row i takes green from input row i + 8 and blue from i + 16. Row 0, for
                // example, holds green 1080 + x and blue 2160 + x.
                EXPECT_EQ(at(out, x, i, 1), 1000 + 10 * (i + 8) + x);
                EXPECT_EQ(at(out, x, i, 2), 2000 + 10 * (i + 16) + x);
            }
        }
    }
}

TEST(AlignColorLines, CountsTheStaggerRowsAmongTheRowsWanted) {
    SampleBlock in = blockOf(2, 12, [](int, int y, int) { return y; });
    RawLayout g = layout(2, 12, 3);
    g.numStaggeredLines = 2;
    g.shiftB = 4;
    // 12 rows less a shift of 4 leave 8, of which 3 + 2 are wanted. The two extra rows have to
    // survive this step because destagger uses them up as its margin afterwards.
    EXPECT_EQ(alignColorLines(in, g).height, 5);
}

TEST(AlignColorLines, WithoutShiftsKeepsLeadingRowsInPlace) {
    SampleBlock in = blockOf(2, 6, [](int x, int y, int c) { return x + 10 * y + 100 * c; });
    SampleBlock expected = blockOf(2, 4, [](int x, int y, int c) { return x + 10 * y + 100 * c; });
    // Taken before the move. Comparing it with the result's pointer proves that the rows were cut
    // within the same allocation, without a copy of what can be a very large block.
    const uint16_t* storage = in.samples.data();
    SampleBlock out = alignColorLines(std::move(in), layout(2, 6, 4));
    EXPECT_EQ(out, expected);
    EXPECT_EQ(out.samples.data(), storage);
}

TEST(AlignColorLines, FailsWhenTheShiftLeavesNoRow) {
    SampleBlock in(2, 16);
    RawLayout g = layout(2, 16, 4);
    g.shiftG = 8;
    // The shift equals the height, so blue would start one row past the end. This is the first
    // height at which no row remains; a 17th row would leave one.
    g.shiftB = 16;
    auto error = errorOf([&] { alignColorLines(in, g); });
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, ScannerError::scan("Optical buffer shorter than required after shift"));
}

TEST(NormalizeStagger, MovesFractionalPixelRowsTowardsEachOther) {
    struct Case {
        std::vector<double> table;
        StaggerPlan expected;
    };
    // Tables of whole numbers stay as they are and their margin is the largest offset. A fraction
    // in the first two entries makes them a symmetric pair at half their distance: 3.5 and 0
    // become 1.75 and -1.75, with a margin of 2, the half distance rounded up. The entry {2.5,
    // 0.5} shows that the input decides, since its result, 1 and -1, is whole again. A single
    // entry has no partner and becomes 0.
    const std::vector<Case> cases = {
        {{}, {{}, 0}},
        {{4.0, 0.0}, {{4.0, 0.0}, 4}},
        {{0.0, 3.0, 2.0}, {{0.0, 3.0, 2.0}, 3}},
        {{1.25, 0.0}, {{0.625, -0.625}, 1}},
        {{0.0, 1.25}, {{-0.625, 0.625}, 1}},
        {{0.8, 0.0}, {{0.4, -0.4}, 1}},
        {{3.5, 0.0}, {{1.75, -1.75}, 2}},
        {{2.5, 0.5, 9.0}, {{1.0, -1.0}, 1}},  // only the first two entries count
        {{0.5}, {{0.0}, 0}},
    };
    for (const auto& c : cases) {
        StaggerPlan plan = normalizeStagger(c.table);
        // The table is printed through PrintToString because a std::vector has no stream operator
        // of its own.
        EXPECT_EQ(plan.marginRows, c.expected.marginRows) << ::testing::PrintToString(c.table);
        ASSERT_EQ(plan.offsets.size(), c.expected.offsets.size());
        for (std::size_t i = 0; i < plan.offsets.size(); ++i) {
            EXPECT_DOUBLE_EQ(plan.offsets[i], c.expected.offsets[i]);
        }
    }
}

// Layouts for calling destagger alone, on a block that counts as already binned and aligned. That
// is why the optical line count can be 0, while lines limits the height of the output.
RawLayout staggered(std::vector<double> table, int phase, int lines) {
    RawLayout g = layout(4, 0, lines);
    g.staggerY = std::move(table);
    // Reads g.staggerY and not table, which has been moved from by now. The margin has to come
    // from the same table as the offsets, or the row count would not fit the rows that are read.
    g.numStaggeredLines = normalizeStagger(g.staggerY).marginRows;
    g.staggerPhase = phase;
    return g;
}

TEST(Destagger, WholeLineOffsetsSelectRowsPerColumnClass) {
    struct Case {
        int phase;
        int oddOffset;
        int evenOffset;
    };
    // [4, 0]: class 0 is 4 rows down. With phase 1 class 0 falls on the odd columns.
    SampleBlock in = blockOf(4, 10, [](int x, int y, int c) { return 1000 * c + 10 * y + x; });
    // The class of a column is (phase + x) % 2. With phase 1, column 1 gives 2 % 2 = 0 and takes
    // the offset of 4; with phase 0 the even columns do. Phases 2 and 3 must repeat 0 and 1, since
    // only the remainder matters.
    for (Case k : {Case{1, 4, 0}, Case{0, 0, 4}, Case{3, 4, 0}, Case{2, 0, 4}}) {
        SampleBlock out = destagger(in, staggered({4.0, 0.0}, k.phase, 20));
        ASSERT_EQ(out.height, 6) << "10 rows less the 4-row margin";
        ASSERT_EQ(out.width, 4);
        for (int j = 0; j < 6; ++j) {
            for (int x = 0; x < 4; ++x) {
                // The output row reads further down by the offset of the column's class, so output
                // row 5 with offset 4 reads row 9, the last one. This is why the margin of 4 has
                // to be taken off the height.
                int row = j + (x % 2 ? k.oddOffset : k.evenOffset);
                for (int c = 0; c < 3; ++c) {
                    EXPECT_EQ(at(out, x, j, c), 1000 * c + 10 * row + x)
                        << "phase " << k.phase << " row " << j << " column " << x;
                }
            }
        }
    }
}

TEST(Destagger, OutputIsLimitedToTheScanLines) {
    SampleBlock in = blockOf(4, 10, [](int, int y, int) { return y; });
    // The first two calls have more rows than the 3 lines asked for, on the whole-line path and on
    // the interpolating one. The third asks for more than exist and gets 10 - 1 = 9.
    EXPECT_EQ(destagger(in, staggered({4.0, 0.0}, 0, 3)).height, 3);
    EXPECT_EQ(destagger(in, staggered({1.25, 0.0}, 0, 3)).height, 3);
    EXPECT_EQ(destagger(in, staggered({1.25, 0.0}, 0, 30)).height, 9);
}

// The Catmull-Rom weights for t = 0.625 and t = 0.375 are exact binary fractions, so the
// expected values below follow by hand:
//   t = 0.625: w = (-0.0439453125, 0.3896484375, 0.7275390625, -0.0732421875)
//   t = 0.375: w = (-0.0732421875, 0.7275390625, 0.3896484375, -0.0439453125)
// Both sets sum to 1 and reproduce a straight line exactly.
TEST(Destagger, FractionalOffsetsInterpolateAndClampTheirSourceRows) {
    // [1.25, 0] -> offsets [0.625, -0.625]: phase 0 puts +0.625 on even columns.
    // Every column holds the ramp 1000 + 1000 y over 8 rows.
    SampleBlock in = blockOf(4, 8, [](int x, int y, int c) { return 1000 + 1000 * y + c + x; });
    // The limit of 100 lines is out of the way, so the height is 8 rows less a margin of 1.
    SampleBlock out = destagger(in, staggered({1.25, 0.0}, 0, 100));
    ASSERT_EQ(out.height, 7);
    struct Case {
        int row;
        int column;
        int expected;  // before adding c + x
    };
    const std::vector<Case> cases = {
        // Inside the block the ramp comes back at j + offset.
        {2, 0, 3625},
        {2, 1, 2375},
        {4, 2, 5625},
        {4, 3, 4375},
        // Row 0 at -0.625 reads rows -2..1, clamped to 0, 0, 0, 1:
        // 1000 (w-1 + w0 + w1) + 2000 w2 = 1000 + 1000 * -0.0439453125 = 956.05
        {0, 1, 956},
        // Row 0 at +0.625 reads rows -1..2, the first clamped to 0 (1000 where the ramp
        // would have 0): 1625 + 1000 w-1 = 1625 - 43.95 = 1581.05
        {0, 0, 1581},
        // Row 6 at +0.625 reads rows 5..8, the last clamped to 7:
        // 7625 - 1000 w2 = 7698.24
        {6, 0, 7698},
    };
    for (const auto& k : cases) {
        for (int c = 0; c < 3; ++c) {
            // The weights sum to 1, so a constant added to a column passes through interpolation
            // and rounding unchanged. That is why c + x can be added to one expected value per
            // row.
            EXPECT_EQ(at(out, k.column, k.row, c), k.expected + c + k.column)
                << "row " << k.row << " column " << k.column << " channel " << c;
        }
    }
}

TEST(Destagger, RoundsAndClampsAtHardEdges) {
    // At +0.625 output row 1 reads rows 0..3. An edge just before row 1 overshoots:
    // 65000 * (1 - w-1) = 67856; one just after row 0 undershoots: 65000 * w-1 < 0;
    // one just after row 1 gives 10000 (w1 + w2) = 6542.97.
    struct Case {
        // Input rows from the top. Output row 1 reads the first four; the fifth is there because
        // the margin takes one row away, and it must not affect the result.
        std::vector<int> rows;
        int expected;
    };
    const std::vector<Case> cases = {
        {{0, 65000, 65000, 65000, 65000}, 65535},
        {{65000, 0, 0, 0, 0}, 0},
        {{65535, 65535, 65535, 65535, 65535}, 65535},
        {{0, 0, 10000, 10000, 10000}, 6543},
    };
    for (const auto& k : cases) {
        // The block is 2 columns wide although the layout says 4, so destagger has to go by the
        // block's width. Column 0 is the one checked, as phase 0 gives it the offset +0.625.
        SampleBlock in = blockOf(2, 5, [&](int, int y, int) { return k.rows[y]; });
        SampleBlock out = destagger(in, staggered({1.25, 0.0}, 0, 100));
        for (int c = 0; c < 3; ++c) {
            EXPECT_EQ(at(out, 0, 1, c), k.expected) << k.rows[0] << "," << k.rows[1];
        }
    }
}

TEST(Destagger, FailsWhenTheMarginLeavesNoRow) {
    struct Case {
        std::vector<double> table;
        int height;
    };
    // One case for each path: a whole-line margin of 4 on 4 rows, and an interpolating margin of 1
    // on a single row. A margin equal to the height is already an error.
    for (Case k : {Case{{4.0, 0.0}, 4}, Case{{1.25, 0.0}, 1}}) {
        SampleBlock in(4, k.height);
        auto error = errorOf([&] { destagger(in, staggered(k.table, 0, 10)); });
        ASSERT_TRUE(error) << k.height;
        EXPECT_EQ(*error, ScannerError::scan("Buffer shorter than required for Y stagger"));
    }
}

TEST(Destagger, WithoutStaggerKeepsTheLeadingScanLines) {
    SampleBlock in = blockOf(4, 6, [](int x, int y, int c) { return x + 10 * y + 100 * c; });
    SampleBlock expected = blockOf(4, 4, [](int x, int y, int c) { return x + 10 * y + 100 * c; });
    RawLayout noTable = layout(4, 6, 4);
    // Has a table, but its offsets are all 0. It must behave like a layout without one, whatever
    // the phase, and still cut the 6 rows down to 4.
    RawLayout noMargin = staggered({0.0, 0.0}, 1, 4);
    for (const RawLayout& g : {noTable, noMargin}) {
        SampleBlock copy = in;
        // Each pass works on its own copy because the block is moved into the call. The pointer is
        // read from that copy and must come back, which shows that the rows are cut in place.
        const uint16_t* storage = copy.samples.data();
        SampleBlock out = destagger(std::move(copy), g);
        EXPECT_EQ(out, expected);
        EXPECT_EQ(out.samples.data(), storage);
    }
}

TEST(CropToFrame, KeepsTheFrameLinesWhenFewer) {
    struct Case {
        int frameLines;
        int expectedHeight;
    };
    SampleBlock in = blockOf(2, 8, [](int x, int y, int c) { return x + 10 * y + 100 * c; });
    // Zero frame lines means no crop, not an empty image. A frame taller than the block leaves it
    // as it is; rows are not added.
    for (Case k : {Case{0, 8}, Case{5, 5}, Case{8, 8}, Case{10, 8}}) {
        RawLayout g;
        g.frameLines = k.frameLines;
        SampleBlock out = cropToFrame(in, g);
        EXPECT_EQ(out, blockOf(2, k.expectedHeight,
                               [](int x, int y, int c) { return x + 10 * y + 100 * c; }))
            << k.frameLines;
    }
}

TEST(Downsample, BoxAveragesAndDropsRemainders) {
    // Each 3 x 3 box of x + 10 y + 1000 c averages to its centre value.
    SampleBlock in = blockOf(10, 7, [](int x, int y, int c) { return x + 10 * y + 1000 * c; });
    RawLayout g;
    g.hostDownsample = 3;
    // 10 x 7 pixels in boxes of 3 give 3 x 2; column 9 and row 6 fill no box and are dropped. The
    // first box covers x and y from 0 to 2 and averages to 1 + 10 = 11.
    SampleBlock out = downsample(in, g);
    EXPECT_EQ(out, blockOf(3, 2, [](int x, int y, int c) {
                  return (3 * x + 1) + 10 * (3 * y + 1) + 1000 * c;
              }));
}

TEST(Downsample, RoundsHalvesUp) {
    struct Case {
        std::array<int, 4> box;
        int expected;
    };
    // The last case needs a sum wider than 16 bits: 4 x 65535 + 2 = 262142, and a quarter of that,
    // truncated, is 65535 again.
    const std::vector<Case> cases = {
        {{1, 1, 1, 2}, 1},  // 5 + 2 = 7, / 4
        {{1, 1, 2, 2}, 2},  // 6 + 2 = 8, / 4
        {{65535, 65535, 65535, 65535}, 65535},
    };
    RawLayout g;
    g.hostDownsample = 2;
    for (const auto& k : cases) {
        SampleBlock in = blockOf(2, 2, [&](int x, int y, int) { return k.box[y * 2 + x]; });
        SampleBlock out = downsample(in, g);
        ASSERT_EQ(out.samples.size(), 3u);
        EXPECT_EQ(out.samples[0], k.expected);
    }
}

TEST(Downsample, PassesThroughWhenThereIsNothingToReduce) {
    struct Case {
        int factor;
        int width;
        int height;
    };
    // Factors 1 and 0 mean no reduction. With factor 3, a block 2 pixels wide or 2 rows high does
    // not hold one full box, and it is returned whole instead of shrinking to nothing.
    for (Case k : {Case{1, 10, 7}, Case{0, 10, 7}, Case{3, 2, 7}, Case{3, 10, 2}}) {
        SampleBlock in = blockOf(k.width, k.height, [](int x, int y, int c) { return x + y + c; });
        RawLayout g;
        g.hostDownsample = k.factor;
        EXPECT_EQ(downsample(in, g), in) << k.factor << " " << k.width << "x" << k.height;
    }
}

TEST(CropToPixels, CutsToThePixelCountButNeverToSevenOrFewer) {
    struct Case {
        int pixels;
        int expectedWidth;
    };
    SampleBlock in = blockOf(10, 2, [](int x, int y, int c) { return x + 10 * y + 100 * c; });
    // The width is cut when the pixel count is at least 8 and below the block's width. 7 and 3 are
    // ignored, and 10 and 12 leave nothing to cut.
    for (Case k : {Case{8, 8}, Case{7, 10}, Case{3, 10}, Case{10, 10}, Case{12, 10}}) {
        RawLayout g;
        g.pixels = k.pixels;
        EXPECT_EQ(
            cropToPixels(in, g),
            blockOf(k.expectedWidth, 2, [](int x, int y, int c) { return x + 10 * y + 100 * c; }))
            << k.pixels;
    }
}

TEST(MirrorRows, ReversesPixelsButNotTheirChannels) {
    // Covers a row with nothing to swap, an even width, and an odd width whose middle pixel stays
    // put. Reversing the samples instead of the pixels would exchange red and blue, which the term
    // 100 * c would show.
    for (int width : {1, 2, 5}) {
        SampleBlock in =
            blockOf(width, 3, [](int x, int y, int c) { return x + 10 * y + 100 * c; });
        SampleBlock out = mirrorRows(in);
        EXPECT_EQ(out,
                  blockOf(width, 3,
                          [&](int x, int y, int c) { return (width - 1 - x) + 10 * y + 100 * c; }))
            << width;
    }
}

// ---------------------------------------------------------------------------------------
// The whole chain.

SampleBlock stepByStep(const std::vector<uint8_t>& bytes, const RawLayout& g) {
    // The order is fixed. Shifts and stagger offsets count binned rows, so binning comes first;
    // alignment keeps the extra rows that destagger consumes; the frame is cropped in scan lines,
    // before downsampling changes the row count. The width is cut last, on the reduced block.
    SampleBlock b = decodeSamples(bytes, g);
    b = binRows(std::move(b), g);
    b = alignColorLines(std::move(b), g);
    b = destagger(std::move(b), g);
    b = cropToFrame(std::move(b), g);
    b = downsample(std::move(b), g);
    return cropToPixels(std::move(b), g);
}

// One layout for the whole chain. The shifts are red, green, blue in binned rows, and frameLines 0
// means no crop.
struct ChainCase {
    const char* name;
    int pixels;
    int opticalLines;
    int lines;
    std::array<int, 3> shifts;
    std::vector<double> stagger;
    int phase;
    int downsample;
    int frameLines;
};

// Other tests pick entries 0, 1 and 3 by index, so add new ones at the end. Each entry must leave
// at least one row and be streamable. Row count of "whole-line stagger": 60 / 26 gives groups of 2
// and 30 rows, the shift of 6 leaves 24, the margin of 4 leaves 20, and the frame keeps those 20.
// "lines shorter than wanted" has a quotient of 0, so its 30 rows are not binned.
std::vector<ChainCase> chainCases() {
    return {
        {"plain", 16, 20, 20, {0, 0, 0}, {}, 0, 1, 0},
        {"binned by two with shifts", 18, 64, 28, {0, 2, 4}, {}, 0, 1, 25},
        {"binned by three, downsampled", 31, 99, 30, {1, 0, 3}, {}, 0, 3, 0},
        {"whole-line stagger", 20, 60, 26, {0, 3, 6}, {4.0, 0.0}, 1, 1, 20},
        {"whole-line stagger, odd phase, three classes",
         21,
         80,
         36,
         {0, 1, 2},
         {0.0, 2.0, 1.0},
         7,
         1,
         0},
        {"fractional stagger", 24, 50, 22, {0, 1, 2}, {1.25, 0.0}, 0, 1, 19},
        {"fractional stagger, reversed", 24, 50, 22, {2, 1, 0}, {0.0, 0.8}, 3, 2, 0},
        {"fractional stagger, integral halves", 16, 40, 18, {0, 0, 0}, {2.5, 0.5}, 0, 1, 0},
        {"lines shorter than wanted", 16, 30, 40, {0, 2, 4}, {}, 0, 1, 0},
    };
}

RawLayout chainGeometry(const ChainCase& k) {
    RawLayout g = layout(k.pixels, k.opticalLines, k.lines);
    g.shiftR = k.shifts[0];
    g.shiftG = k.shifts[1];
    g.shiftB = k.shifts[2];
    g.staggerY = k.stagger;
    // Derived from the table, as the offsets are, so that alignment keeps as many extra rows as
    // destagger will take away.
    g.numStaggeredLines = normalizeStagger(k.stagger).marginRows;
    g.staggerPhase = k.phase;
    g.hostDownsample = k.downsample;
    g.frameLines = k.frameLines;
    return g;
}

// The standard fixes the output of mt19937 for a given seed, so a failing case can be repeated on
// any platform.
std::vector<uint8_t> randomBytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> out(n);
    for (auto& b : out) {
        b = static_cast<uint8_t>(rng());
    }
    return out;
}

TEST(AssembleRawScan, GivesExactlyWhatTheStepsGiveOneByOne) {
    unsigned seed = 1;
    for (const auto& k : chainCases()) {
        RawLayout g = chainGeometry(k);
        // Seven bytes too many, an odd number, so that the tail has to be ignored here just as
        // decodeSamples ignores it.
        std::vector<uint8_t> bytes =
            randomBytes(static_cast<std::size_t>(g.opticalLineCount) * g.lineBytes + 7, seed++);
        SampleBlock expected = stepByStep(bytes, g);
        // Gets a copy because a successful assembly takes over the buffer it is given.
        SampleBlock actual = assembleRawScan(std::vector<uint8_t>(bytes), g);
        EXPECT_EQ(actual.width, expected.width) << k.name;
        EXPECT_EQ(actual.height, expected.height) << k.name;
        // Compared as a bool so that a mismatch does not print thousands of samples; the separate
        // checks of width and height tell a wrong size from wrong contents.
        EXPECT_TRUE(actual == expected) << k.name;
    }
}

// Hands `bytes` to a streamed assembly in pieces of `piece` bytes, as a reader would.
SampleBlock streamedAssembly(const std::vector<uint8_t>& bytes, const RawLayout& g,
                             std::size_t piece, SaturationMap* saturation = nullptr) {
    // Whether saturation is tracked has to be said up front, before any data arrives, and has to
    // agree with the pointer handed to finish at the end.
    StreamedRawAssembly assembly(g, saturation != nullptr);
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        const std::size_t n = std::min(piece, bytes.size() - at);
        // For each piece, space comes first, then the copy into it, then arrived with the same
        // count. The last piece may be shorter than the others, and a piece of 0 would never get
        // to the end.
        std::span<uint8_t> room = assembly.space(n);
        std::copy_n(bytes.data() + at, n, room.data());
        assembly.arrived(n);
    }
    return assembly.finish(saturation);
}

// Pieces of one line, of a few lines, of an odd number of bytes and the whole pass all
// give what the whole-buffer assembly gives, saturation map included.
TEST(StreamedRawAssembly, GivesExactlyWhatTheWholeBufferAssemblyGives) {
    unsigned seed = 900;
    for (const auto& k : chainCases()) {
        const RawLayout g = chainGeometry(k);
        ASSERT_TRUE(StreamedRawAssembly::canStream(g)) << k.name;
        std::vector<uint8_t> bytes =
            randomBytes(static_cast<std::size_t>(g.opticalLineCount) * g.lineBytes, seed++);
        // 62 bytes are 31 samples. The step is even, so both bytes belong to one sample, and 31
        // leaves a remainder of 1 when divided by 3, so the saturated samples move through all
        // three channels.
        for (std::size_t i = 0; i < bytes.size(); i += 62) {
            bytes[i] = 0xFF;  // a saturated sample now and then
            bytes[i + 1] = 0xFF;
        }
        SaturationMap expectedMap;
        const SampleBlock expected = assembleRawScan(std::vector<uint8_t>(bytes), g, &expectedMap);
        const std::size_t line = static_cast<std::size_t>(g.lineBytes);
        // Pieces of 7 bytes split samples and lines at changing places, so incomplete ones have to
        // be carried over to the next piece. The whole pass as a single piece is the other
        // extreme.
        for (std::size_t piece : {line, 3 * line, std::size_t{7}, bytes.size()}) {
            SaturationMap map;
            EXPECT_TRUE(streamedAssembly(bytes, g, piece, &map) == expected)
                << k.name << ", pieces of " << piece;
            EXPECT_TRUE(map == expectedMap) << k.name << ", pieces of " << piece;
            // Repeated without the map, since tracking saturation must not influence the samples.
            EXPECT_TRUE(streamedAssembly(bytes, g, piece) == expected)
                << k.name << ", pieces of " << piece << " without the map";
        }
    }
}

TEST(StreamedRawAssembly, AShortPassFailsAsTheWholeBufferDoes) {
    const RawLayout g = chainGeometry(chainCases()[3]);
    // One complete line is missing: 59 of the 60 arrive. Every piece is therefore whole, and the
    // shortage shows in the total alone.
    const std::vector<uint8_t> bytes(static_cast<std::size_t>(g.opticalLineCount) * g.lineBytes -
                                     g.lineBytes);
    const auto whole = errorOf([&] { assembleRawScan(std::vector<uint8_t>(bytes), g); });
    const auto streamed = errorOf([&] { streamedAssembly(bytes, g, g.lineBytes); });
    ASSERT_TRUE(whole && streamed);
    EXPECT_STREQ(streamed->what(), whole->what());
}

TEST(StreamedRawAssembly, LeavesLayoutsItCannotAssembleToTheWholeBuffer) {
    // 16 pixels need 96 bytes per line, and this layout announces 94. The second layout shifts
    // blue by 1000 rows where binning leaves 32. canStream has to refuse both, and also a default
    // layout, before a reader starts handing over data.
    RawLayout narrowLines = chainGeometry(chainCases()[0]);
    narrowLines.lineBytes -= 2;
    RawLayout shiftEatsAll = chainGeometry(chainCases()[1]);
    shiftEatsAll.shiftB = 1000;
    EXPECT_FALSE(StreamedRawAssembly::canStream(narrowLines));
    EXPECT_FALSE(StreamedRawAssembly::canStream(shiftEatsAll));
    EXPECT_FALSE(StreamedRawAssembly::canStream(RawLayout{}));
}

// Runs the sensor forwards: every scan line y of a picture is seen by colour c of sensor
// column x on binned row y + shift[c] + stagger offset, and each binned row is several
// identical optical lines. Assembly must give the picture back.
TEST(AssembleRawScan, UndoesTheSensorGeometry) {
    const int width = 12;
    const int lines = 30;
    const int group = 2;
    const std::array<int, 3> shifts = {0, 3, 6};
    const std::array<int, 2> offsets = {4, 0};  // class 0 lags 4 rows
    const int phase = 1;
    // The last line, 29, is seen by blue in the lagging class on row 29 + 6 + 4 = 39, so 40 rows
    // are needed to capture the whole picture.
    const int binnedRows = lines + 4 + 6;
    // The values run from 1 to 1 + 77 + 3799 + 40000 = 43877. They fit in 16 bits and stay clear
    // of the 65535 used outside the picture.
    auto picture = [](int x, int y, int c) { return 1 + x * 7 + y * 131 + c * 20000; };

    SampleBlock optical(width, binnedRows * group);
    for (int b = 0; b < binnedRows; ++b) {
        for (int x = 0; x < width; ++x) {
            for (int c = 0; c < 3; ++c) {
                int y = b - shifts[c] - offsets[(phase + x) % 2];
                int value = y >= 0 && y < lines ? picture(x, y, c) : 65535;
                for (int i = 0; i < group; ++i) {
                    optical.row(b * group + i)[x * 3 + c] = static_cast<uint16_t>(value);
                }
            }
        }
    }
    // 80 optical lines for 30 wanted give groups of 2, which average back exactly because both
    // lines are equal. The shift then leaves 34 rows, and the margin of 4 leaves the 30 of the
    // picture.
    RawLayout g = layout(width, binnedRows * group, lines);
    g.shiftG = shifts[1];
    g.shiftB = shifts[2];
    g.staggerY = {4.0, 0.0};
    g.numStaggeredLines = 4;
    g.staggerPhase = phase;
    g.frameLines = lines;
    SampleBlock out = assembleRawScan(bytesOf(optical), g);
    EXPECT_EQ(out, blockOf(width, lines, picture));
}

TEST(AssembleRawScan, TakesOverTheBufferOnlyOnceTheChecksPass) {
    RawLayout g = chainGeometry(chainCases()[3]);
    std::vector<uint8_t> shortBytes(static_cast<std::size_t>(g.opticalLineCount) * g.lineBytes - 1);
    EXPECT_THROW(assembleRawScan(std::move(shortBytes), g), ScannerError);
    // std::move is just a cast, so after the failure the vector still has its contents, and the
    // caller can go on using them. A call that took the buffer before its checks would leave it
    // empty here.
    EXPECT_EQ(shortBytes.size(), static_cast<std::size_t>(g.opticalLineCount) * g.lineBytes - 1);

    std::vector<uint8_t> bytes(static_cast<std::size_t>(g.opticalLineCount) * g.lineBytes);
    assembleRawScan(std::move(bytes), g);
    EXPECT_TRUE(bytes.empty());
}

// ---------------------------------------------------------------------------------------
// Saturation: which output samples a raw sample at full scale fed.

// `bytes` with every sample at full scale replaced by `value`.
std::vector<uint8_t> withSaturatedAs(std::vector<uint8_t> bytes, uint16_t value) {
    // Steps by whole samples, so that a 0xFF high byte followed by a 0xFF low byte of the next
    // sample is not mistaken for full scale.
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        if (bytes[i] == 0xFF && bytes[i + 1] == 0xFF) {
            bytes[i] = static_cast<uint8_t>(value & 0xFF);
            bytes[i + 1] = static_cast<uint8_t>(value >> 8);
        }
    }
    return bytes;
}

// Over every chain: the samples are those of the plain assembly; an output sample is
// flagged exactly when it changes with the level of the saturated raw samples (taken at
// 0 and at 30000, so that no flagged sample hides behind a clamp in both).
TEST(AssembleRawScan, FlagsExactlyTheSamplesASaturatedRawSampleFeeds) {
    unsigned seed = 500;
    for (const auto& k : chainCases()) {
        const RawLayout g = chainGeometry(k);
        std::vector<uint8_t> bytes =
            randomBytes(static_cast<std::size_t>(g.opticalLineCount) * g.lineBytes, seed++);
        // The seed has already been incremented, so the choice of saturated samples does not
        // repeat the random stream that filled the bytes.
        std::mt19937 rng(seed);
        for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
            const bool saturate = rng() % 40 == 0;
            bytes[i] = saturate ? 0xFF : bytes[i];
            // Caps the high byte of the other samples, whose largest value is then 0xF0FF. None of
            // them reaches full scale by chance, so the saturated ones are exactly those chosen
            // here, about one in 40.
            bytes[i + 1] = saturate ? 0xFF : std::min<uint8_t>(bytes[i + 1], 0xF0);
        }
        SaturationMap map;
        const SampleBlock block = assembleRawScan(std::vector<uint8_t>(bytes), g, &map);
        EXPECT_TRUE(block == assembleRawScan(std::vector<uint8_t>(bytes), g)) << k.name;
        ASSERT_EQ(map.width, block.width) << k.name;
        ASSERT_EQ(map.height, block.height) << k.name;
        ASSERT_EQ(map.flags.size(), block.samples.size()) << k.name;

        const SampleBlock dark = assembleRawScan(withSaturatedAs(bytes, 0), g);
        const SampleBlock grey = assembleRawScan(withSaturatedAs(bytes, 30000), g);
        std::size_t flagged = 0;
        for (std::size_t i = 0; i < map.flags.size(); ++i) {
            // The change survives averaging: with groups of 3 and boxes of 3 x 3, one raw sample
            // counts for 1/27, and going from 65535 to 30000 still moves the result by about 1316.
            const bool changes =
                dark.samples[i] != block.samples[i] || grey.samples[i] != block.samples[i];
            EXPECT_EQ(map.flags[i] != 0, changes) << k.name << " sample " << i;
            flagged += map.flags[i] != 0;
        }
        // Guards against a map that is all clear or all set, with which the comparison above would
        // say little.
        EXPECT_GT(flagged, 0u) << k.name;
        EXPECT_LT(flagged, map.flags.size()) << k.name;
    }
}

TEST(AssembleRawScan, SaturationFollowsTheSensorGeometry) {
    struct Case {
        const char* name;
        RawLayout g;
        // Position in the raw data, before binning: rawRow counts optical lines.
        int rawRow, rawPixel, channel;             // the one saturated raw sample
        std::vector<std::pair<int, int>> flagged;  // (row, pixel) of that channel
    };
    RawLayout binned = layout(6, 12, 6);  // two optical lines per row
    RawLayout shifted = layout(6, 12, 12);
    shifted.shiftB = 3;
    RawLayout reduced = layout(6, 12, 12);
    reduced.hostDownsample = 2;
    RawLayout staggered = layout(6, 12, 10);
    staggered.staggerY = {1.25, 0.0};  // offsets ±0.625: four taps of non-zero weight
    staggered.numStaggeredLines = 1;
    RawLayout wholeHalves = layout(6, 12, 10);
    // By their tap positions, output rows 2, 3 and 5 of column 2 also reach raw row 5, but with
    // weight 0. They must stay unflagged; only row 4, which copies it, is flagged.
    wholeHalves.staggerY = {2.5, 0.5};  // offsets ±1: one tap of weight 1, three of 0
    wholeHalves.numStaggeredLines = 1;
    const std::vector<Case> cases = {
        {"binned rows", binned, 5, 2, 1, {{2, 2}}},
        {"colour shift", shifted, 5, 2, 2, {{2, 2}}},
        {"downsampled", reduced, 5, 3, 0, {{2, 1}}},
        // Column 2 is class 0 (+0.625): output row j reads raw rows j − 1 … j + 2, so rows
        // 3…6 read raw row 5; column 1 is class 1 (−0.625) and reads j − 2 … j + 1: rows 4…7.
        {"fractional stagger, class 0", staggered, 5, 2, 0, {{3, 2}, {4, 2}, {5, 2}, {6, 2}}},
        {"fractional stagger, class 1", staggered, 5, 1, 0, {{4, 1}, {5, 1}, {6, 1}, {7, 1}}},
        {"whole offsets through interpolation", wholeHalves, 5, 2, 0, {{4, 2}}},
    };
    for (const auto& c : cases) {
        SampleBlock optical = blockOf(c.g.pixels, c.g.opticalLineCount,
                                      [](int x, int y, int ch) { return 1000 + x + y * 10 + ch; });
        // The background stays at 1117 or below, so this is the one sample at full scale.
        optical.row(c.rawRow)[c.rawPixel * 3 + c.channel] = 65535;
        SaturationMap map;
        const SampleBlock block = assembleRawScan(bytesOf(optical), c.g, &map);
        ASSERT_EQ(map.flags.size(), block.samples.size()) << c.name;
        for (int y = 0; y < map.height; ++y) {
            for (int x = 0; x < map.width; ++x) {
                for (int ch = 0; ch < 3; ++ch) {
                    // Checks each output sample, so a flag that spreads to a neighbouring row,
                    // pixel or channel fails as surely as a missing one.
                    const bool expected =
                        ch == c.channel && std::find(c.flagged.begin(), c.flagged.end(),
                                                     std::pair{y, x}) != c.flagged.end();
                    EXPECT_EQ(map.row(y)[x * 3 + ch] != 0, expected)
                        << c.name << " at row " << y << " pixel " << x << " channel " << ch;
                }
            }
        }
    }
}

TEST(PinSaturatedSamples, SetsFlaggedSamplesToFullScaleAndFollowsTheMirror) {
    SampleBlock block = blockOf(4, 2, [](int x, int y, int c) { return 100 + x + 10 * y + c; });
    SaturationMap map{4, 2, SaturationMap::Flags(24, 0)};
    map.row(1)[0 * 3 + 2] = 1;  // pixel 0, blue, of row 1
    SampleBlock mirrored = mirrorRows(block);
    // The map has to be mirrored like the block before it is applied. With the unmirrored map, the
    // pixel at the other end of the row would be pinned.
    pinSaturatedSamples(mirrored, mirrorRows(map));
    SampleBlock expected = mirrorRows(block);
    expected.row(1)[3 * 3 + 2] = 65535;  // the same pixel, now the last of its row
    EXPECT_EQ(mirrored, expected);

    SaturationMap wrongSize{4, 1, SaturationMap::Flags(12, 0)};
    // A map with one row for a block of two is refused instead of being applied to the rows it
    // covers.
    EXPECT_THROW(pinSaturatedSamples(block, wrongSize), ScannerError);
}

TEST(AssembleRawScan, FailsWithTheMessageOfTheFirstStepThatCannotRun) {
    struct Case {
        const char* name;
        // Edits a layout that is otherwise valid, so the case fails at the step it is about.
        std::function<void(RawLayout&)> change;
        int bytesShort;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"short buffer", [](RawLayout&) {}, 1, "Short scan buffer: got 2879 want 2880"},
        {"shift eats all rows",
         [](RawLayout& g) {
             // Equal to the 15 binned rows, so no row is left. The stagger is cleared so that
             // nothing but the alignment can fail.
             g.shiftB = 15;
             g.staggerY = {};
             g.numStaggeredLines = 0;
         },
         0, "Optical buffer shorter than required after shift"},
        {"stagger eats all rows",
         [](RawLayout& g) {
             // Alignment still succeeds and leaves 15 - 10 = 5 rows, fewer than the 6 of the
             // margin, so the error has to come from the destagger step.
             g.shiftB = 10;
             g.staggerY = {6.0, 0.0};
             g.numStaggeredLines = 6;
         },
         0, "Buffer shorter than required for Y stagger"},
        {"fractional stagger eats all rows",
         [](RawLayout& g) {
             // Leaves a single row after alignment, which the stagger margin uses up.
             g.shiftB = 14;
             g.staggerY = {0.0, 3.0};
             g.numStaggeredLines = 2;
         },
         0, "Buffer shorter than required for Y stagger"},
    };
    for (const auto& k : cases) {
        // 16 pixels, 30 optical lines in groups of 2: 15 binned rows.
        RawLayout g = layout(16, 30, 15);
        k.change(g);
        const std::size_t size =
            static_cast<std::size_t>(g.opticalLineCount) * g.lineBytes - k.bytesShort;
        // Zero-filled buffers are enough, as the failures depend on sizes alone. The fused
        // assembly must report the same error as the separate steps, so callers see no difference
        // between the two.
        auto fused = errorOf([&] { assembleRawScan(std::vector<uint8_t>(size), g); });
        auto steps = errorOf([&] { stepByStep(std::vector<uint8_t>(size), g); });
        ASSERT_TRUE(fused) << k.name;
        ASSERT_TRUE(steps) << k.name;
        EXPECT_EQ(*fused, ScannerError::scan(k.error)) << k.name;
        EXPECT_EQ(*steps, *fused) << k.name;
    }
}

}  // namespace
}  // namespace lumivex
