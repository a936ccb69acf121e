/*
 * Exercises the guard that stands before raw scan assembly, which must turn down a layout whose
 * rows would be addressed outside the pass. The refusal table breaks one consistent layout a field
 * at a time and puts each result through four entry points: the check itself, whole-pass assembly,
 * the streaming query and the streaming constructor. The three that throw must give the same
 * message, so a rule kept in one path and missed in another shows up by case name. The last test
 * keeps the layout sound and shortens the buffer instead.
 */
#include "pipeline/raw_layout_check.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "base/scanner_error.h"
#include "pipeline/raw_assembly.h"

namespace lumivex {
namespace {

// 8 pixels, 24 optical lines in groups of two, shifts and a whole-line stagger: every field
// that addresses rows is in use.
RawLayout consistentLayout() {
    RawLayout g;
    g.pixels = 8;
    // The line size has to match the pixel count: 48 bytes for 8 pixels is 6 bytes a pixel. The
    // red shift stays at its default, and the expected text of the blue shift case relies on that
    // being 0.
    g.lineBytes = 48;
    g.opticalLineCount = 24;
    g.lines = 10;
    g.shiftG = 1;
    g.shiftB = 2;
    g.staggerY = {0.0, 1.0};
    g.numStaggeredLines = 1;
    g.hostDownsample = 1;
    return g;
}

// Widened before multiplying, so the product is formed in std::size_t; the consistent layout gives
// 24 × 48 = 1152 bytes.
std::size_t passBytes(const RawLayout& g) {
    return static_cast<std::size_t>(g.opticalLineCount) * g.lineBytes;
}

TEST(CheckRawLayout, AcceptsAConsistentLayoutWithItsWholePass) {
    const RawLayout g = consistentLayout();
    EXPECT_NO_THROW(checkRawLayout(g, passBytes(g)));
    EXPECT_NO_THROW(checkRawLayout(g, passBytes(g) + 5));  // a trailing partial line is unused
    std::vector<uint8_t> bytes(passBytes(g));
    EXPECT_NO_THROW(assembleRawScan(std::move(bytes), g));
    EXPECT_TRUE(StreamedRawAssembly::canStream(g));
}

// Each layout would make assembly address bytes outside the pass (or overflow the arithmetic
// that computes the address); assembly refuses it before it reads anything.
TEST(CheckRawLayout, RefusesLayoutsThatWouldReadOutsideThePass) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        std::function<void(RawLayout&)> change;
        std::string message;
    };
    const std::string prefix = "The scan data cannot be assembled: ";
    // Two entries sit at arithmetic limits. At 6 bytes a pixel, 400000000 pixels need 2400000000
    // bytes, more than a 32-bit int holds. A 257 × 257 box of full 16-bit samples sums to 66049 ×
    // 65535 = 4328521215, past the unsigned 32-bit maximum of 4294967295, while 256 × 256 would
    // still fit with 4294901760.
    const std::vector<Case> cases = {
        {"no pixels", [](RawLayout& g) { g.pixels = 0; }, "a line of 0 pixels."},
        {"negative pixels", [](RawLayout& g) { g.pixels = -8; }, "a line of -8 pixels."},
        {"pixels whose bytes overflow", [](RawLayout& g) { g.pixels = 400000000; },
         "a line of 400000000 pixels."},
        {"line shorter than its pixels", [](RawLayout& g) { g.lineBytes = 6; },
         "a line of 8 pixels announced as 6 bytes."},
        {"line longer than its pixels", [](RawLayout& g) { g.lineBytes = 96; },
         "a line of 8 pixels announced as 96 bytes."},
        {"no optical lines", [](RawLayout& g) { g.opticalLineCount = 0; }, "a pass of 0 lines."},
        {"negative scan lines", [](RawLayout& g) { g.lines = -3; },
         "-3 scan lines with 1 stagger lines."},
        {"negative stagger lines", [](RawLayout& g) { g.numStaggeredLines = -1; },
         "10 scan lines with -1 stagger lines."},
        {"line count that overflows",
         [](RawLayout& g) { g.lines = std::numeric_limits<int>::max(); },
         "2147483647 scan lines with 1 stagger lines."},
        {"negative red shift", [](RawLayout& g) { g.shiftR = -1; },
         "colour line shifts of -1, 1 and 2 lines."},
        {"negative blue shift", [](RawLayout& g) { g.shiftB = -20; },
         "colour line shifts of 0, 1 and -20 lines."},
        {"stagger above the first line",
         [](RawLayout& g) {
             g.staggerY = {-2.0, 0.0};
         },
         "a pixel row staggered by -2.0 lines in a pass of 24."},
        {"stagger beyond the pass",
         [](RawLayout& g) {
             // Finite, so a test for NaN and infinity alone would let it through, yet far beyond
             // the range of int.
             g.staggerY = {0.0, 1e12};
         },
         "a pixel row staggered by 1e+12 lines in a pass of 24."},
        {"stagger not a number",
         [=](RawLayout& g) {
             g.staggerY = {nan, 0.5};
         },
         "a pixel row staggered by nan lines in a pass of 24."},
        {"stagger infinite",
         [=](RawLayout& g) {
             g.staggerY = {0.0, inf};
         },
         "a pixel row staggered by inf lines in a pass of 24."},
        {"no reduction box", [](RawLayout& g) { g.hostDownsample = 0; }, "a reduction by 0."},
        {"box sums beyond 32 bits", [](RawLayout& g) { g.hostDownsample = 257; },
         "a reduction by 257."},
        {"negative frame", [](RawLayout& g) { g.frameLines = -1; }, "a frame of -1 lines."},
    };
    for (const auto& k : cases) {
        RawLayout g = consistentLayout();
        // Taken before the change, so the buffer keeps its full 1152 bytes and the refusal has to
        // come from the layout, even where the change touches the line count or line size.
        const std::size_t bytes = passBytes(g);
        k.change(g);
        const ScannerError expected = ScannerError::scan(prefix + k.message);
        try {
            checkRawLayout(g, bytes);
            ADD_FAILURE() << k.name << ": accepted";
        } catch (const ScannerError& e) {
            EXPECT_EQ(e.message(), expected.message()) << k.name;
            EXPECT_EQ(e.kind(), ScannerError::Kind::scan) << k.name;
        }
        std::vector<uint8_t> pass(bytes);
        try {
            assembleRawScan(std::move(pass), g);
            ADD_FAILURE() << k.name << ": assembled";
        } catch (const ScannerError& e) {
            EXPECT_EQ(e.message(), expected.message()) << k.name;
            EXPECT_EQ(e.kind(), ScannerError::Kind::scan) << k.name;
            // Reading `pass` after std::move is deliberate: the move is just a cast, and the
            // vector keeps its bytes as long as the callee throws before taking them.
            EXPECT_EQ(pass.size(), bytes) << k.name << ": the buffer was taken over";
        }
        // Assembly while the pass arrives refuses the layout before it asks for a byte.
        EXPECT_FALSE(StreamedRawAssembly::canStream(g)) << k.name;
        try {
            StreamedRawAssembly streamed(g, /*trackSaturation=*/false);
            ADD_FAILURE() << k.name << ": streamed";
        } catch (const ScannerError& e) {
            EXPECT_EQ(e.message(), expected.message()) << k.name;
        }
    }
}

TEST(CheckRawLayout, RefusesABufferShorterThanThePass) {
    const RawLayout g = consistentLayout();
    try {
        // One byte less than 24 × 48 = 1152, the smallest shortfall; the layout is sound, so the
        // error names the two sizes and carries no layout prefix.
        checkRawLayout(g, passBytes(g) - 1);
        ADD_FAILURE() << "accepted";
    } catch (const ScannerError& e) {
        EXPECT_EQ(e, ScannerError::scan("Short scan buffer: got 1151 want 1152"));
    }
}

}  // namespace
}  // namespace lumivex
