#include "imaging/film_conversion.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "base/sample_rounding.h"
#include "imaging/orientation.h"

// Stride-3 loads (R, G, B) only vectorise with byte shuffles, which the x86-64 baseline lacks;
// the kernel is therefore built for AVX2 and SSSE3 too and the loader picks the best at start.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define LUMIVEX_PIXEL_KERNEL [[gnu::target_clones("avx2", "ssse3", "default")]]
#else
#define LUMIVEX_PIXEL_KERNEL
#endif

namespace lumivex {

namespace {

// Pixels per parallel work item: large enough that scheduling costs nothing, small enough
// that both cores get work on a preview-sized picture.
constexpr std::size_t kChunkPixels = 1 << 16;

LUMIVEX_PIXEL_KERNEL
void grayChunk(const uint16_t* __restrict rgb, uint16_t* __restrict gray, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        uint32_t sum = uint32_t{rgb[3 * i]} + rgb[3 * i + 1] + rgb[3 * i + 2];
        // A division by a constant: the compiler makes it a multiply and a shift.
        gray[i] = static_cast<uint16_t>(sum / 3u);
    }
}

// grayChunk of the samples scaled by `gain` and limited per channel to `limit`, as
// RowCorrection::scaleAndClamp corrects them, in one pass without a corrected copy.
LUMIVEX_PIXEL_KERNEL
void correctedGrayChunk(const uint16_t* __restrict rgb, uint16_t* __restrict gray,
                        std::size_t count, float gain, uint16_t limitR, uint16_t limitG,
                        uint16_t limitB) {
    using detail::roundToSample;
    for (std::size_t i = 0; i < count; ++i) {
        const uint32_t r = std::min(roundToSample(gain * static_cast<float>(rgb[3 * i])), limitR);
        const uint32_t g =
            std::min(roundToSample(gain * static_cast<float>(rgb[3 * i + 1])), limitG);
        const uint32_t b =
            std::min(roundToSample(gain * static_cast<float>(rgb[3 * i + 2])), limitB);
        gray[i] = static_cast<uint16_t>((r + g + b) / 3u);
    }
}

// Row `y` of a scan (`width` pixels) corrected by `pending` and made grey, apart from the
// mirroring: scaled everywhere, limited only outside the interior.
void correctedGrayRow(const RowCorrection& pending, const uint16_t* rgb, uint16_t* gray, int y,
                      int width) {
    const float gain = pending.gain.value_or(1.0f);  // 1 leaves every sample as it is
    constexpr uint16_t kNoLimit = 65535;
    auto span = [&](int from, int to, bool limited) {
        from = std::clamp(from, 0, width);
        to = std::clamp(to, from, width);
        const auto& limit = *pending.borderLimit;
        correctedGrayChunk(rgb + static_cast<std::size_t>(from) * 3, gray + from,
                           static_cast<std::size_t>(to - from), gain, limited ? limit[0] : kNoLimit,
                           limited ? limit[1] : kNoLimit, limited ? limit[2] : kNoLimit);
    };
    const InteriorWindow& interior = pending.interior;
    if (!pending.borderLimit) {
        correctedGrayChunk(rgb, gray, static_cast<std::size_t>(width), gain, kNoLimit, kNoLimit,
                           kNoLimit);
    } else if (y < interior.rowStart || y >= interior.rowEnd) {
        span(0, width, true);
    } else {
        span(0, interior.colStart, true);
        span(interior.colStart, interior.colEnd, false);
        span(interior.colEnd, width, true);
    }
}

// The grey of one pixel, as grayChunk makes it.
uint16_t grayOf(const uint16_t* px) {
    return static_cast<uint16_t>((uint32_t{px[0]} + px[1] + px[2]) / 3u);
}

// The pixel range [lo, hi) along one axis, and the length the sampling step is computed
// from (taken before hi is clamped to the image).
struct AxisRange {
    int64_t lo;
    int64_t hi;
    int64_t unclampedLength;
};

AxisRange axisRange(double f1, double f2, int size) {
    int64_t lo = static_cast<int64_t>(f1 * size);
    int64_t hi = std::max(lo + 1, static_cast<int64_t>(f2 * size));
    return {lo, std::min<int64_t>(hi, size), hi - lo};
}

constexpr Levels kNothingCounted{0, 65535};

// Counted pixels from which the levels are counted by all threads: below it, setting up
// their tables costs more than it saves.
constexpr int64_t kParallelLevelsPixels = int64_t{1} << 18;

// The levels of a width x height picture whose grey value at (x, y) is valueAt(y, x).
template <class ValueAt>
Levels measureLevelsOf(int width, int height, const NormRect& region, double clipPercent,
                       ValueAt valueAt) {
    const NormRect r = normalizedRect(region);
    const AxisRange xs = axisRange(r.x1, r.x2, std::max(width, 0));
    const AxisRange ys = axisRange(r.y1, r.y2, std::max(height, 0));
    if (ys.hi <= ys.lo) {
        return kNothingCounted;
    }
    const int64_t step = levelsSamplingStep(xs.unclampedLength * ys.unclampedLength);

    // One counter per value: a fixed table, so the cost depends only on the counted pixels.
    // A large picture's rows are shared between the threads, each counting into a table of
    // its own; the sums do not depend on who counted what.
    std::vector<uint32_t> histogram(65536, 0);
    uint64_t counted = 0;
    const int64_t rows = (ys.hi - ys.lo + step - 1) / step;
    const int64_t perRow = (xs.hi - xs.lo + step - 1) / step;
#pragma omp parallel if (rows * perRow >= kParallelLevelsPixels)
    {
        std::vector<uint32_t> own(histogram.size(), 0);
        uint64_t ownCount = 0;
#pragma omp for schedule(static) nowait
        for (int64_t row = 0; row < rows; ++row) {
            const int64_t y = ys.lo + row * step;
            for (int64_t x = xs.lo; x < xs.hi; x += step) {
                ++own[valueAt(y, x)];
                ++ownCount;
            }
        }
#pragma omp critical(lumivex_levels_histogram)
        {
            for (std::size_t v = 0; v < own.size(); ++v) {
                histogram[v] += own[v];
            }
            counted += ownCount;
        }
    }
    if (counted == 0) {
        return kNothingCounted;
    }

    const double clipReal = clipPercent * static_cast<double>(counted) / 100.0;
    uint64_t clip = 0;
    if (clipReal >= static_cast<double>(counted)) {
        clip = counted;
    } else if (clipReal > 0) {
        clip = static_cast<uint64_t>(clipReal);
    }

    int low = 65535;
    uint64_t running = 0;
    for (int v = 0; v <= 65534; ++v) {
        running += histogram[v];
        if (running > clip) {
            low = v;
            break;
        }
    }
    int high = 0;
    running = 0;
    for (int v = 65535; v >= 1; --v) {
        running += histogram[v];
        if (running > clip) {
            high = v;
            break;
        }
    }
    // The two crossings meet or pass each other on a nearly flat picture: keep a one-step
    // range so the tone curve has something to stretch.
    if (low >= high) {
        if (low >= 65534) {
            return {static_cast<double>(low), 65535};
        }
        high = low + 1;
    }
    low = std::max(low, 1);
    return {static_cast<double>(low), static_cast<double>(high)};
}

}  // namespace

