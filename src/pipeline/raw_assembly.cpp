#include "pipeline/raw_assembly.h"

#include <omp.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "base/log.h"
#include "base/scanner_error.h"
#include "pipeline/channel_histograms.h"
#include "pipeline/host_corrections.h"
#include "pipeline/raw_layout_check.h"
#include "pipeline/raw_sample_math.h"

namespace lumivex {
namespace {

using detail::loadSample;
using detail::roundToSample;

// Below this many output samples a step runs on one thread: waking the team costs more
// than the work.
constexpr std::size_t kParallelSamples = std::size_t{1} << 16;

bool worthParallel(int width, int height) {
    return SampleBlock::sampleCount(width, height) >= kParallelSamples;
}

std::size_t rowLength(int width) {
    return static_cast<std::size_t>(width) * 3;
}

// ---------------------------------------------------------------------------------------
// The size rules of the steps. assembleRawScan evaluates all of them before it reads a
// byte, so a pass that cannot be assembled fails with the same message, in the same
// order, as the steps run one by one.

// The buffer must hold every line the pass announced. The samples are read contiguously,
// so it must also hold them all when a layout's line length disagrees with its pixel
// count; otherwise decoding would read past the end of the buffer.
void checkBufferSize(std::size_t size, const RawLayout& g) {
    int64_t announced = int64_t{g.opticalLineCount} * g.lineBytes;
    int64_t sampleBytes = int64_t{g.pixels} * g.opticalLineCount * 3 * 2;
    int64_t want = std::max(announced, sampleBytes);
    if (static_cast<int64_t>(size) < want) {
        throw ScannerError::scan(concatText("Short scan buffer: got ", size, " want ", want));
    }
}

// Optical lines per scan line; 1 when the layout has no lines to divide by.
int binGroup(const RawLayout& g) {
    return g.lines > 0 ? g.opticalLineCount / g.lines : 1;
}

int binnedHeight(int height, int group) {
    if (group <= 1) {
        return height;
    }
    int out = height / group;
    if (out == 0) {
        throw ScannerError::scan(
            concatText("Buffer of ", height, " rows is shorter than one ", group, "-row group"));
    }
    return out;
}

int maxShift(const RawLayout& g) {
    return std::max({g.shiftR, g.shiftG, g.shiftB});
}

int alignedHeight(int height, const RawLayout& g) {
    int wanted = g.lines + g.numStaggeredLines;
    if (maxShift(g) == 0) {
        return std::max(0, std::min(height, wanted));
    }
    int out = std::min(height - maxShift(g), wanted);
    if (out < 1) {
        throw ScannerError::scan("Optical buffer shorter than required after shift");
    }
    return out;
}

bool destaggerRuns(const RawLayout& g) {
    return !g.staggerY.empty() && g.numStaggeredLines != 0;
}

bool isWholeTable(const std::vector<double>& table) {
    return std::all_of(table.begin(), table.end(),
                       [](double e) { return std::isfinite(e) && e == std::floor(e); });
}

int destaggeredHeight(int height, const RawLayout& g, const StaggerPlan& plan) {
    if (!destaggerRuns(g)) {
        return std::max(0, std::min(height, g.lines));
    }
    int out = std::min(height - plan.marginRows, g.lines);
    if (out < 1) {
        throw ScannerError::scan("Buffer shorter than required for Y stagger");
    }
    return out;
}

int framedHeight(int height, const RawLayout& g) {
    return g.frameLines > 0 && g.frameLines < height ? g.frameLines : height;
}

// Drops trailing rows without copying: the storage of the input becomes the result.
SampleBlock keepLeadingRows(SampleBlock block, int rows) {
    if (rows < block.height) {
        block.height = rows;
        block.samples.resize(SampleBlock::sampleCount(block.width, rows));
    }
    return block;
}

// Column class of every output column: the sensor's staggered pixel rows alternate with
// the sensor column, and the window starts at sensor column `phase`.
std::vector<int> columnClasses(int width, int phase, int classes) {
    std::vector<int> out(static_cast<std::size_t>(std::max(width, 0)));
    int q = ((phase % classes) + classes) % classes;
    for (auto& c : out) {
        c = q;
        q = q + 1 == classes ? 0 : q + 1;
    }
    return out;
}

// ---------------------------------------------------------------------------------------
// The fused first pass of assembleRawScan. Decoding, binning, colour alignment and a
// whole-line de-stagger only choose which optical lines feed an output sample, so one
// pass straight from the bytes gives exactly what the separate steps give, without the
// two full-size intermediate blocks (at 7200 dpi the decoded block alone is 900 MB).
//
// Output row j, column x, channel c is the average of the `group` optical lines that
// make binned row j + classOffsets[class(x)] + shifts[c]. Each row depends only on a few
// neighbouring lines, so the same kernel serves a whole buffer and lines that are still
// arriving.
struct GatherPlan {
    int width = 0;
    int height = 0;
    int group = 1;
    std::array<int, 3> shifts{};
    std::vector<int> classOffsets{0};
    int phase = 0;

