/*
 * Turns a crop of the scanner's frame into one line of text with its size in millimetres, its
 * pixel dimensions and an estimated file size. The crop fractions are scaled by the frame, swapped
 * for a quarter turn, converted to pixels, multiplied into bytes and worded by the byte formatter.
 */
#include "app/size_summary.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <utility>

namespace lumivex {
namespace {

// A value with `decimals` places, trailing zeros and a bare point dropped.
std::string trimmed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    std::string s = text;
    // Only text with a point is trimmed; without this test "950" would lose its own zero and read
    // "95".
    if (s.find('.') != std::string::npos) {
        while (s.back() == '0') {
            s.pop_back();
        }
        if (s.back() == '.') {
            s.pop_back();
        }
    }
    return s;
}

}  // namespace

std::string byteCountText(uint64_t bytes) {
    if (bytes == 0) {
        return "Zero KB";
    }
    if (bytes == 1) {
        return "1 byte";
    }
    if (bytes < 1000) {
        return std::to_string(bytes) + " bytes";
    }
    struct Unit {
        const char* name;
        double size;
        int decimals;
    };
    static constexpr Unit kUnits[] = {
        {"KB", 1e3, 0}, {"MB", 1e6, 1}, {"GB", 1e9, 2}, {"TB", 1e12, 2}, {"PB", 1e15, 2},
    };
    const double value = static_cast<double>(bytes);
    // The last unit accepts whatever value is left, so the loop always returns: the largest
    // uint64_t reads "18446.74 PB".
    for (std::size_t i = 0; i < std::size(kUnits); ++i) {
        const Unit& unit = kUnits[i];
        const double scaled = value / unit.size;
        const double rounded =
            std::round(scaled * std::pow(10.0, unit.decimals)) / std::pow(10.0, unit.decimals);
        // 999.6 KB would read "1000 KB": it moves up to the next unit.
        if (rounded < 1000.0 || i + 1 == std::size(kUnits)) {
            return trimmed(scaled, unit.decimals) + " " + unit.name;
        }
    }
    return {};
}

std::string sizeSummary(const std::optional<ScannerInfo>& scanner, const NormRect& crop,
                        const ScanSettings& settings) {
    if (!scanner) {
        return "—";
    }
    double width = (crop.x2 - crop.x1) * scanner->frameWidthMM;
    double height = (crop.y2 - crop.y1) * scanner->frameHeightMM;
    // The remainder is nonzero for 90 and 270, and for negative quarter turns too.
    if (settings.orientation.rotation % 180 != 0) {
        std::swap(width, height);
    }
    const auto pixelsAlong = [&](double mm) {
        return static_cast<long long>(mm / 25.4 * settings.resolution);
    };
    // At 2400 dpi, 36 × 24 mm gives 3401 × 2267 px, and at 16 bits 15,420,134 bytes, shown as
    // "15.4 MB".
    const long long pixelWidth = pixelsAlong(width);
    const long long pixelHeight = pixelsAlong(height);
    const long long bytesPerPixel =
        settings.format == OutputFormat::jpeg ? 1 : settings.bitDepth / 8;
    // A negative product would become a huge count in the unsigned cast below, so it is held at 0.
    const long long bytes = std::max(0LL, pixelWidth * pixelHeight * bytesPerPixel);
    char text[160];
    std::snprintf(text, sizeof text, "%.1f × %.1f mm  ·  %lld × %lld px  ·  ~", width, height,
                  pixelWidth, pixelHeight);
    return text + byteCountText(static_cast<uint64_t>(bytes));
}

}  // namespace lumivex