GrayImage grayFromRGB(int width, int height, std::span<const uint16_t> rgb) {
    GrayImage image;
    image.width = std::max(width, 0);
    image.height = std::max(height, 0);
    const std::size_t count = static_cast<std::size_t>(image.width) * image.height;
    if (rgb.size() < count * 3) {
        image.pixels.assign(count, 0);
        return image;
    }
    // Every pixel is written below, by the thread that then owns its pages.
    image.pixels.resize(count);
    const uint16_t* source = rgb.data();
    uint16_t* target = image.pixels.data();
    const auto chunks = static_cast<int64_t>((count + kChunkPixels - 1) / kChunkPixels);
#pragma omp parallel for schedule(static) if (chunks > 1)
    for (int64_t c = 0; c < chunks; ++c) {
        const std::size_t begin = static_cast<std::size_t>(c) * kChunkPixels;
        const std::size_t length = std::min(kChunkPixels, count - begin);
        grayChunk(source + begin * 3, target + begin, length);
    }
    return image;
}

GrayImage grayFromRGB(const RawScan& scan) {
    const std::size_t count = static_cast<std::size_t>(std::max(scan.width, 0)) *
                              static_cast<std::size_t>(std::max(scan.height, 0));
    if (scan.pending.none() || count == 0 || scan.rgb.size() < count * 3) {
        return grayFromRGB(scan.width, scan.height, scan.rgb);
    }
    GrayImage image;
    image.width = scan.width;
    image.height = scan.height;
    image.pixels.resize(count);
    const int rowsPerChunk =
        std::max(1, static_cast<int>(kChunkPixels / static_cast<std::size_t>(scan.width)));
    const int chunks = (scan.height + rowsPerChunk - 1) / rowsPerChunk;
#pragma omp parallel for schedule(static) if (chunks > 1)
    for (int c = 0; c < chunks; ++c) {
        const int first = c * rowsPerChunk;
        grayRows(scan, first, std::min(rowsPerChunk, scan.height - first),
                 image.pixels.data() + static_cast<std::size_t>(first) * scan.width);
    }
    return image;
}

int levelsSamplingStep(int64_t area) {
    if (area <= 0) {
        return 1;
    }
    const int64_t quarterMillions = area / 4'000'000;
    const auto step = static_cast<int>(std::ceil(std::sqrt(static_cast<double>(quarterMillions))));
    return std::max(1, step);
}

Levels measureLevels(const GrayImage& image, const NormRect& region, double clipPercent) {
    const std::size_t count = static_cast<std::size_t>(std::max(image.width, 0)) *
                              static_cast<std::size_t>(std::max(image.height, 0));
    if (image.pixels.size() < count) {
        return kNothingCounted;
    }
    const uint16_t* pixels = image.pixels.data();
    const int64_t width = image.width;
    return measureLevelsOf(image.width, image.height, region, clipPercent,
                           [pixels, width](int64_t y, int64_t x) { return pixels[y * width + x]; });
}

