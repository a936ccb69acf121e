/*
 * Measures how far the long-exposure pass lies displaced from the short one, from coarse to fine.
 * registerExposures drives the chain: a phase correlation of reduced luma pictures gives one
 * global shift, tiles spread over the frame then give a vertical drift per row, and tiles of the
 * green plane, taken after the long pass has been warped by those results, give a smooth residual
 * field. A stage that cannot trust its measurement returns nothing, and the chain falls back to
 * the simpler alignment found before it, or to no shift at all. Shifts are in full-resolution
 * pixels: long position plus shift gives short position.
 */
#include "pipeline/registration_exposures.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <numeric>

#include "app/log.h"
#include "pipeline/registration_phase.h"
#include "pipeline/large_buffer.h"

namespace lumivex {
namespace {

// Gates both the reduced-picture estimate and the full-resolution crop of estimateGlobalShift. A
// weak first peak rejects the registration, a weak second one only keeps the first estimate.
constexpr double kGlobalMinResponse = 0.03;
constexpr double kSnapDistance = 0.08;
constexpr int kRefineCrop = 512;
constexpr int kMinCrop = 64;
constexpr int kDriftTile = 384;
// Six tile rows times five tile columns. estimateRowDrift builds exactly those two lists and
// splits the tile index with t / 5 and t % 5, so this count, the lists and the divisor have to
// change together.
constexpr int kDriftTileCount = 30;
constexpr double kDriftMinResponse = 0.1;
// In pixels, counted from the whole-pixel global shift the tile windows were already displaced by,
// not from zero.
constexpr double kDriftMaxResidual = 8.0;
constexpr int kFieldTile = 128;
// Wider than a tile, so neighbours do not overlap: with 128-pixel tiles starting at 64, 256 and
// 448, there are 64 unused pixels between one tile and the next.
constexpr int kFieldStep = 192;
constexpr int kFieldFirst = 64;
constexpr int kUpsample = 16;

// Tile workers each write their own slot of a shared result array; one process-wide lock
// keeps those writes ordered against the reader that collects them.
std::mutex& tileResultsMutex() {
    // A function-local static is initialised once even when several workers get here first at the
    // same time. The lock is held only to store or collect results, never during a correlation, so
    // the tiles still run in parallel.
    static std::mutex mutex;
    return mutex;
}

// Rounding to nearest with ties to even (the default floating-point rounding mode).
double roundEven(double x) {
    return std::nearbyint(x);
}

// Pulls a nearly whole shift onto the whole pixel: 2.95 becomes 3, while 2.9 is 0.1 away and stays
// as it is.
double snapped(double x) {
    return std::abs(x - roundEven(x)) < kSnapDistance ? roundEven(x) : x;
}

// Compares the sample buffers with the announced sizes as well as the sizes with each other,
// because the loops below address rows and pixels from width and height alone, without bounds
// checks.
bool sameSize(const SampleBlock& a, const SampleBlock& b) {
    return a.width == b.width && a.height == b.height &&
           a.samples.size() == SampleBlock::sampleCount(a.width, a.height) &&
           b.samples.size() == a.samples.size();
}

// (2·G + R + B) / 4 of a w × h window starting at (x0, y0), single precision.
std::vector<float> lumaWindow(const SampleBlock& block, int x0, int y0, int w, int h) {
    // The window must lie inside the block; callers get that from matchWindows and a minimum-size
    // test. Single precision loses nothing here: the weighted sum is at most 4 × 65535 = 262140,
    // which a float holds exactly, quarters included.
    std::vector<float> out(static_cast<std::size_t>(w) * h);
    for (int y = 0; y < h; ++y) {
        const uint16_t* p = block.row(y0 + y) + static_cast<std::size_t>(x0) * 3;
        float* o = out.data() + static_cast<std::size_t>(y) * w;
        for (int x = 0; x < w; ++x) {
            o[x] = (2.0f * p[3 * x + 1] + p[3 * x] + p[3 * x + 2]) * 0.25f;
        }
    }
    return out;
}

// The matching windows of the two passes when the long pass is displaced by (dx0, dy0)
// whole pixels: the long window starts at the short one minus the shift; a start that
// would fall before the image moves both windows so the long one starts at 0.
struct TileWindows {
    int shortX = 0;
    int shortY = 0;
    int longX = 0;
    int longY = 0;
    int width = 0;
    int height = 0;
};

// With x = 100 and dx0 = 30 the long window starts at 70. With x = 0 it would start at -30, so it
// moves to 0 and the short one to 30, which keeps their distance. The size is then cut to what
// both images still hold, and a large shift can leave it zero or negative, so callers must test it
// before reading a pixel.
TileWindows matchWindows(int x, int y, int sizeX, int sizeY, int dx0, int dy0, int width,
                         int height) {
    TileWindows t;
    t.shortY = y;
    t.longY = y - dy0;
    if (t.longY < 0) {
        t.longY = 0;
        t.shortY = dy0;
    }
    t.shortX = x;
    t.longX = x - dx0;
    if (t.longX < 0) {
        t.longX = 0;
        t.shortX = dx0;
    }
    t.height = std::min({sizeY, height - t.shortY, height - t.longY});
    t.width = std::min({sizeX, width - t.shortX, width - t.longX});
    return t;
}

// dx and dy are whole displacements, the global whole-pixel shift plus the tile's own residual, so
// the line fitted through them needs no offset added afterwards.
struct DriftTile {
    double centreRow = 0;
    double dx = 0;
    double dy = 0;
    double response = 0;
};

// The residual field on tiles of the two green planes, in whatever sample type they come.
template <class T>
std::optional<ShiftSurfaces> shiftFieldOf(std::span<const T> shortGreen,
                                          std::span<const T> longGreen, int width, int height) {
    // From this size on, both lists below hold at least the start 64, so the division and
    // remainder by columns.size() are never by zero.
    if (width < kDriftTile || height < kDriftTile) {
        return std::nullopt;
    }
    const std::size_t pixels = static_cast<std::size_t>(width) * height;
    if (shortGreen.size() != pixels || longGreen.size() != pixels) {
        return std::nullopt;
    }
    std::vector<int> rows;
    std::vector<int> columns;
    // The strict bound keeps a whole tile inside the image. A height of 1000 gives starts at 64,
    // 256, 448, 640 and 832, the last one ending at row 960.
    for (int y = kFieldFirst; y < height - kFieldTile; y += kFieldStep) {
        rows.push_back(y);
    }
    for (int x = kFieldFirst; x < width - kFieldTile; x += kFieldStep) {
        columns.push_back(x);
    }
    const int tileCount = static_cast<int>(rows.size() * columns.size());
    // One slot per tile, sized before the parallel loop so that no worker moves the storage. A
    // slot left empty marks a tile that was skipped.
    std::vector<std::optional<ShiftTile>> results(static_cast<std::size_t>(tileCount));

#pragma omp parallel
    {
        // Declared inside the parallel region so that each thread has its own and reuses it from
        // tile to tile.
        PhaseWorkspace workspace;
#pragma omp for schedule(dynamic, 1)
        for (int t = 0; t < tileCount; ++t) {
            const int oy = rows[static_cast<std::size_t>(t) / columns.size()];
            const int ox = columns[static_cast<std::size_t>(t) % columns.size()];
            constexpr std::size_t n = static_cast<std::size_t>(kFieldTile) * kFieldTile;
            std::vector<float> shortTile(n);
            std::vector<float> longTile(n);
            float longPeak = 0;
            double shortSum = 0;
            double longSum = 0;
            for (int y = 0; y < kFieldTile; ++y) {
                const std::size_t from = static_cast<std::size_t>(oy + y) * width + ox;
                for (int x = 0; x < kFieldTile; ++x) {
                    const float s = static_cast<float>(shortGreen[from + x]);
                    const float l = static_cast<float>(longGreen[from + x]);
                    shortTile[static_cast<std::size_t>(y) * kFieldTile + x] = s;
                    longTile[static_cast<std::size_t>(y) * kFieldTile + x] = l;
                    longPeak = std::max(longPeak, l);
                    shortSum += s;
                    longSum += l;
                }
            }
            // A tile touching the long pass's clipping level shows the clip's outline, not the
            // film; a flat short tile has nothing to correlate.
            if (longPeak >= 60000.0f) {
                continue;
            }
            const double shortMean = shortSum / n;
            const double longMean = longSum / n;
            double variance = 0;
            for (float s : shortTile) {
                variance += (s - shortMean) * (s - shortMean);
            }
            // The standard deviation in 16-bit levels. Only the short tile is tested for contrast,
            // only the long one for clipping.
            if (std::sqrt(variance / n) < 30.0) {
                continue;
            }
            for (std::size_t i = 0; i < n; ++i) {
                // Taking out each tile's own mean leaves only the picture's variation, so the
                // different base levels of the two exposures do not enter the correlation.
                shortTile[i] = static_cast<float>(shortTile[i] - shortMean);
                longTile[i] = static_cast<float>(longTile[i] - longMean);
            }
            const PhaseShift shift =
                phaseCorrelate(longTile, shortTile, kFieldTile, kFieldTile, kUpsample, workspace);
            std::lock_guard lock(tileResultsMutex());
            // The shift is assigned to the tile centre, 64 pixels in from its corner, and is only
            // the residual between the two planes as they were passed in.
            results[static_cast<std::size_t>(t)] =
                ShiftTile{ox + kFieldTile / 2.0, oy + kFieldTile / 2.0, shift.dx, shift.dy};
        }
    }

    std::vector<ShiftTile> stored;
    {
        std::lock_guard lock(tileResultsMutex());
        // Collecting by slot gives the fit its tiles in the same order whichever thread finished
        // first.
        for (const auto& r : results) {
            if (r) {
                stored.push_back(*r);
            }
        }
    }
    auto surfaces = fitShiftSurface(stored, width, height);
    if (!surfaces) {
        return std::nullopt;
    }
    double dxMin = 1e300, dxMax = -1e300, dyMin = 1e300, dyMax = -1e300;
    double largest = 0;
    // Samples both surfaces on a 17 × 17 grid over the normalised frame, -1 to 1 in steps of 0.125
    // with the edges included, to get their range and largest value.
    for (int a = 0; a <= 16; ++a) {
        for (int b = 0; b <= 16; ++b) {
            const double u = -1.0 + 0.125 * b;
            const double v = -1.0 + 0.125 * a;
            const double fx = surfaces->dx.at(u, v);
            const double fy = surfaces->dy.at(u, v);
            dxMin = std::min(dxMin, fx);
            dxMax = std::max(dxMax, fx);
            dyMin = std::min(dyMin, fy);
            dyMax = std::max(dyMax, fy);
            largest = std::max({largest, std::abs(fx), std::abs(fy)});
        }
    }
    // The global and drift stages leave residuals of a pixel at most; more means the fit
    // followed noise. A field flatter than 0.1 pixel is not worth a second resampling.
    if (largest > 2.0 || (dxMax - dxMin < 0.1 && dyMax - dyMin < 0.1)) {
        return std::nullopt;
    }
    logInfoF("registration: ME shift field dx range %.2f, dy range %.2f from %d/%d tiles",
             dxMax - dxMin, dyMax - dyMin, static_cast<int>(stored.size()), tileCount);
    return surfaces;
}

}  // namespace

// Makes the two pictures the global estimate correlates: same size, reduced to roughly 1024
// columns when the scan is wide, with unusable pixels filled. Blocks that do not match give back a
// default result, so callers check the sizes first.
RegistrationLuma registrationLuma(const SampleBlock& shortBlock, const SampleBlock& longBlock) {
    RegistrationLuma out;
    if (!sameSize(shortBlock, longBlock)) {
        return out;
    }
    const int width = shortBlock.width;
    const int height = shortBlock.height;
    int e = 1;
    if (width > 1024) {
        // A width of 5000 gives 4.88, so boxes of 5 × 5 pixels and a picture 1000 wide. A width of
        // 1400 gives 1.37, which rounds to 1 and leaves the picture at full size.
        e = static_cast<int>(roundEven(width / 1024.0));
        while (e > 1 && width / e < 256) {
            --e;
        }
    }
    if (e >= 2) {
        // Integer division drops what does not fill a box: at a width of 5003 and e = 5, the last
        // three columns are not read. scale turns shifts measured on the reduced picture back into
        // full-resolution pixels.
        out.width = width / e;
        out.height = height / e;
        out.scale = static_cast<double>(width) / out.width;
    } else {
        e = 1;
        out.width = width;
        out.height = height;
        out.scale = 1;
    }
    const std::size_t count = static_cast<std::size_t>(out.width) * out.height;
    out.shortLuma.assign(count, 0.0f);
    out.longLuma.assign(count, 0.0f);
    const int reducedWidth = out.width;
    const int reducedHeight = out.height;

    auto reduce = [&](const SampleBlock& block, std::vector<float>& to) {
        if (e == 1) {
#pragma omp parallel for schedule(static)
            for (int y = 0; y < height; ++y) {
                const uint16_t* p = block.row(y);
                float* o = to.data() + static_cast<std::size_t>(y) * width;
                for (int x = 0; x < width; ++x) {
                    o[x] = (2.0f * p[3 * x + 1] + p[3 * x] + p[3 * x + 2]) * 0.25f;
                }
            }
            return;
        }
        // Box average of e × e pixels, all three channels weighted equally.
        const double divisor = 3.0 * e * e;
#pragma omp parallel
        {
            // Each thread sums into its own row buffer, cleared for every output row. Going
            // through the source row by row reads memory in order, and 64-bit sums cannot overflow
            // at any box size used here.
            std::vector<uint64_t> sums(static_cast<std::size_t>(reducedWidth));
#pragma omp for schedule(static)
            for (int ry = 0; ry < reducedHeight; ++ry) {
                std::fill(sums.begin(), sums.end(), 0);
                for (int dy = 0; dy < e; ++dy) {
                    const uint16_t* p = block.row(ry * e + dy);
                    for (int rx = 0; rx < reducedWidth; ++rx) {
                        const uint16_t* q = p + static_cast<std::size_t>(rx) * e * 3;
                        uint64_t s = 0;
                        for (int k = 0; k < 3 * e; ++k) {
                            s += q[k];
                        }
                        sums[static_cast<std::size_t>(rx)] += s;
                    }
                }
                float* o = to.data() + static_cast<std::size_t>(ry) * reducedWidth;
                for (int rx = 0; rx < reducedWidth; ++rx) {
                    o[rx] = static_cast<float>(
                        static_cast<double>(sums[static_cast<std::size_t>(rx)]) / divisor);
                }
            }
        }
    };
    reduce(shortBlock, out.shortLuma);
    reduce(longBlock, out.longLuma);

    // Near-black pixels are mostly noise and near-white ones may be clipped: neither shows
    // the film. Each pass loses its own such pixels, which take the mean of its usable ones.
    // Zeroing a pixel in both passes when either is unusable would stamp one and the same
    // mask into both pictures — the long pass clips a large share of a thin negative — and
    // the mask's outline, identical in both, would pull the correlation peak to no shift.
    // Own masks move with the picture, and the mean fill keeps their outline faint.
    auto maskOwn = [count](std::vector<float>& luma) {
        double sum = 0;
        std::size_t usable = 0;
        for (std::size_t i = 0; i < count; ++i) {
            if (luma[i] > kRegistrationDarkLimit && luma[i] < kRegistrationBrightLimit) {
                sum += luma[i];
                ++usable;
            }
        }
        // Without a single usable pixel the fill is zero, which avoids a division by zero and
        // leaves a completely flat picture.
        const float fill =
            usable > 0 ? static_cast<float>(sum / static_cast<double>(usable)) : 0.0f;
        for (std::size_t i = 0; i < count; ++i) {
            if (!(luma[i] > kRegistrationDarkLimit && luma[i] < kRegistrationBrightLimit)) {
                luma[i] = fill;
            }
        }
    };
    maskOwn(out.shortLuma);
    maskOwn(out.longLuma);
    return out;
}

// Works in two steps: the reduced luma pictures give the shift to within their coarser pixels,
// then a full-resolution crop from the centre refines it. Returns nothing when the blocks do not
// match, the first peak is weak or the shift exceeds half the frame on either axis.
std::optional<ExposureShift> estimateGlobalShift(const SampleBlock& shortBlock,
                                                 const SampleBlock& longBlock) {
    if (!sameSize(shortBlock, longBlock)) {
        return std::nullopt;
    }
    const int width = shortBlock.width;
    const int height = shortBlock.height;
    const RegistrationLuma luma = registrationLuma(shortBlock, longBlock);
    const PhaseShift coarse =
        phaseCorrelate(luma.longLuma, luma.shortLuma, luma.width, luma.height, 1);
    double dx = coarse.dx * luma.scale;
    double dy = coarse.dy * luma.scale;
    if (coarse.response < kGlobalMinResponse) {
        logWarningF("registration: shift (%.2f, %.2f) low response (%.3f) — reject", dx, dy,
                    coarse.response);
        return std::nullopt;
    }
    if (std::abs(dx) > width / 2.0 || std::abs(dy) > height / 2.0) {
        return std::nullopt;
    }
    // True from 512 × 512 = 262144 pixels on, the area of one full refinement crop. Smaller images
    // keep the first estimate.
    if (static_cast<long long>(width) * height > 262143) {
        // The reduced image gives the shift to a few pixels; a full-resolution crop around
        // the centre, already displaced by the whole-pixel estimate, gives the fraction.
        const int dx0 = static_cast<int>(roundEven(dx));
        const int dy0 = static_cast<int>(roundEven(dy));
        const int cropWidth = std::min(width, kRefineCrop);
        const int cropHeight = std::min(height, kRefineCrop);
        const TileWindows crop = matchWindows((width - cropWidth) / 2, (height - cropHeight) / 2,
                                              cropWidth, cropHeight, dx0, dy0, width, height);
        const int w = crop.width;
        const int h = crop.height;
        if (w >= kMinCrop && h >= kMinCrop) {
            const auto shortCrop = lumaWindow(shortBlock, crop.shortX, crop.shortY, w, h);
            const auto longCrop = lumaWindow(longBlock, crop.longX, crop.longY, w, h);
            const PhaseShift fine = phaseCorrelate(longCrop, shortCrop, w, h, kUpsample);
            // The crop was already displaced by dx0 and dy0, so its result is a small remainder:
            // dx0 = 8 and a fine shift of -0.3 give 7.7. A weak peak or a remainder over 2 pixels
            // is taken as a false match, and the first estimate stands.
            if (fine.response >= kGlobalMinResponse &&
                std::max(std::abs(fine.dx), std::abs(fine.dy)) <= 2.0) {
                dx = dx0 + fine.dx;
                dy = dy0 + fine.dy;
            }
        }
    }
    // Tested again because the refinement may have moved the shift past the limit.
    if (std::abs(dx) > width / 2.0 || std::abs(dy) > height / 2.0) {
        return std::nullopt;
    }
    // Both axes must be close to whole pixels for either to snap: (3.05, -1.96) becomes (3, -2),
    // while (3.05, 0.4) stays as measured.
    if (std::abs(dx - roundEven(dx)) < kSnapDistance &&
        std::abs(dy - roundEven(dy)) < kSnapDistance) {
        dx = roundEven(dx);
        dy = roundEven(dy);
    }
    return ExposureShift{dx, dy};
}

// Finds a vertical displacement that changes linearly down the frame. Thirty tiles are correlated
// after the global whole-pixel shift (dx0, dy0) has been taken out, and a robust line is fitted
// through their dy over the row. Nothing is returned when tiles are too few, too bunched together
// or show no real slope; the caller then stays with the global shift.
std::optional<RowDrift> estimateRowDrift(const SampleBlock& shortBlock,
                                         const SampleBlock& longBlock, int dx0, int dy0) {
    if (!sameSize(shortBlock, longBlock)) {
        return std::nullopt;
    }
    const int width = shortBlock.width;
    const int height = shortBlock.height;
    if (height < 2 * kDriftTile || width < kDriftTile) {
        return std::nullopt;
    }
    std::vector<int> tileRows;
    // Six starts from the top to the last row where a whole tile fits; at a height of 1384 they
    // are 0, 200, 400, 600, 800 and 1000.
    for (double y : linspace(0, height - kDriftTile, 6)) {
        tileRows.push_back(static_cast<int>(y));
    }
    std::vector<int> tileColumns;
    for (double f : {0.0, 0.25, 0.5, 0.75, 1.0}) {
        tileColumns.push_back(static_cast<int>(f * (width - kDriftTile)));
    }
    std::vector<std::optional<DriftTile>> results(kDriftTileCount);

#pragma omp parallel
    {
        PhaseWorkspace workspace;
#pragma omp for schedule(dynamic, 1)
        for (int t = 0; t < kDriftTileCount; ++t) {
            // Tile 13, for example, takes the third row start and the fourth column start.
            const int y = tileRows[static_cast<std::size_t>(t / 5)];
            const int x = tileColumns[static_cast<std::size_t>(t % 5)];
            const TileWindows tile =
                matchWindows(x, y, kDriftTile, kDriftTile, dx0, dy0, width, height);
            if (tile.width < kMinCrop || tile.height < kMinCrop) {
                continue;
            }
            const auto shortTile =
                lumaWindow(shortBlock, tile.shortX, tile.shortY, tile.width, tile.height);
            const auto longTile =
                lumaWindow(longBlock, tile.longX, tile.longY, tile.width, tile.height);
            const PhaseShift shift =
                phaseCorrelate(longTile, shortTile, tile.width, tile.height, kUpsample, workspace);
            if (shift.response < kDriftMinResponse ||
                std::max(std::abs(shift.dx), std::abs(shift.dy)) > kDriftMaxResidual) {
                continue;
            }
            std::lock_guard lock(tileResultsMutex());
            results[static_cast<std::size_t>(t)] =
                DriftTile{y + kDriftTile / 2.0, dx0 + shift.dx, dy0 + shift.dy, shift.response};
        }
    }

    std::vector<double> centres;
    std::vector<double> dxs;
    std::vector<double> dys;
    {
        std::lock_guard lock(tileResultsMutex());
        for (const auto& r : results) {
            if (r) {
                centres.push_back(r->centreRow);
                dxs.push_back(r->dx);
                dys.push_back(r->dy);
            }
        }
    }
    // Asked twice, here of the tiles that gave a usable shift and below of those that agree with
    // the line, so that a handful of tiles cannot define the drift of a whole frame.
    if (centres.size() < 6) {
        return std::nullopt;
    }
    const auto fit = robustLineFit(centres, dys, 0.25);
    if (!fit || fit->inlierCount() < 6) {
        return std::nullopt;
    }
    double first = 1e300;
    double last = -1e300;
    std::vector<double> inlierDx;
    for (std::size_t i = 0; i < centres.size(); ++i) {
        if (fit->inliers[i]) {
            first = std::min(first, centres[i]);
            last = std::max(last, centres[i]);
            inlierDx.push_back(dxs[i]);
        }
    }
    // A line through tiles from one part of the frame would extrapolate the rest.
    if (last - first < 2.0 * height / 3.0 - kDriftTile) {
        return std::nullopt;
    }
    RowDrift drift;
    drift.dyRows.resize(static_cast<std::size_t>(height));
    for (int y = 0; y < height; ++y) {
        drift.dyRows[static_cast<std::size_t>(y)] = fit->line.slope * y + fit->line.intercept;
    }
    const auto [low, high] = std::minmax_element(drift.dyRows.begin(), drift.dyRows.end());
    // A change of less than 0.15 pixel over the whole frame counts as no drift.
    if (*high - *low < 0.15) {
        return std::nullopt;
    }
    // Horizontally one value serves the whole frame. The median over the tiles that fitted the
    // vertical line keeps a single bad match from shifting it.
    drift.dx = snapped(median(inlierDx));
    logInfoF("registration: ME row drift dx=%.2f dy(row)=%.2f..%.2f from %d/%d tiles", drift.dx,
             drift.dyRows.front(), drift.dyRows.back(), fit->inlierCount(), kDriftTileCount);
    return drift;
}

std::optional<ShiftSurfaces> estimateShiftField(std::span<const float> shortGreen,
                                                std::span<const float> longGreen, int width,
                                                int height) {
    return shiftFieldOf(shortGreen, longGreen, width, height);
}

// Always returns an alignment. Without a trusted global shift it is zero; otherwise it is the
// global shift, the row drift or the field, whichever is the last stage that held.
Alignment registerExposures(const SampleBlock& shortBlock, const SampleBlock& longBlock) {
    if (!sameSize(shortBlock, longBlock) || shortBlock.width == 0 || shortBlock.height == 0) {
        return Alignment::global(0, 0);
    }
    const auto global = estimateGlobalShift(shortBlock, longBlock);
    if (!global) {
        return Alignment::global(0, 0);
    }
    const int width = shortBlock.width;
    const int height = shortBlock.height;
    // Drift windows can only be displaced by whole pixels, so the global shift goes in rounded;
    // the tiles measure the fraction again.
    const auto drift =
        estimateRowDrift(shortBlock, longBlock, static_cast<int>(roundEven(global->dx)),
                         static_cast<int>(roundEven(global->dy)));
    double dx = global->dx;
    std::vector<double> dyRows;
    if (drift) {
        dx = drift->dx;
        dyRows = drift->dyRows;
    } else {
        // Without drift every row gets the same dy, so the warp and the field correction below
        // need only one form of input.
        dyRows.assign(static_cast<std::size_t>(height), global->dy);
    }

    // The residual field is measured on green, the channel with the most detail, after the
    // long pass has been resampled by what is known so far. Green is copied out as 16-bit
    // planes: converting whole frames to float would double the memory for no gain.
    const std::size_t pixels = static_cast<std::size_t>(width) * height;
    std::vector<uint16_t> shortGreen = largeVector<uint16_t>(pixels);
    ChannelImage longGreen{width, height, 1, largeVector<uint16_t>(pixels)};
#pragma omp parallel for schedule(static)
    for (std::size_t i = 0; i < pixels; ++i) {
        shortGreen[i] = shortBlock.samples[3 * i + 1];
        longGreen.samples[i] = longBlock.samples[3 * i + 1];
    }
    ChannelImage warpedGreen = warpRows(longGreen, dyRows, dx);
    // The unwarped plane has served its purpose, so it is let go before the tile work.
    longGreen = {};
    const auto field = shiftFieldOf<uint16_t>(shortGreen, warpedGreen.samples, width, height);
    if (!field) {
        if (drift) {
            return Alignment::rowDrift(dx, std::move(dyRows));
        }
        return Alignment::global(global->dx, global->dy);
    }
    // The field was measured on the warped plane, so it is a correction on top of the row shifts.
    // Its vertical part is read at the centre column (u = 0) and added per row: a row at 1.2 with
    // a field value of 0.3 ends at 1.5. The horizontal part stays a surface and goes into the
    // alignment beside the constant dx.
    for (int y = 0; y < height; ++y) {
        dyRows[static_cast<std::size_t>(y)] +=
            field->dy.at(0.0, ShiftSurface::normalised(y, height));
    }
    return Alignment::field(dx, std::move(dyRows), field->dx);
}

// Reduces an alignment to a single shift. For drift and field alignments dy is the mean over the
// rows, or 0 when there are none, and dx is the constant part alone, without the horizontal
// surface of a field.
ExposureShift summaryShift(const Alignment& alignment) {
    if (alignment.kind == Alignment::Kind::global) {
        return {alignment.dx, alignment.dy};
    }
    const double mean = alignment.dyRows.empty() ? 0.0
                                                 : std::accumulate(alignment.dyRows.begin(),
                                                                   alignment.dyRows.end(), 0.0) /
                                                       static_cast<double>(alignment.dyRows.size());
    return {alignment.dx, mean};
}

}  // namespace lumivex
