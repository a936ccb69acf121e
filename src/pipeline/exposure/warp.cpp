/*
 * Moves a 16-bit interleaved image by fractional pixel shifts with an eight-tap Lanczos kernel,
 * and reports how much the interpolation lowers the noise. warpLongExposure is the entry that
 * joins the parts: a whole-pixel global shift is a plain copy, other global and row-wise shifts go
 * through the row warp, and a field alignment runs the row warp for the vertical shift and then
 * the column warp for the horizontal one. Output pixel (j, i) is read from source position (j −
 * dx, i − dy), so positive shifts move the picture right and down. Marks for clipped samples are
 * worked out from the untouched source and written over the warped samples last. Parallel loops
 * give each thread its own scratch, and threads write separate output rows.
 */
#include "pipeline/exposure/warp.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "base/large_buffer.h"
#include "base/scanner_error.h"
#include "pipeline/exposure/registration_fit.h"

namespace lumivex {
namespace {

constexpr int kTaps = 8;
constexpr int kFirstTap = -3;  // taps cover ⌊p⌋ − 3 … ⌊p⌋ + 4
// Output rows handled as one unit of work in warpRows, and also the largest band fieldBandRows
// returns.
constexpr int kRowBlock = 64;
// Rounding a fraction to the nearest step misplaces a column by at most 1/2048 pixel.
constexpr int kFieldTableSteps = 1024;

// A shift far outside the image reads only replicated edge samples; bounding the source
// position keeps the integer arithmetic safe without changing the result.
double boundedPosition(double p, int size) {
    // The margin of 16 exceeds the reach of the kernel. For size 100 and p = 500 the position
    // becomes 116, whose taps 113 to 120 all clamp to column 99, just as those of 500 would.
    return std::clamp(p, -16.0, static_cast<double>(size) + 16.0);
}

// `size` must be at least 1, since std::clamp needs an upper bound no lower than the lower one.
// Callers return early for empty images.
int clampIndex(long value, int size) {
    return static_cast<int>(std::clamp<long>(value, 0, size - 1));
}

// Rounds to nearest with ties to even and clamps to the 16-bit range. Adding and removing
// 2^23 rounds a float of magnitude below 2^23 in the default rounding mode; the clamp then
// works on integers. Unlike nearbyint and float comparisons this vectorises. Interpolated
// values stay far inside the int32 range; a NaN converts to INT_MIN and so to 0.
inline uint16_t toSample(float v) {
    // At 2^23 neighbouring floats are 1 apart, so the addition itself rounds: 2.5 gives 8388610
    // and so 2, while 3.5 gives 8388612 and so 4. Compiling with floating-point reassociation
    // allowed would cancel the two operations and lose the rounding.
    int32_t r = static_cast<int32_t>((v + 8388608.0f) - 8388608.0f);
    r = r < 0 ? 0 : r;
    r = r > 65535 ? 65535 : r;
    return static_cast<uint16_t>(r);
}

// For independent noise of equal variance in the source samples, this is the variance of the
// weighted sum relative to one sample: 1 at a whole position, about 0.83 half-way between two
// pixels.
double sumOfSquares(const std::array<float, 8>& w) {
    double sum = 0;
    for (float x : w) {
        sum += static_cast<double>(x) * x;
    }
    return sum;
}

// Uses floor rather than truncation, so −0.25 gives 0.75, the same fraction the warps pass to
// lanczosWeights.
double fraction(double x) {
    return x - std::floor(x);
}

// The warps index `dyRows` by output row and turn the positions into integers, so a wrong length
// or a non-finite value has to stop here.
void requireRows(std::span<const double> dyRows, int height, const char* what) {
    if (dyRows.size() != static_cast<std::size_t>(height)) {
        throw ScannerError::scan(std::string(what) + ": " + std::to_string(dyRows.size()) +
                                 " row shifts for " + std::to_string(height) + " rows");
    }
    for (double dy : dyRows) {
        if (!std::isfinite(dy)) {
            throw ScannerError::scan(std::string(what) + ": row shift is not a number");
        }
    }
}

void requireFinite(double value, const char* what) {
    if (!std::isfinite(value)) {
        throw ScannerError::scan(std::string(what) + ": shift is not a number");
    }
}

// The signs are tested first, because a negative size converted to an unsigned type would make the
// product meaningless. Once the count matches, row pointers for rows 0 to height − 1 stay inside
// the samples.
void requireLayout(const ChannelView& block, const char* what) {
    if (block.width < 0 || block.height < 0 || block.channels < 1 ||
        block.samples.size() != block.rowLength() * static_cast<std::size_t>(block.height)) {
        throw ScannerError::scan(std::string(what) + ": sample count does not match the size");
    }
}

// The zero fill is part of the result in shiftInteger, which leaves uncovered pixels untouched.
ChannelImage emptyLike(const ChannelView& block) {
    ChannelImage out;
    out.width = block.width;
    out.height = block.height;
    out.channels = block.channels;
    out.samples = SampleVector(block.samples.size(), 0);
    return out;
}

// Horizontal pass of warpRows for one source row: Σ over the taps, in tap order, of
// weight × sample, with the source column clamped to the row.
void filterRowHorizontally(const uint16_t* source, float* out, float* scratch, int width,
                           int channels, int q, const std::array<float, 8>& w, bool copy) {
    const int n = width * channels;
    if (copy) {
        for (int s = 0; s < n; ++s) {
            out[s] = source[s];
        }
        return;
    }
    for (int s = 0; s < n; ++s) {
        scratch[s] = source[s];
    }
    // Columns whose taps all lie inside the row run without clamping.
    const int first = std::clamp(-kFirstTap - q, 0, width);
    // For width 100 and q = 0 this gives columns 3 to 94, and the others take the clamping path.
    // The lower bound `first` matters in narrow rows: width 5 gives first = last = 3, so the two
    // clamped loops still cover each column exactly once.
    const int last = std::clamp(width - (kTaps + kFirstTap) - q, first, width);
    auto clampedColumn = [&](int j) {
        for (int c = 0; c < channels; ++c) {
            float acc = 0.0f;
            for (int k = 0; k < kTaps; ++k) {
                const int col = clampIndex(static_cast<long>(j) + q + k + kFirstTap, width);
                acc += w[static_cast<std::size_t>(k)] * scratch[col * channels + c];
            }
            out[j * channels + c] = acc;
        }
    };
    for (int j = 0; j < first; ++j) {
        clampedColumn(j);
    }
    // Offset from an output sample to its first tap. With q = 2 and three channels it is −3, so
    // column 10 starts at column 9, which is 10 + 2 − 3; later taps of the same channel follow
    // `channels` samples apart.
    const int base = (q + kFirstTap) * channels;
    const float* src = scratch + base;
    const int begin = first * channels;
    const int end = last * channels;
    const int step = channels;
    for (int s = begin; s < end; ++s) {
        float acc = w[0] * src[s];
        acc += w[1] * src[s + step];
        acc += w[2] * src[s + 2 * step];
        acc += w[3] * src[s + 3 * step];
        acc += w[4] * src[s + 4 * step];
        acc += w[5] * src[s + 5 * step];
        acc += w[6] * src[s + 6 * step];
        acc += w[7] * src[s + 7 * step];
        out[s] = acc;
    }
    for (int j = last; j < width; ++j) {
        clampedColumn(j);
    }
}

// The source rows and columns that feed an output sample through the interpolation. At a
// fractional position that is every tap of the kernel: the outer taps weigh only a few per
// cent, but a clipped sample stands for light far above full scale, and a few per cent of
// it is many times the level of dense film next to it. At a whole position (within 1e-6)
// the rows ⌊p⌋ and ⌊p⌋ + 1 and the one column the sample is copied from.
// `sourceFlags(r, flags)` fills the clipped flags of source row r, and `sink(i, marks)`
// receives the marks of output row i — only for rows that have any. Rows are processed in
// parallel.
template <class SourceFlags, class Sink>
void propagateMarks(int width, int height, int channels, std::span<const double> dyRows, double dx,
                    SourceFlags&& sourceFlags, Sink&& sink) {
    if (width <= 0 || height <= 0) {
        return;
    }
    constexpr double kWhole = 1e-6;
    const double shift = boundedPosition(-dx, width);
    const long q = static_cast<long>(std::floor(shift));
    const bool fractionalColumns = std::abs(dx - std::round(dx)) > kWhole;
    const int firstColumnTap = fractionalColumns ? kFirstTap : 0;
    const int columnTaps = fractionalColumns ? kTaps : 1;
    const std::size_t rowLength = static_cast<std::size_t>(width) * channels;
    // Clipped samples are rare in most rows: source rows that hold none are never read.
    std::vector<uint8_t> rowHasClip(static_cast<std::size_t>(height));
#pragma omp parallel
    {
        // `merged` joins the flags of the source rows behind one output row, and `marks` then
        // spreads them sideways. Both are cleared for each output row that uses them.
        std::vector<uint8_t> merged(rowLength);
        std::vector<uint8_t> marks(rowLength);
        // The flags of the last source rows read, by row modulo the window: consecutive
        // output rows read mostly the same source rows.
        constexpr int kCached = kTaps;
        std::vector<std::vector<uint8_t>> cached(kCached, std::vector<uint8_t>(rowLength));
        std::vector<int> cachedRow(kCached, -1);
        // Up to eight consecutive source rows fall into different slots (rows 5 to 12 use 5, 6, 7,
        // 0, 1, 2, 3, 4), so the taps of one output row do not evict each other. A slot stays
        // valid for the whole call, which requires `sourceFlags` to give the same answer for a row
        // each time.
        auto flagsOf = [&](int row) -> const uint8_t* {
            auto& slot = cached[static_cast<std::size_t>(row % kCached)];
            int& held = cachedRow[static_cast<std::size_t>(row % kCached)];
            if (held != row) {
                sourceFlags(row, slot.data());
                held = row;
            }
            return slot.data();
        };
#pragma omp for schedule(static)
        // The implicit barrier at the end of this loop is needed: the next loop reads `rowHasClip`
        // for rows that other threads fill in. The bytes can be written concurrently, which the
        // packed bits of a std::vector<bool> could not.
        for (int r = 0; r < height; ++r) {
            const uint8_t* flags = flagsOf(r);
            rowHasClip[static_cast<std::size_t>(r)] =
                std::any_of(flags, flags + rowLength, [](uint8_t f) { return f != 0; });
        }
#pragma omp for schedule(dynamic, 32)
        for (int i = 0; i < height; ++i) {
            const double p = boundedPosition(i - dyRows[static_cast<std::size_t>(i)], height);
            const long r = static_cast<long>(std::floor(p));
            const double f = p - static_cast<double>(r);
            // A fraction just below 1 is a whole position too: p = 9.9999999 has r = 9 but stands
            // for row 10. Reading both r and r + 1 covers either side of the rounding.
            const bool fractionalRow = f > kWhole && f < 1.0 - kWhole;
            const long first = fractionalRow ? r + kFirstTap : r;
            const long last = fractionalRow ? r + kFirstTap + kTaps - 1 : r + 1;
            bool any = false;
            std::fill(merged.begin(), merged.end(), uint8_t{0});
            for (long source = first; source <= last; ++source) {
                // Taps beyond the top or bottom read the edge row, as they do in the
                // interpolation.
                const int row = clampIndex(source, height);
                if (!rowHasClip[static_cast<std::size_t>(row)]) {
                    continue;
                }
                any = true;
                const uint8_t* flags = flagsOf(row);
                for (std::size_t s = 0; s < rowLength; ++s) {
                    merged[s] = static_cast<uint8_t>(merged[s] | flags[s]);
                }
            }
            if (!any) {
                continue;
            }
            // Output column j reads source columns j + q + k for the taps k. Every tap is
            // one contiguous OR over the columns whose source lies inside the row; the
            // few columns that read past an edge read the edge column instead.
            std::fill(marks.begin(), marks.end(), uint8_t{0});
            for (int k = firstColumnTap; k < firstColumnTap + columnTaps; ++k) {
                const long offset = q + k;
                // Output columns inFrom to inTo − 1 have their source inside the row. For width
                // 100 and offset −2 these are columns 2 to 99, reading 0 to 97, while columns 0
                // and 1 take the flags of column 0. If the offset exceeds the width the range is
                // empty and the edge loops do all the work.
                const int inFrom = static_cast<int>(std::clamp<long>(-offset, 0, width));
                const int inTo = static_cast<int>(std::clamp<long>(width - offset, inFrom, width));
                for (int j = 0; j < inFrom; ++j) {
                    for (int c = 0; c < channels; ++c) {
                        marks[static_cast<std::size_t>(j) * channels + c] |= merged[c];
                    }
                }
                const std::size_t from = static_cast<std::size_t>(inFrom) * channels;
                const std::size_t count = static_cast<std::size_t>(inTo - inFrom) * channels;
                const uint8_t* source =
                    merged.data() + (static_cast<long>(inFrom) + offset) * channels;
                uint8_t* target = marks.data() + from;
                for (std::size_t s = 0; s < count; ++s) {
                    target[s] = static_cast<uint8_t>(target[s] | source[s]);
                }
                const std::size_t lastColumn = static_cast<std::size_t>(width - 1) * channels;
                for (int j = inTo; j < width; ++j) {
                    for (int c = 0; c < channels; ++c) {
                        marks[static_cast<std::size_t>(j) * channels + c] |= merged[lastColumn + c];
                    }
                }
            }
            // Called from several threads at once, each with a different row, so the sink may
            // write to row i but must not touch shared state.
            sink(i, marks.data());
        }
    }
}

}  // namespace

// A sinc windowed by a sinc four times as wide. At t = 0 both quotients would be 0/0, so a tiny
// argument stands in and yields 1. There is no cut-off at |t| = 4; callers have to keep t within
// that range.
double lanczosKernel(double t) {
    const double a = t == 0.0 ? std::numbers::pi * 1e-20 : std::numbers::pi * t;
    return (std::sin(a) / a) * (std::sin(a / 4.0) / (a / 4.0));
}

// `f` is the position within the pixel, from 0 to 1, which puts the kernel arguments between −4
// and 4. Tap 3 is the pixel at the floor and tap 4 the next one, so f = 1 moves the full weight to
// tap 4.
std::array<float, 8> lanczosWeights(double f) {
    std::array<double, 8> raw{};
    double sum = 0;
    for (int k = 0; k < kTaps; ++k) {
        raw[static_cast<std::size_t>(k)] = lanczosKernel((k + kFirstTap) - f);
        sum += raw[static_cast<std::size_t>(k)];
    }
    std::array<float, 8> weights{};
    for (std::size_t k = 0; k < weights.size(); ++k) {
        // The raw weights do not add up to exactly 1: at f = 0.5 their sum is about 1.0024, which
        // would lift a flat area of 10000 to 10024. Dividing by the sum keeps flat areas at their
        // level.
        weights[k] = static_cast<float>(raw[k] / sum);
    }
    return weights;
}

// Filters the needed source rows horizontally into floats, then combines eight of them vertically
// for each output row, so rounding to 16 bits happens once. For row 10 with a shift of 0.25 the
// position is 9.75: floor 9, fraction 0.75, source rows 6 to 13.
ChannelImage warpRows(const ChannelView& block, std::span<const double> dyRows, double dx) {
    requireLayout(block, "Row warp");
    requireRows(dyRows, block.height, "Row warp");
    requireFinite(dx, "Row warp");
    const int width = block.width;
    const int height = block.height;
    const int channels = block.channels;
    ChannelImage out = emptyLike(block);
    if (width == 0 || height == 0) {
        return out;
    }
    const std::size_t rowLength = block.rowLength();

    // One set of column weights serves the whole image: the horizontal shift is constant.
    const double columnShift = boundedPosition(-dx, width);
    // The floor also holds for negative positions, so the fraction passed on is never negative. A
    // dx of 0.5 gives q = −1 and fraction 0.5.
    const int q = static_cast<int>(std::floor(columnShift));
    const auto columnWeights = lanczosWeights(columnShift - q);
    // Without a horizontal shift the rows are merely converted to float. The field alignment
    // depends on this when it asks for the vertical shift alone.
    const bool copyRows = std::abs(dx) < 1e-12;

    const int blocks = (height + kRowBlock - 1) / kRowBlock;
#pragma omp parallel
    {
        // Scratch of one thread, reused by every block it takes.
        std::vector<int> floorRow(kRowBlock);
        std::vector<std::array<float, 8>> rowWeights(kRowBlock);
        std::vector<int> needed;
        std::vector<float> filtered;
        std::vector<float> scratch(rowLength);
#pragma omp for schedule(dynamic, 1)
        for (int b = 0; b < blocks; ++b) {
            const int i0 = b * kRowBlock;
            const int i1 = std::min(height, i0 + kRowBlock);
            // Per output row: the first of its eight source rows and its weights.
            needed.clear();
            for (int i = i0; i < i1; ++i) {
                const double p = boundedPosition(i - dyRows[static_cast<std::size_t>(i)], height);
                const int fl = static_cast<int>(std::floor(p));
                floorRow[static_cast<std::size_t>(i - i0)] = fl;
                rowWeights[static_cast<std::size_t>(i - i0)] = lanczosWeights(p - fl);
                for (int k = 0; k < kTaps; ++k) {
                    // Clamped in the same way as in the lookup below, so each row looked up there
                    // is present in `needed`.
                    needed.push_back(clampIndex(static_cast<long>(fl) + k + kFirstTap, height));
                }
            }
            // Neighbouring output rows share most of their sources. Rows 64 to 127 without a shift
            // need 512 taps but only the 71 source rows 61 to 131.
            std::sort(needed.begin(), needed.end());
            needed.erase(std::unique(needed.begin(), needed.end()), needed.end());

            // Filter every source row this block reads exactly once.
            if (filtered.size() < needed.size() * rowLength) {
                filtered.resize(needed.size() * rowLength);
            }
            for (std::size_t n = 0; n < needed.size(); ++n) {
                filterRowHorizontally(block.row(needed[n]), filtered.data() + n * rowLength,
                                      scratch.data(), width, channels, q, columnWeights, copyRows);
            }
            // The position of a source row in the sorted list is also its position in `filtered`.
            // lower_bound gives an exact match only because the row is known to be in the list.
            auto bufferRow = [&](int sourceRow) {
                const auto it = std::lower_bound(needed.begin(), needed.end(), sourceRow);
                return filtered.data() + static_cast<std::size_t>(it - needed.begin()) * rowLength;
            };

            for (int i = i0; i < i1; ++i) {
                const int fl = floorRow[static_cast<std::size_t>(i - i0)];
                const auto& w = rowWeights[static_cast<std::size_t>(i - i0)];
                std::array<const float*, 8> src{};
                for (int k = 0; k < kTaps; ++k) {
                    src[static_cast<std::size_t>(k)] =
                        bufferRow(clampIndex(static_cast<long>(fl) + k + kFirstTap, height));
                }
                uint16_t* dst = out.samples.data() + static_cast<std::size_t>(i) * rowLength;
                const float *s0 = src[0], *s1 = src[1], *s2 = src[2], *s3 = src[3];
                const float *s4 = src[4], *s5 = src[5], *s6 = src[6], *s7 = src[7];
                for (std::size_t s = 0; s < rowLength; ++s) {
                    float acc = w[0] * s0[s];
                    acc += w[1] * s1[s];
                    acc += w[2] * s2[s];
                    acc += w[3] * s3[s];
                    acc += w[4] * s4[s];
                    acc += w[5] * s5[s];
                    acc += w[6] * s6[s];
                    acc += w[7] * s7[s];
                    dst[s] = toSample(acc);
                }
            }
        }
    }
    return fillWarpEdges(std::move(out), dyRows, dx);
}

// Works in place on the image it was handed and expects the same shifts as the warp that produced
// it. An empty image returns before the shifts are checked.
ChannelImage fillWarpEdges(ChannelImage block, std::span<const double> dyRows, double dx) {
    const int width = block.width;
    const int height = block.height;
    const int channels = block.channels;
    if (width == 0 || height == 0) {
        return block;
    }
    requireRows(dyRows, height, "Warp edge fill");
    requireFinite(dx, "Warp edge fill");
    const std::size_t rowLength = block.rowLength();

    // Columns the horizontal shift uncovered hold interpolations of one replicated edge
    // column; a copy of the first column with real neighbours on both sides looks better.
    const double magnitude = std::min(std::ceil(std::abs(dx)), static_cast<double>(width));
    // Limited to the width before the conversion, so a huge shift cannot overflow the int. With e
    // equal to the width no column is left to copy from, and the step is skipped.
    const int e = static_cast<int>(magnitude);
    if (e > 0 && e < width) {
        // For dx = 1.5, e is 2 and columns 0 and 1 become copies of column 4; for dx = −1.5 and
        // width 100, columns 98 and 99 copy column 95. The limits keep the source inside narrow
        // images, and it always lies outside the columns being overwritten.
        const int sourceColumn =
            dx > 0 ? std::min(2 * e, width - 1) : std::max(width - 2 * e - 1, 0);
        const int firstColumn = dx > 0 ? 0 : width - e;
#pragma omp parallel for schedule(static)
        for (int i = 0; i < height; ++i) {
            uint16_t* row = block.samples.data() + static_cast<std::size_t>(i) * rowLength;
            const uint16_t* from = row + static_cast<std::size_t>(sourceColumn) * channels;
            for (int j = firstColumn; j < firstColumn + e; ++j) {
                std::copy(from, from + channels, row + static_cast<std::size_t>(j) * channels);
            }
        }
    }

    // A row counts as valid when its source position lies between the first and the last source
    // row. With a shift of 2.5 throughout, row 3 (position 0.5) is the first, and rows 0 to 2
    // become copies of it.
    int firstValid = -1;
    int lastValid = -1;
    for (int i = 0; i < height; ++i) {
        const double source = i - dyRows[static_cast<std::size_t>(i)];
        if (source >= 0 && source <= height - 1) {
            if (firstValid < 0) {
                firstValid = i;
            }
            lastValid = i;
        }
    }
    // If no row is valid there is nothing to copy, and the replicated edge values from the warp
    // stay.
    if (firstValid >= 0) {
        uint16_t* data = block.samples.data();
        for (int i = 0; i < firstValid; ++i) {
            std::memcpy(data + i * rowLength, data + firstValid * rowLength,
                        rowLength * sizeof(uint16_t));
        }
        for (int i = lastValid + 1; i < height; ++i) {
            std::memcpy(data + i * rowLength, data + lastValid * rowLength,
                        rowLength * sizeof(uint16_t));
        }
    }
    return block;
}

int fieldBandRows(const ShiftSurface& surface, int height) {
    // d bounds |∂s/∂y| in pixels per row over the frame.
    const auto& c = surface.c;
    // The factor 2 ÷ (height − 1) converts a slope per normalised unit into one per row, as the
    // frame spans −1 to 1. Since |u| and |v| do not exceed 1, the sum of the absolute terms cannot
    // be exceeded inside the frame.
    const double d = (std::abs(c[1]) + 2 * std::abs(c[2]) + std::abs(c[4])) * 2.0 /
                     static_cast<double>(std::max(height - 1, 1));
    // Written as a negated comparison so that NaN also ends here, along with flat surfaces that
    // would make the division below explode.
    if (!(d > 1e-9)) {
        return kRowBlock;
    }
    // Keeps the shift change across one band to about 0.02 pixel, unless even a single row changes
    // by more. For height 2001, c[1] = 0.7 and no other vertical terms, d is 0.0007 and the band
    // has 28 rows.
    return static_cast<int>(std::clamp(0.02 / d, 1.0, static_cast<double>(kRowBlock)));
}

// Shifts sideways only, by dx plus the surface value at each pixel; vertical alignment has to be
// done beforehand. Rows are grouped in bands that share one set of column positions, which avoids
// evaluating the surface for every pixel.
ChannelImage warpFieldColumns(const ChannelView& block, double dx, const ShiftSurface& surface) {
    requireLayout(block, "Field warp");
    requireFinite(dx, "Field warp");
    for (double c : surface.c) {
        requireFinite(c, "Field warp");
    }
    const int width = block.width;
    const int height = block.height;
    const int channels = block.channels;
    ChannelImage out = emptyLike(block);
    if (width == 0 || height == 0) {
        return out;
    }
    const std::size_t rowLength = block.rowLength();

    const int bandRows = fieldBandRows(surface, height);

    // Weight sets for fractions i / 1024; a column's fraction is rounded to the nearest.
    std::vector<std::array<float, 8>> table(kFieldTableSteps + 1);
    // The last entry is needed as well: a fraction of 0.9996 rounds to index 1024, whose weights
    // select the next column.
    for (int i = 0; i <= kFieldTableSteps; ++i) {
        table[static_cast<std::size_t>(i)] =
            lanczosWeights(static_cast<double>(i) / kFieldTableSteps);
    }

    const int bands = (height + bandRows - 1) / bandRows;
#pragma omp parallel
    {
        std::vector<int> firstColumn(static_cast<std::size_t>(width));
        std::vector<int> weightIndex(static_cast<std::size_t>(width));
        std::vector<float> sourceRow(rowLength);
#pragma omp for schedule(dynamic, 1)
        for (int b = 0; b < bands; ++b) {
            const int i0 = b * bandRows;
            const int i1 = std::min(height, i0 + bandRows);
            // Taken at the middle of the band, which halves the largest error compared with using
            // its first row. Rows 0 to 63 use position 31.5.
            const double v = ShiftSurface::normalised(0.5 * (i0 + i1 - 1), height);
            for (int j = 0; j < width; ++j) {
                const double u = ShiftSurface::normalised(j, width);
                const double x = boundedPosition(j - dx - surface.at(u, v), width);
                const double fl = std::floor(x);
                weightIndex[static_cast<std::size_t>(j)] =
                    static_cast<int>(std::nearbyint((x - fl) * kFieldTableSteps));
                firstColumn[static_cast<std::size_t>(j)] = static_cast<int>(fl) + kFirstTap;
            }
            for (int i = i0; i < i1; ++i) {
                const uint16_t* src = block.row(i);
                for (std::size_t s = 0; s < rowLength; ++s) {
                    sourceRow[s] = src[s];
                }
                uint16_t* dst = out.samples.data() + static_cast<std::size_t>(i) * rowLength;
                for (int j = 0; j < width; ++j) {
                    const auto& w = table[static_cast<std::size_t>(weightIndex[j])];
                    const int first = firstColumn[static_cast<std::size_t>(j)];
                    // When all eight taps lie inside the row the samples are read directly;
                    // otherwise each tap is clamped, which repeats the edge column.
                    if (first >= 0 && first + kTaps <= width) {
                        const float* p = sourceRow.data() + first * channels;
                        for (int ch = 0; ch < channels; ++ch) {
                            float acc = 0.0f;
                            for (int k = 0; k < kTaps; ++k) {
                                acc += w[static_cast<std::size_t>(k)] * p[k * channels + ch];
                            }
                            dst[j * channels + ch] = toSample(acc);
                        }
                    } else {
                        for (int ch = 0; ch < channels; ++ch) {
                            float acc = 0.0f;
                            for (int k = 0; k < kTaps; ++k) {
                                const int col = clampIndex(first + k, width);
                                acc +=
                                    w[static_cast<std::size_t>(k)] * sourceRow[col * channels + ch];
                            }
                            dst[j * channels + ch] = toSample(acc);
                        }
                    }
                }
            }
        }
    }
    return out;
}

// Samples keep their exact values, and pixels without a source are 0, unlike in warpRows, which
// fills them from nearby picture content.
ChannelImage shiftInteger(const ChannelView& block, int dx, int dy) {
    requireLayout(block, "Integer shift");
    ChannelImage out = emptyLike(block);
    if (dx == 0 && dy == 0) {
        std::copy(block.samples.begin(), block.samples.end(), out.samples.begin());
        return out;
    }
    const int width = block.width;
    const int height = block.height;
    // Number of columns that source and output have in common. It is computed as long so that the
    // absolute value of the most negative int does not overflow.
    const long span = static_cast<long>(width) - std::abs(static_cast<long>(dx));
    if (span <= 0 || std::abs(static_cast<long>(dy)) >= height) {
        return out;
    }
    const std::size_t rowLength = block.rowLength();
    // For width 100 and dx = 3, source columns 0 to 96 go to 3 to 99; for dx = −3, columns 3 to 99
    // go to 0 to 96.
    const int firstOut = std::max(dx, 0);
    const int firstIn = std::max(-dx, 0);
    const std::size_t count = static_cast<std::size_t>(span) * block.channels;
#pragma omp parallel for schedule(static)
    for (int i = 0; i < height; ++i) {
        const long source = static_cast<long>(i) - dy;
        if (source < 0 || source >= height) {
            continue;
        }
        const uint16_t* from = block.row(static_cast<int>(source)) +
                               static_cast<std::size_t>(firstIn) * block.channels;
        uint16_t* to = out.samples.data() + static_cast<std::size_t>(i) * rowLength +
                       static_cast<std::size_t>(firstOut) * block.channels;
        std::memcpy(to, from, count * sizeof(uint16_t));
    }
    return out;
}

// Variance factor for each output row. The two passes are separable, so their factors multiply:
// half a pixel in both directions gives about 0.83 × 0.83 ≈ 0.69. The fractions are formed as in
// warpRows, so a change to its sign convention has to be repeated here.
std::vector<double> rowNoiseFactors(std::span<const double> dyRows, double dx) {
    std::vector<double> factors(dyRows.size());
    const double columnFraction = fraction(-dx);
    const double columnFactor =
        columnFraction >= 1e-12 ? sumOfSquares(lanczosWeights(columnFraction)) : 1.0;
    for (std::size_t i = 0; i < dyRows.size(); ++i) {
        const double rowFraction = fraction(static_cast<double>(i) - dyRows[i]);
        factors[i] = sumOfSquares(lanczosWeights(rowFraction)) * columnFactor;
    }
    return factors;
}

// Averages the horizontal variance factor over a 33 × 33 grid spanning the frame. The grid is in
// normalised coordinates, so the result does not depend on the pixel size.
double fieldNoiseFactor(const ShiftSurface& surface, int /*width*/, int /*height*/, double dx) {
    constexpr int kGrid = 33;
    double sum = 0;
    for (int a = 0; a < kGrid; ++a) {
        const double v = -1.0 + 2.0 * a / (kGrid - 1);
        for (int b = 0; b < kGrid; ++b) {
            const double u = -1.0 + 2.0 * b / (kGrid - 1);
            sum += sumOfSquares(lanczosWeights(fraction(-(dx + surface.at(u, v)))));
        }
    }
    return sum / (kGrid * kGrid);
}

// Carries a separate clip mask through the same geometry as warpRows. Any nonzero input flag
// counts, and marks come out as 1. Flags stay within their channel, so a clipped red sample does
// not mark green or blue.
std::vector<uint8_t> propagateClipMask(std::span<const uint8_t> mask, int width, int height,
                                       int channels, std::span<const double> dyRows, double dx) {
    const std::size_t rowLength = static_cast<std::size_t>(std::max(width, 0)) * channels;
    if (width <= 0 || height <= 0 || channels < 1) {
        return {};
    }
    if (mask.size() != rowLength * static_cast<std::size_t>(height)) {
        throw ScannerError::scan("Clip mask: flag count does not match the size");
    }
    requireRows(dyRows, height, "Clip mask");
    requireFinite(dx, "Clip mask");
    // The sink below runs just for rows that have marks, so the other rows keep the contents they
    // start with here.
    std::vector<uint8_t> out = largeVector<uint8_t>(mask.size());
    propagateMarks(
        width, height, channels, dyRows, dx,
        [&](int r, uint8_t* flags) {
            const uint8_t* row = mask.data() + static_cast<std::size_t>(r) * rowLength;
            for (std::size_t s = 0; s < rowLength; ++s) {
                flags[s] = row[s] != 0 ? 1 : 0;
            }
        },
        [&](int i, const uint8_t* marks) {
            std::copy(marks, marks + rowLength,
                      out.data() + static_cast<std::size_t>(i) * rowLength);
        });
    return out;
}

WarpResult warpLongExposure(const SampleBlock& longBlock, const Alignment& alignment,
                            double saturation) {
    const ChannelView view(longBlock);
    requireLayout(view, "Exposure warp");
    const int width = longBlock.width;
    const int height = longBlock.height;
    const std::size_t rowLength = view.rowLength();

    // The smallest 16-bit value that counts as clipped; above 65535 nothing does.
    const double threshold = std::ceil(std::max(saturation, 0.0));
    const bool clipDetection = threshold <= 65535.0;
    // Samples are integers, so rounding the limit up changes no decision: with a saturation of
    // 60000.2, a sample is clipped from 60001 on.
    const auto clipLevel = static_cast<uint16_t>(clipDetection ? threshold : 65535.0);
    // Found once up front, so that a frame without clipping skips the whole marking step.
    const bool anyClipped =
        clipDetection && std::any_of(longBlock.samples.begin(), longBlock.samples.end(),
                                     [&](uint16_t s) { return s >= clipLevel; });

    auto isInteger = [](double x) { return std::abs(x - std::round(x)) <= 1e-6; };
    WarpResult result;
    ChannelImage warped;
    std::vector<double> dyRows;
    double clipShift = alignment.dx;

    if (alignment.kind == Alignment::Kind::global) {
        requireFinite(alignment.dx, "Exposure warp");
        requireFinite(alignment.dy, "Exposure warp");
        // Both shifts must be whole, because a fraction in either direction makes interpolation
        // necessary.
        if (isInteger(alignment.dx) && isInteger(alignment.dy)) {
            // A whole-pixel shift moves samples without touching their values or noise.
            const double sx = std::clamp(std::round(alignment.dx), -1e9, 1e9);
            // The limit keeps the conversion to int defined. A shift of that size leaves no
            // overlap anyway, and shiftInteger then returns zeros.
            const double sy = std::clamp(std::round(alignment.dy), -1e9, 1e9);
            warped = shiftInteger(view, static_cast<int>(sx), static_cast<int>(sy));
            result.block = SampleBlock(width, height, std::move(warped.samples));
            // No samples were mixed, so the noise is unchanged, and clipped samples arrive with
            // their own values and need no marks.
            result.noiseFactors.assign(static_cast<std::size_t>(height), 1.0);
            return result;
        }
        // A fractional global shift becomes the same shift on every row, so one code path serves
        // it and the row drift.
        dyRows.assign(static_cast<std::size_t>(height), alignment.dy);
    } else {
        dyRows = alignment.dyRows;
    }
    // Checked for all kinds before the rows are used, since the noise factors and the clip marks
    // index the same list.
    requireRows(dyRows, height, "Exposure warp");

    if (alignment.kind == Alignment::Kind::field) {
        ChannelImage vertical = warpRows(view, dyRows, 0.0);
        warped = warpFieldColumns(vertical, alignment.dx, alignment.surface);
        // Releases the intermediate image before the remaining steps.
        vertical = {};
        // A dx of 0 makes the column factor 1 here. The horizontal part comes from the field
        // factor, which must not be counted twice.
        result.noiseFactors = rowNoiseFactors(dyRows, 0.0);
        const double fieldFactor = fieldNoiseFactor(alignment.surface, width, height, alignment.dx);
        for (double& f : result.noiseFactors) {
            f *= fieldFactor;
        }
        if (anyClipped) {
            // The clip marks follow one constant shift: the surface's typical value.
            std::vector<double> grid;
            grid.reserve(17 * 17);
            for (int a = 0; a <= 16; ++a) {
                for (int b = 0; b <= 16; ++b) {
                    grid.push_back(alignment.surface.at(-1.0 + 0.125 * b, -1.0 + 0.125 * a));
                }
            }
            // The median keeps a steep corner of the surface from pulling the shift away from what
            // most of the frame has. Where the surface differs from it, the marks are offset by
            // that difference.
            clipShift = alignment.dx + median(grid);
        }
    } else {
        warped = warpRows(view, dyRows, alignment.dx);
        result.noiseFactors = rowNoiseFactors(dyRows, alignment.dx);
    }

    if (anyClipped) {
        // Interpolating across a clipped highlight would pull it down and ring around it,
        // leaving values the merge would trust. Samples that drew on a clipped source sample
        // stay clipped instead, so the merge takes the short exposure there.
        uint16_t* out = warped.samples.data();
        // Has to follow the interpolation, because it overwrites its results, while the flags are
        // read from the unwarped block. With dx = 0.5, a clipped source column 50 marks output
        // columns 47 to 54, those with column 50 among their eight taps.
        propagateMarks(
            width, height, 3, dyRows, clipShift,
            [&](int r, uint8_t* flags) {
                const uint16_t* row = view.row(r);
                for (std::size_t s = 0; s < rowLength; ++s) {
                    flags[s] = row[s] >= clipLevel ? 1 : 0;
                }
            },
            [&](int i, const uint8_t* marks) {
                uint16_t* row = out + static_cast<std::size_t>(i) * rowLength;
                for (std::size_t s = 0; s < rowLength; ++s) {
                    row[s] = marks[s] ? uint16_t{65535} : row[s];
                }
            });
    }
    result.block = SampleBlock(width, height, std::move(warped.samples));
    return result;
}

}  // namespace lumivex