    // Bytes from one optical line to the next: the samples lie back to back.
    std::size_t stride() const { return static_cast<std::size_t>(width) * 6; }
    // The first optical line output row j reads, and one past its last.
    std::size_t firstLine(int j) const { return binnedLine(j, lowestRowOffset()); }
    std::size_t endLine(int j) const { return binnedLine(j, highestRowOffset() + 1); }
    // Rows whose lines all lie among the first `lines` optical lines.
    int rowsWithin(std::size_t lines) const {
        const int64_t binned = static_cast<int64_t>(lines / static_cast<std::size_t>(group));
        return static_cast<int>(
            std::clamp<int64_t>(binned - highestRowOffset(), 0, static_cast<int64_t>(height)));
    }

  private:
    int lowestRowOffset() const {
        return *std::min_element(classOffsets.begin(), classOffsets.end()) +
               *std::min_element(shifts.begin(), shifts.end());
    }
    int highestRowOffset() const {
        return *std::max_element(classOffsets.begin(), classOffsets.end()) +
               *std::max_element(shifts.begin(), shifts.end());
    }
    std::size_t binnedLine(int j, int offset) const {
        return static_cast<std::size_t>(std::max(j + offset, 0)) * static_cast<std::size_t>(group);
    }
};

// A raw sample at full scale: the sensor or the converter saturated.
constexpr uint16_t kRailSample = 65535;

// The per-line kernel: output row `o` (and its saturation flags `f`) from the optical
// lines of its colours and column classes. sources[class * 3 + c] points at the first
// byte of channel c in the first of the `group` lines that feed that class and colour.
template <int kFixedGroup, bool kTrackSaturation>
void gatherRow(const GatherPlan& plan, const std::vector<int>& columnClass,
               const uint8_t* const* sources, uint16_t* o, uint8_t* f) {
    const int group = kFixedGroup > 0 ? kFixedGroup : plan.group;
    const uint32_t half = static_cast<uint32_t>(group / 2);
    const std::size_t stride = plan.stride();
    for (int x = 0; x < plan.width; ++x) {
        const uint8_t* const* s = &sources[static_cast<std::size_t>(columnClass[x]) * 3];
        const std::size_t at = static_cast<std::size_t>(x) * 6;
        for (int c = 0; c < 3; ++c) {
            const uint8_t* p = s[c] + at;
            uint32_t sum = 0;
            uint8_t saturated = 0;
            for (int i = 0; i < group; ++i) {
                const uint16_t v = loadSample(p + i * stride);
                sum += v;
                if constexpr (kTrackSaturation) {
                    saturated |= static_cast<uint8_t>(v == kRailSample);
                }
            }
            o[x * 3 + c] = static_cast<uint16_t>(group == 1 ? sum : (sum + half) / uint32_t(group));
            if constexpr (kTrackSaturation) {
                f[x * 3 + c] = saturated;
            }
        }
    }
}

// Rows [begin, end) of `out`; lineAt(n) gives the first byte of optical line n. The rows
// are spread over the threads, so each thread also makes the first touch of the rows it
// writes; afterRow(j, row) is called by the thread that made row j, while it is in cache.
template <int kFixedGroup, bool kTrackSaturation, class LineAt, class AfterRow>
void gatherRows(const GatherPlan& plan, const std::vector<int>& columnClass, int begin, int end,
                const LineAt& lineAt, SampleBlock& out, SaturationMap* saturation,
                const AfterRow& afterRow) {
    const int classes = static_cast<int>(plan.classOffsets.size());
    const std::size_t group = static_cast<std::size_t>(plan.group);
#pragma omp parallel if (worthParallel(plan.width, end - begin))
    {
        std::vector<const uint8_t*> sources(static_cast<std::size_t>(classes) * 3);
#pragma omp for schedule(static)
        for (int j = begin; j < end; ++j) {
            for (int q = 0; q < classes; ++q) {
                for (int c = 0; c < 3; ++c) {
                    const auto binned =
                        static_cast<std::size_t>(j + plan.classOffsets[q] + plan.shifts[c]);
                    sources[q * 3 + c] = lineAt(binned * group) + c * 2;
                }
            }
            gatherRow<kFixedGroup, kTrackSaturation>(
                plan, columnClass, sources.data(), out.row(j),
                kTrackSaturation ? saturation->row(j) : nullptr);
            afterRow(j, out.row(j));
        }
    }
}

template <bool kTrackSaturation, class LineAt, class AfterRow>
void gatherAnyGroup(const GatherPlan& plan, const std::vector<int>& columnClass, int begin, int end,
                    const LineAt& lineAt, SampleBlock& out, SaturationMap* saturation,
                    const AfterRow& afterRow) {
    switch (plan.group) {
        case 1:
            gatherRows<1, kTrackSaturation>(plan, columnClass, begin, end, lineAt, out, saturation,
                                            afterRow);
            break;
        case 2:
            gatherRows<2, kTrackSaturation>(plan, columnClass, begin, end, lineAt, out, saturation,
                                            afterRow);
            break;
        default:
            gatherRows<0, kTrackSaturation>(plan, columnClass, begin, end, lineAt, out, saturation,
                                            afterRow);
            break;
    }
}

// Rows [begin, end) of `out`, and of `saturation` when there is one.
template <class LineAt, class AfterRow>
void gatherRange(const GatherPlan& plan, const std::vector<int>& columnClass, int begin, int end,
                 const LineAt& lineAt, SampleBlock& out, SaturationMap* saturation,
                 const AfterRow& afterRow) {
    if (begin >= end) {
        return;
    }
    if (saturation) {
        gatherAnyGroup<true>(plan, columnClass, begin, end, lineAt, out, saturation, afterRow);
    } else {
        gatherAnyGroup<false>(plan, columnClass, begin, end, lineAt, out, nullptr, afterRow);
    }
}

// For gathering with nothing to do per row.
constexpr auto kNothingPerRow = [](int, const uint16_t*) {};

// The block the first pass fills, and the saturation map when there is one, left
// unwritten: the pass writes every sample and every flag of every row once.
SampleBlock gatherTarget(const GatherPlan& plan, SaturationMap* saturation) {
    SampleBlock out(plan.width, plan.height, SampleBlock::kUnfilled);
    if (saturation) {
        *saturation =
            SaturationMap{plan.width, plan.height, SaturationMap::Flags(out.samples.size())};
    }
    return out;
}

// Row binning with the group size known to the compiler for the usual cases, so the
// sum unrolls and the division becomes a multiply: the loop then vectorises.
template <int kFixedGroup>
void binInto(const SampleBlock& in, int runtimeGroup, SampleBlock& out) {
    const int group = kFixedGroup > 0 ? kFixedGroup : runtimeGroup;
    const uint32_t half = static_cast<uint32_t>(group / 2);
    const std::size_t perRow = rowLength(in.width);
#pragma omp parallel for schedule(static) if (worthParallel(out.width, out.height))
    for (int i = 0; i < out.height; ++i) {
        const uint16_t* first = in.row(i * group);
        uint16_t* o = out.row(i);
        for (std::size_t s = 0; s < perRow; ++s) {
            uint32_t sum = 0;
            for (int k = 0; k < group; ++k) {
                sum += first[k * perRow + s];
            }
            o[s] = static_cast<uint16_t>((sum + half) / static_cast<uint32_t>(group));
        }
    }
}

// Catmull-Rom (cubic convolution, a = -0.5) weights for the taps at -1, 0, 1, 2 around
// a position t in [0, 1) past the base row. Computed in double, used in single precision.
std::array<float, 4> catmullRomWeights(double t) {
    double t2 = t * t;
    double t3 = t2 * t;
    return {static_cast<float>(-0.5 * (t3 - 2 * t2 + t)),
            static_cast<float>(1.5 * t3 - 2.5 * t2 + 1),
            static_cast<float>(-1.5 * t3 + 2 * t2 + 0.5 * t), static_cast<float>(0.5 * (t3 - t2))};
}

SampleBlock destaggerWhole(const SampleBlock& in, const StaggerPlan& plan, int phase, int height) {
    const int classes = static_cast<int>(plan.offsets.size());
    std::vector<int> offsets(plan.offsets.size());
    std::transform(plan.offsets.begin(), plan.offsets.end(), offsets.begin(),
                   [](double h) { return static_cast<int>(h); });
    const std::vector<int> cls = columnClasses(in.width, phase, classes);
    SampleBlock out(in.width, height, SampleBlock::kUnfilled);
    const int width = in.width;

#pragma omp parallel if (worthParallel(width, height))
    {
        std::vector<const uint16_t*> sources(static_cast<std::size_t>(classes));
#pragma omp for schedule(static)
        for (int j = 0; j < height; ++j) {
            for (int q = 0; q < classes; ++q) {
                sources[q] = in.row(j + offsets[q]);
            }
            uint16_t* o = out.row(j);
            for (int x = 0; x < width; ++x) {
                const uint16_t* s = sources[cls[x]] + x * 3;
                o[x * 3] = s[0];
                o[x * 3 + 1] = s[1];
                o[x * 3 + 2] = s[2];
            }
        }
    }
    return out;
}

// Per column class: the row the taps start from (relative to the output row, before the
// -1 of the first tap) and the four tap weights.
struct FractionalTaps {
    std::vector<int> floors;
    std::vector<std::array<float, 4>> weights;
};

FractionalTaps fractionalTaps(const StaggerPlan& plan) {
    FractionalTaps taps;
    for (double offset : plan.offsets) {
        const double fl = std::floor(offset);
        taps.floors.push_back(static_cast<int>(fl));
        taps.weights.push_back(catmullRomWeights(offset - fl));
    }
    return taps;
}

SampleBlock destaggerFractional(const SampleBlock& in, const StaggerPlan& plan, int phase,
                                int height) {
    const int classes = static_cast<int>(plan.offsets.size());
    const FractionalTaps plannedTaps = fractionalTaps(plan);
    const std::vector<int>& floors = plannedTaps.floors;
    const std::vector<std::array<float, 4>>& weights = plannedTaps.weights;
    const std::vector<int> cls = columnClasses(in.width, phase, classes);
    SampleBlock out(in.width, height, SampleBlock::kUnfilled);
    const int width = in.width;
    const int last = in.height - 1;

#pragma omp parallel if (worthParallel(width, height))
    {
        std::vector<std::array<const uint16_t*, 4>> taps(static_cast<std::size_t>(classes));
#pragma omp for schedule(static)
        for (int j = 0; j < height; ++j) {
            for (int q = 0; q < classes; ++q) {
                int r = floors[q] + j;
                for (int k = 0; k < 4; ++k) {
                    taps[q][k] = in.row(std::clamp(r - 1 + k, 0, last));
                }
            }
            uint16_t* o = out.row(j);
            for (int x = 0; x < width; ++x) {
                const auto& t = taps[cls[x]];
                const auto& w = weights[cls[x]];
                for (int c = 0; c < 3; ++c) {
                    const int i = x * 3 + c;
                    float acc = w[0] * static_cast<float>(t[0][i]);
                    acc += w[1] * static_cast<float>(t[1][i]);
                    acc += w[2] * static_cast<float>(t[2][i]);
                    acc += w[3] * static_cast<float>(t[3][i]);
                    o[i] = roundToSample(acc);
                }
            }
        }
    }
    return out;
}

// The saturation flags through the fractional de-stagger: an output sample is flagged
// when a tap of non-zero weight reads a flagged sample. Taps of zero weight read a row of
// zeros instead, so the loop is the same four-way OR for every column.
SaturationMap destaggerSaturation(const SaturationMap& in, const StaggerPlan& plan, int phase,
                                  int height) {
    const int classes = static_cast<int>(plan.offsets.size());
    const FractionalTaps taps = fractionalTaps(plan);
    const std::vector<int> cls = columnClasses(in.width, phase, classes);
    // Every flag of every row is written below.
    SaturationMap out{in.width, height,
                      SaturationMap::Flags(SampleBlock::sampleCount(in.width, height))};
    const int width = in.width;
    const int last = in.height - 1;
    const std::vector<uint8_t> zeros(rowLength(width), 0);
#pragma omp parallel if (worthParallel(width, height))
    {
        std::vector<std::array<const uint8_t*, 4>> rows(static_cast<std::size_t>(classes));
#pragma omp for schedule(static)
        for (int j = 0; j < height; ++j) {
            for (int q = 0; q < classes; ++q) {
                for (int k = 0; k < 4; ++k) {
                    const int r = std::clamp(taps.floors[q] + j - 1 + k, 0, last);
                    rows[q][k] = taps.weights[q][k] != 0.0f ? in.row(r) : zeros.data();
                }
            }
            uint8_t* o = out.row(j);
            for (int x = 0; x < width; ++x) {
                const auto& t = rows[cls[x]];
                for (int c = 0; c < 3; ++c) {
                    const int i = x * 3 + c;
                    o[i] = static_cast<uint8_t>(t[0][i] | t[1][i] | t[2][i] | t[3][i]);
                }
            }
        }
    }
    return out;
}

// The flags through downsampling: an output pixel's channel is flagged when any sample of
// its box is.
SaturationMap downsampleSaturation(const SaturationMap& in, int n) {
    SaturationMap out{in.width / n, in.height / n, {}};
    // Zeroed: the boxes are OR-ed into it.
    out.flags = SaturationMap::Flags(SampleBlock::sampleCount(out.width, out.height), 0);
#pragma omp parallel for schedule(static) if (worthParallel(in.width, in.height))
    for (int i = 0; i < out.height; ++i) {
        uint8_t* o = out.row(i);
        for (int dy = 0; dy < n; ++dy) {
            const uint8_t* f = in.row(i * n + dy);
            for (int j = 0; j < out.width; ++j) {
                for (int dx = 0; dx < n; ++dx) {
                    const uint8_t* p = f + (static_cast<std::size_t>(j) * n + dx) * 3;
                    o[j * 3] |= p[0];
                    o[j * 3 + 1] |= p[1];
                    o[j * 3 + 2] |= p[2];
                }
            }
        }
    }
    return out;
}

void keepLeadingRows(SaturationMap& map, int rows) {
    if (rows < map.height) {
        map.height = rows;
        map.flags.resize(SampleBlock::sampleCount(map.width, rows));
    }
}

void keepLeadingColumns(SaturationMap& map, int columns) {
    if (columns >= map.width) {
        return;
    }
    const std::size_t from = rowLength(map.width);
    const std::size_t to = rowLength(columns);
    for (int y = 1; y < map.height; ++y) {
        std::copy_n(map.flags.data() + y * from, to, map.flags.data() + y * to);
    }
    map.width = columns;
    map.flags.resize(to * static_cast<std::size_t>(map.height));
}

}  // namespace

SampleBlock decodeSamples(std::span<const uint8_t> bytes, const RawLayout& layout) {
    checkBufferSize(bytes.size(), layout);
    SampleBlock out(layout.pixels, layout.opticalLineCount, SampleBlock::kUnfilled);
    const std::size_t perRow = rowLength(out.width);
    const uint8_t* src = bytes.data();
#pragma omp parallel for schedule(static) if (worthParallel(out.width, out.height))
    for (int y = 0; y < out.height; ++y) {
        const uint8_t* in = src + static_cast<std::size_t>(y) * perRow * 2;
        uint16_t* o = out.row(y);
        if constexpr (std::endian::native == std::endian::little) {
            std::memcpy(o, in, perRow * 2);
        } else {
            for (std::size_t i = 0; i < perRow; ++i) {
                o[i] = loadSample(in + i * 2);
            }
        }
    }
    return out;
}

SampleBlock binRows(SampleBlock block, const RawLayout& layout) {
    const int group = binGroup(layout);
    if (group <= 1) {
        return block;
    }
    SampleBlock out(block.width, binnedHeight(block.height, group), SampleBlock::kUnfilled);
    switch (group) {
        case 2:
            binInto<2>(block, group, out);
            break;
        case 3:
            binInto<3>(block, group, out);
            break;
        case 4:
            binInto<4>(block, group, out);
            break;
        default:
            binInto<0>(block, group, out);
            break;
    }
    return out;
}

SampleBlock alignColorLines(SampleBlock block, const RawLayout& layout) {
    const int height = alignedHeight(block.height, layout);
    if (maxShift(layout) == 0) {
        return keepLeadingRows(std::move(block), height);
    }
    SampleBlock out(block.width, height, SampleBlock::kUnfilled);
    const int width = block.width;
#pragma omp parallel for schedule(static) if (worthParallel(width, height))
    for (int i = 0; i < height; ++i) {
        const uint16_t* r = block.row(i + layout.shiftR);
        const uint16_t* g = block.row(i + layout.shiftG) + 1;
        const uint16_t* b = block.row(i + layout.shiftB) + 2;
        uint16_t* o = out.row(i);
        for (int x = 0; x < width; ++x) {
            o[x * 3] = r[x * 3];
            o[x * 3 + 1] = g[x * 3];
            o[x * 3 + 2] = b[x * 3];
        }
    }
    return out;
}

StaggerPlan normalizeStagger(const std::vector<double>& staggerY) {
    if (staggerY.empty()) {
        return {};
    }
    if (isWholeTable(staggerY)) {
        double largest = *std::max_element(staggerY.begin(), staggerY.end());
        return {staggerY, static_cast<int>(largest)};
    }
    // A single fractional entry moves every column alike: there is no second pixel row
    // to bring level with, so nothing is shifted and no rows are consumed.
    if (staggerY.size() < 2) {
        return {{0.0}, 0};
    }
    // Only the two pixel rows' difference matters; moving both halfway towards each
    // other keeps the image centred and needs the fewest extra rows.
    double a = staggerY[0];
    double b = staggerY[1];
    double c = std::abs(a - b) / 2;
    std::vector<double> offsets = a >= b ? std::vector<double>{c, -c} : std::vector<double>{-c, c};
    return {std::move(offsets), static_cast<int>(std::ceil(c))};
}

SampleBlock destagger(SampleBlock block, const RawLayout& layout) {
    if (!destaggerRuns(layout)) {
        const int height = std::max(0, std::min(block.height, layout.lines));
        return keepLeadingRows(std::move(block), height);
    }
    StaggerPlan plan = normalizeStagger(layout.staggerY);
    const int height = destaggeredHeight(block.height, layout, plan);
    if (isWholeTable(layout.staggerY)) {
        return destaggerWhole(block, plan, layout.staggerPhase, height);
    }
    return destaggerFractional(block, plan, layout.staggerPhase, height);
}

SampleBlock cropToFrame(SampleBlock block, const RawLayout& layout) {
    const int height = framedHeight(block.height, layout);
    return keepLeadingRows(std::move(block), height);
}

SampleBlock downsample(SampleBlock block, const RawLayout& layout) {
    const int n = layout.hostDownsample;
    if (n < 2) {
        return block;
    }
    const int width = block.width / n;
    const int height = block.height / n;
    if (width == 0 || height == 0) {
        return block;
    }
    SampleBlock out(width, height, SampleBlock::kUnfilled);
    const uint32_t area = static_cast<uint32_t>(n * n);
    const uint32_t half = area / 2;
#pragma omp parallel for schedule(static) if (worthParallel(block.width, block.height))
    for (int i = 0; i < height; ++i) {
        uint16_t* o = out.row(i);
        for (int j = 0; j < width; ++j) {
            uint32_t sum[3] = {0, 0, 0};
            for (int dy = 0; dy < n; ++dy) {
                const uint16_t* in = block.row(i * n + dy) + static_cast<std::size_t>(j) * n * 3;
                for (int dx = 0; dx < n * 3; dx += 3) {
                    sum[0] += in[dx];
                    sum[1] += in[dx + 1];
                    sum[2] += in[dx + 2];
                }
            }
            for (int c = 0; c < 3; ++c) {
                o[j * 3 + c] = static_cast<uint16_t>((sum[c] + half) / area);
            }
        }
    }
    return out;
}

SampleBlock cropToPixels(SampleBlock block, const RawLayout& layout) {
    const int pixels = layout.pixels;
    if (pixels <= 7 || pixels >= block.width) {
        return block;
    }
    SampleBlock out(pixels, block.height, SampleBlock::kUnfilled);
    const std::size_t perRow = rowLength(pixels);
#pragma omp parallel for schedule(static) if (worthParallel(pixels, block.height))
    for (int y = 0; y < block.height; ++y) {
        std::copy_n(block.row(y), perRow, out.row(y));
    }
    return out;
}

namespace {

// Reverses the pixels (three values each) of every row of a block or a map in place.
template <class Rows>
void reversePixelsOfRows(Rows& rows) {
    const int width = rows.width;
#pragma omp parallel for schedule(static) if (worthParallel(rows.width, rows.height))
    for (int y = 0; y < rows.height; ++y) {
        auto* r = rows.row(y);
        for (int a = 0, b = width - 1; a < b; ++a, --b) {
            std::swap_ranges(r + a * 3, r + a * 3 + 3, r + b * 3);
        }
    }
}

}  // namespace

SampleBlock mirrorRows(SampleBlock block) {
    reversePixelsOfRows(block);
    return block;
}

SaturationMap mirrorRows(SaturationMap map) {
    reversePixelsOfRows(map);
    return map;
}

void pinSaturatedSamples(SampleBlock& block, const SaturationMap& map) {
    if (map.width != block.width || map.height != block.height ||
        map.flags.size() != block.samples.size()) {
        throw ScannerError::scan("Saturation map does not match the pass");
    }
    const std::size_t count = block.samples.size();
    uint16_t* samples = block.samples.data();
    const uint8_t* flags = map.flags.data();
#pragma omp parallel for schedule(static) if (worthParallel(block.width, block.height))
    for (std::size_t i = 0; i < count; ++i) {
        samples[i] = flags[i] != 0 ? kRailSample : samples[i];
    }
}

namespace {

// Everything the assembly of a pass of one layout needs to know before the first byte.
// Making it applies the size rules of every step, so a layout that cannot be assembled
// fails here with the message of the first step that could not run.
struct AssemblyPlan {
    GatherPlan gather;
    std::vector<int> columnClass;
    StaggerPlan stagger;
    int destaggered = 0;
    bool fractional = false;
    // Whether the gathered rows are already the finished block's: no step after the first
    // pass changes them (the pixel width is the gathered width, so its cut keeps all).
    bool gatheredRowsFinal = false;
};

AssemblyPlan planAssembly(const RawLayout& g) {
    checkRawLayout(g);
    AssemblyPlan a;
    const int group = binGroup(g);
    const int binned = binnedHeight(g.opticalLineCount, group);
    const int aligned = alignedHeight(binned, g);
    a.stagger = destaggerRuns(g) ? normalizeStagger(g.staggerY) : StaggerPlan{};
    a.destaggered = destaggeredHeight(aligned, g, a.stagger);
    a.fractional = destaggerRuns(g) && !isWholeTable(g.staggerY);

    GatherPlan& plan = a.gather;
    plan.width = g.pixels;
    plan.group = std::max(group, 1);
    plan.shifts = {g.shiftR, g.shiftG, g.shiftB};
    plan.phase = g.staggerPhase;
    if (a.fractional) {
        // Interpolation clamps its taps to the aligned block, so it needs that block.
        plan.height = aligned;
    } else {
        plan.height = framedHeight(a.destaggered, g);
        if (destaggerRuns(g)) {
            plan.classOffsets.resize(a.stagger.offsets.size());
            std::transform(a.stagger.offsets.begin(), a.stagger.offsets.end(),
                           plan.classOffsets.begin(), [](double h) { return static_cast<int>(h); });
        }
    }
    a.columnClass =
        columnClasses(plan.width, plan.phase, static_cast<int>(plan.classOffsets.size()));
    a.gatheredRowsFinal = !a.fractional && g.hostDownsample < 2;
    return a;
}

// The steps after the first pass, which need rows from above and below or whole boxes:
// the fractional de-stagger with the cut to the frame, downsampling and the cut to the
// pixel width. The map follows each step, cut to what the step left of the block.
SampleBlock finishAssembly(SampleBlock block, const RawLayout& g, const AssemblyPlan& a,
                           SaturationMap* saturation) {
    if (a.fractional) {
        block = destagger(std::move(block), g);
        block = cropToFrame(std::move(block), g);
        if (saturation) {
            *saturation =
                destaggerSaturation(*saturation, a.stagger, g.staggerPhase, a.destaggered);
            keepLeadingRows(*saturation, block.height);
        }
    }
    block = downsample(std::move(block), g);
    if (saturation && block.width != saturation->width) {
        *saturation = downsampleSaturation(*saturation, g.hostDownsample);
    }
    block = cropToPixels(std::move(block), g);
    if (saturation) {
        keepLeadingColumns(*saturation, block.width);
    }
    return block;
}

// Rows gathered at a time while a pass arrives: enough samples that waking the threads
// pays, few enough lines that the window of the stream stays a few megabytes.
constexpr std::size_t kStreamBatchSamples = std::size_t{1} << 20;

// assembleRawScan for either kind of byte vector.
template <class Bytes>
SampleBlock assembleOwnedPass(Bytes&& bytes, const RawLayout& layout, SaturationMap* saturation) {
    checkRawLayout(layout, bytes.size());
    checkBufferSize(bytes.size(), layout);
    const AssemblyPlan plan = planAssembly(layout);

    SampleBlock block = gatherTarget(plan.gather, saturation);
    {
        std::remove_reference_t<Bytes> owned = std::move(bytes);
        const uint8_t* base = owned.data();
        const std::size_t stride = plan.gather.stride();
        gatherRange(
            plan.gather, plan.columnClass, 0, plan.gather.height,
            [base, stride](std::size_t line) { return base + line * stride; }, block, saturation,
            kNothingPerRow);
    }  // the raw pass is released here, before the next block is allocated
    return finishAssembly(std::move(block), layout, plan, saturation);
}

}  // namespace

SampleBlock assembleRawScan(std::vector<uint8_t>&& bytes, const RawLayout& layout,
                            SaturationMap* saturation) {
    return assembleOwnedPass(std::move(bytes), layout, saturation);
}

SampleBlock assembleRawScan(RawPassBytes&& bytes, const RawLayout& layout,
                            SaturationMap* saturation) {
    return assembleOwnedPass(std::move(bytes), layout, saturation);
}

// ---------------------------------------------------------------------------------------
// Assembly while the pass arrives. The bytes land in a window that holds only the optical
// lines rows still to be gathered need; every time a batch of rows has all its lines, the
// batch is gathered by the same kernel as above and the lines no later row reads are
// dropped when the window needs room.

struct StreamedRawAssembly::State {
    RawLayout layout;
    AssemblyPlan plan;
    bool trackSaturation = false;
    SampleBlock block;
    SaturationMap saturation;
    std::vector<uint8_t, UninitialisedBufferAllocator<uint8_t>> window;
    std::size_t windowStart = 0;  // offset in the pass of window[0]
    std::size_t filled = 0;       // bytes of the window that hold pass data
    int rowsDone = 0;
    int batchRows = 1;
    // The make-up window's histograms, when asked for: counted by the threads that gather
    // the rows, one counter each, where the gathered rows are final.
    bool countMakeup = false;
    InteriorWindow makeupRows;
    std::vector<std::unique_ptr<HistogramCounter>> counters;