Levels measureGrayLevels(const RawScan& scan, const NormRect& region, double clipPercent) {
    const std::size_t count = static_cast<std::size_t>(std::max(scan.width, 0)) *
                              static_cast<std::size_t>(std::max(scan.height, 0));
    if (scan.rgb.size() < count * 3) {
        return measureLevels(grayFromRGB(scan), region, clipPercent);
    }
    const uint16_t* rgb = scan.rgb.data();
    const int64_t width = scan.width;
    if (!scan.pending.none()) {
        const RowCorrection& pending = scan.pending;
        return measureLevelsOf(scan.width, scan.height, region, clipPercent,
                               [rgb, width, &pending](int64_t y, int64_t x) {
                                   const auto px =
                                       pending.pixel(rgb, static_cast<int>(width),
                                                     static_cast<int>(x), static_cast<int>(y));
                                   return grayOf(px.data());
                               });
    }
    return measureLevelsOf(
        scan.width, scan.height, region, clipPercent,
        [rgb, width](int64_t y, int64_t x) { return grayOf(rgb + (y * width + x) * 3); });
}

void grayRows(const RawScan& scan, int first, int count, uint16_t* out) {
    const std::size_t width = static_cast<std::size_t>(scan.width);
    const uint16_t* rgb = scan.rgb.data() + static_cast<std::size_t>(first) * width * 3;
    const RowCorrection& pending = scan.pending;
    if (pending.none()) {
        grayChunk(rgb, out, width * static_cast<std::size_t>(count));
        return;
    }
    // Each row is corrected and made grey in one pass; mirroring the grey row moves a
    // third of the values mirroring the samples would.
    for (int i = 0; i < count; ++i) {
        const uint16_t* from = rgb + static_cast<std::size_t>(i) * width * 3;
        uint16_t* row = out + static_cast<std::size_t>(i) * width;
        if (pending.leavesSamples()) {
            grayChunk(from, row, width);
        } else {
            correctedGrayRow(pending, from, row, first + i, scan.width);
        }
        if (pending.mirror) {
            std::reverse(row, row + width);
        }
    }
}

void tonedGrayRows(const RawScan& scan, std::span<const uint16_t> table, int first, int count,
                   uint16_t* out) {
    const uint16_t* lookup = table.data();
    const std::size_t pixels =
        static_cast<std::size_t>(scan.width) * static_cast<std::size_t>(count);
    grayRows(scan, first, count, out);
    for (std::size_t i = 0; i < pixels; ++i) {
        out[i] = lookup[out[i]];
    }
}

std::vector<uint16_t> buildToneCurve(FilmKind kind, double low, double high, double brightness,
                                     double contrast) {
    // Keep the levels one step apart and off zero: the density scale takes log10(H / L).
    const double L = std::max(low, 1.0);
    double H;
    if (low >= 1) {
        H = high >= low + 1 ? high : low + 1;
    } else {
        H = std::max(high, 2.0);
    }

    const double gamma = std::pow(2.0, -1.5 * brightness);
    const double k = contrast > 0 ? contrast * 2 + 1 : contrast * 0.8 + 1;
    const bool sCurve = !(std::abs(k - 1) <= 0.001);
    const double densityRange = std::log10(H / L);
    const bool negative = kind == FilmKind::bwNegative;

    std::vector<uint16_t> table(kToneCurveSize);
#pragma omp parallel for schedule(static)
    for (int v = 0; v < static_cast<int>(kToneCurveSize); ++v) {
        const double u = std::max(v, 1);
        double x;
        if (negative) {
            // Density relative to the white point: clear film (u = H) prints black, the
            // densest wanted detail (u = L) prints white.
            x = std::log10(H / u) / densityRange;
        } else {
            x = std::pow(clampUnit((u - L) / (H - L)), 0.45454545454545453);
        }
        double y = std::pow(clampUnit(x), gamma);
        if (sCurve) {
            y = y < 0.5 ? 0.5 * std::pow(2 * y, k) : 1 - 0.5 * std::pow(2 * (1 - y), k);
        }
        const double entry = std::round(y * 65535);
        table[static_cast<std::size_t>(v)] =
            static_cast<uint16_t>(entry > 65535 ? 65535 : (entry >= 0 ? entry : 0));
    }
    return table;
}

GrayImage applyToneCurve(std::span<const uint16_t> table, GrayImage image) {
    if (table.size() < kToneCurveSize) {
        throw std::invalid_argument("a tone curve needs 65536 entries");
    }
    const uint16_t* lookup = table.data();
    uint16_t* pixels = image.pixels.data();
    const auto count = static_cast<int64_t>(image.pixels.size());
    const bool parallel = image.pixels.size() > kChunkPixels;
#pragma omp parallel for schedule(static) if (parallel)
    for (int64_t i = 0; i < count; ++i) {
        pixels[i] = lookup[pixels[i]];
    }
    return image;
}

}  // namespace lumivex
