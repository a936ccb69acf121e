#include "pipeline/raw_layout_check.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <string>

#include "base/log.h"
#include "base/scanner_error.h"

namespace lumivex {
namespace {

// Every message starts the same way, so a user who reports it tells the developer at once
// that the driver planned a pass the assembly cannot undo, not that the scanner misbehaved.
[[noreturn]] void refuse(const std::string& why) {
    throw ScannerError::scan("The scan data cannot be assembled: " + why + ".");
}

constexpr int kBytesPerPixel = 6;  // three 16-bit samples

}  // namespace

void checkRawLayout(const RawLayout& g) {
    if (g.pixels < 1 || g.pixels > INT_MAX / kBytesPerPixel) {
        refuse(concatText("a line of ", g.pixels, " pixels"));
    }
    if (g.lineBytes != g.pixels * kBytesPerPixel) {
        refuse(concatText("a line of ", g.pixels, " pixels announced as ", g.lineBytes, " bytes"));
    }
    if (g.opticalLineCount < 1) {
        refuse(concatText("a pass of ", g.opticalLineCount, " lines"));
    }
    if (g.lines < 0 || g.numStaggeredLines < 0 ||
        int64_t{g.lines} + g.numStaggeredLines > INT_MAX) {
        refuse(concatText(g.lines, " scan lines with ", g.numStaggeredLines, " stagger lines"));
    }
    if (g.shiftR < 0 || g.shiftG < 0 || g.shiftB < 0) {
        refuse(concatText("colour line shifts of ", g.shiftR, ", ", g.shiftG, " and ", g.shiftB,
                          " lines"));
    }
    // A stagger entry says how many lines below the first one a pixel row starts; whole-line
    // entries are used as row offsets as they are, so one above the first line or beyond the
    // pass would address rows that were never delivered.
    for (double offset : g.staggerY) {
        if (!std::isfinite(offset) || offset < 0 || offset > g.opticalLineCount) {
            refuse(concatText("a pixel row staggered by ", offset, " lines in a pass of ",
                              g.opticalLineCount));
        }
    }
    if (g.hostDownsample < 1 || g.hostDownsample > kMaxHostDownsample) {
        refuse(concatText("a reduction by ", g.hostDownsample));
    }
    if (g.frameLines < 0) {
        refuse(concatText("a frame of ", g.frameLines, " lines"));
    }
}

void checkRawLayout(const RawLayout& g, std::size_t bytes) {
    checkRawLayout(g);
    // pixels * 6 fits an int, so the product with a line count fits 64 bits.
    const int64_t want = int64_t{g.opticalLineCount} * g.lineBytes;
    if (static_cast<uint64_t>(want) > bytes) {
        throw ScannerError::scan(concatText("Short scan buffer: got ", bytes, " want ", want));
    }
}

}  // namespace lumivex