    std::size_t received() const { return windowStart + filled; }

    void gatherUpTo(int end) {
        const uint8_t* base = window.data();
        const std::size_t start = windowStart;
        const std::size_t stride = plan.gather.stride();
        auto lineAt = [base, start, stride](std::size_t line) {
            return base + (line * stride - start);
        };
        SaturationMap* map = trackSaturation ? &saturation : nullptr;
        if (countMakeup && plan.gatheredRowsFinal) {
            // A parallel region has at most this many threads.
            counters.resize(std::max(counters.size(),
                                     static_cast<std::size_t>(std::max(omp_get_max_threads(), 1))));
            auto count = [this](int j, const uint16_t* row) {
                if (j < makeupRows.rowStart || j >= makeupRows.rowEnd) {
                    return;
                }
                auto& counter = counters[static_cast<std::size_t>(omp_get_thread_num())];
                if (!counter) {
                    counter = std::make_unique<HistogramCounter>();
                }
                counter->countRow(row, makeupRows.colStart, makeupRows.colEnd);
            };
            gatherRange(plan.gather, plan.columnClass, rowsDone, end, lineAt, block, map, count);
        } else {
            gatherRange(plan.gather, plan.columnClass, rowsDone, end, lineAt, block, map,
                        kNothingPerRow);
        }
        rowsDone = std::max(rowsDone, end);
    }

    // Drops the bytes before the first line a row still to come reads.
    void dropUnneededLines() {
        const std::size_t keepFrom =
            std::min(plan.gather.firstLine(rowsDone) * plan.gather.stride(), received());
        if (keepFrom <= windowStart) {
            return;
        }
        const std::size_t drop = keepFrom - windowStart;
        std::memmove(window.data(), window.data() + drop, filled - drop);
        filled -= drop;
        windowStart = keepFrom;
    }
};

bool StreamedRawAssembly::canStream(const RawLayout& layout) {
    if (layout.pixels <= 0 || layout.opticalLineCount <= 0 ||
        int64_t{layout.lineBytes} != int64_t{layout.pixels} * 6) {
        return false;
    }
    try {
        planAssembly(layout);
    } catch (const ScannerError&) {
        return false;
    }
    return true;
}

StreamedRawAssembly::StreamedRawAssembly(const RawLayout& layout, bool trackSaturation,
                                         bool countMakeupWindow)
    : state_(std::make_unique<State>()) {
    State& s = *state_;
    s.layout = layout;
    s.plan = planAssembly(layout);
    s.trackSaturation = trackSaturation;
    s.countMakeup = countMakeupWindow;
    s.makeupRows = makeupWindow(s.plan.gather.width, s.plan.gather.height);
    s.block = gatherTarget(s.plan.gather, trackSaturation ? &s.saturation : nullptr);
    const GatherPlan& g = s.plan.gather;
    s.batchRows = static_cast<int>(std::max<std::size_t>(
        1, kStreamBatchSamples / std::max<std::size_t>(rowLength(g.width), 1)));
    // The lines of one batch of rows, and as many again for the requests that arrive
    // while the window fills.
    const std::size_t lines = (g.endLine(s.batchRows) - g.firstLine(0)) * 2;
    s.window.resize(lines * g.stride());
}

StreamedRawAssembly::~StreamedRawAssembly() = default;

std::span<uint8_t> StreamedRawAssembly::space(std::size_t bytes) {
    State& s = *state_;
    if (s.filled + bytes > s.window.size()) {
        s.dropUnneededLines();
    }
    if (s.filled + bytes > s.window.size()) {
        s.window.resize(s.filled + bytes);
    }
    return std::span<uint8_t>(s.window.data() + s.filled, bytes);
}

void StreamedRawAssembly::arrived(std::size_t bytes) {
    State& s = *state_;
    s.filled += std::min(bytes, s.window.size() - s.filled);
    const GatherPlan& g = s.plan.gather;
    const int ready = g.rowsWithin(s.received() / g.stride());
    if (ready - s.rowsDone >= s.batchRows) {
        s.gatherUpTo(ready);
    }
}

SampleBlock StreamedRawAssembly::finish(SaturationMap* saturation,
                                        ChannelHistograms* makeupCounts) {
    State& s = *state_;
    checkBufferSize(s.received(), s.layout);
    s.gatherUpTo(s.plan.gather.height);
    s.window = {};
    if (saturation) {
        *saturation = std::move(s.saturation);
    }
    SampleBlock block = finishAssembly(std::move(s.block), s.layout, s.plan, saturation);
    if (makeupCounts && s.countMakeup) {
        if (s.plan.gatheredRowsFinal) {
            *makeupCounts = emptyHistograms();
            for (const auto& counter : s.counters) {
                if (counter) {
                    counter->addTo(*makeupCounts);
                }
            }
        } else {
            *makeupCounts = channelHistograms(block, makeupWindow(block.width, block.height));
        }
    }
    return block;
}

}  // namespace lumivex
