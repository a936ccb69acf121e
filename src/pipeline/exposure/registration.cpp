#include "pipeline/exposure/registration.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <numeric>

#include "base/large_buffer.h"
#include "base/log.h"
#include "pipeline/exposure/detail_shift.h"
#include "pipeline/exposure/phase_correlation.h"

namespace lumivex {
namespace {

constexpr double kGlobalMinResponse = 0.03;
constexpr double kSnapDistance = 0.02;
constexpr int kRefineCrop = 512;
constexpr int kMinCrop = 64;
constexpr int kDriftTile = 384;
constexpr int kDriftTileCount = 30;
constexpr double kDriftMinResponse = 0.1;
constexpr double kDriftMaxResidual = 8.0;
constexpr int kFieldTile = 128;
constexpr int kFieldStep = 192;
constexpr int kFieldFirst = 64;
constexpr int kUpsample = 16;

// Tile workers each write their own slot of a shared result array; one process-wide lock
// keeps those writes ordered against the reader that collects them.
std::mutex& tileResultsMutex() {
    static std::mutex mutex;
    return mutex;
}

// Rounding to nearest with ties to even (the default floating-point rounding mode).
double roundEven(double x) {
    return std::nearbyint(x);
}

double snapped(double x) {
    return std::abs(x - roundEven(x)) < kSnapDistance ? roundEven(x) : x;
}

bool sameSize(const SampleBlock& a, const SampleBlock& b) {
    return a.width == b.width && a.height == b.height &&
           a.samples.size() == SampleBlock::sampleCount(a.width, a.height) &&
           b.samples.size() == a.samples.size();
}

// (2·G + R + B) / 4 of a w × h window starting at (x0, y0), single precision, each sample
// passed through the short or the long pass's side of the common transfer.
std::vector<float> lumaWindow(const SampleBlock& block, int x0, int y0, int w, int h,
                              const RegistrationTransfer& transfer, bool shortPass) {
    std::vector<float> out(static_cast<std::size_t>(w) * h);
    const float gain = shortPass ? transfer.shortGain : 1.0f;
    const float floor = transfer.floor;
    const float ceiling = transfer.ceiling;
    auto value = [&](uint16_t v) { return std::clamp(v * gain, floor, ceiling); };
    for (int y = 0; y < h; ++y) {
        const uint16_t* p = block.row(y0 + y) + static_cast<std::size_t>(x0) * 3;
        float* o = out.data() + static_cast<std::size_t>(y) * w;
        for (int x = 0; x < w; ++x) {
            o[x] = (2.0f * value(p[3 * x + 1]) + value(p[3 * x]) + value(p[3 * x + 2])) * 0.25f;
        }
    }
    return out;
}

// (2·G + R + B) / 4 of a w × h window on the long pass's scale for the detail fit: NaN
// where a channel is clipped in either pass (at or above the common ceiling) or dark (0).
std::vector<float> detailWindow(const SampleBlock& block, int x0, int y0, int w, int h,
                                const RegistrationTransfer& transfer, bool shortPass) {
    std::vector<float> out(static_cast<std::size_t>(w) * h);
    const float gain = shortPass ? transfer.shortGain : 1.0f;
    const float ceiling = transfer.ceiling;
    const float unusable = std::numeric_limits<float>::quiet_NaN();
    for (int y = 0; y < h; ++y) {
        const uint16_t* p = block.row(y0 + y) + static_cast<std::size_t>(x0) * 3;
        float* o = out.data() + static_cast<std::size_t>(y) * w;
        for (int x = 0; x < w; ++x) {
            const uint16_t* q = p + 3 * x;
            const uint16_t low = std::min({q[0], q[1], q[2]});
            const float high = std::max({q[0], q[1], q[2]}) * gain;
            o[x] =
                low == 0 || high >= ceiling ? unusable : (2.0f * q[1] + q[0] + q[2]) * 0.25f * gain;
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

// A measurement of the detail fit is trusted on an axis when its standard error is below
// this (pixels); a window without detail across an axis leaves that axis as it was.
constexpr double kDetailMaxError = 0.03;
constexpr int kDetailWindow = 512;
// The drift from top to bottom of the frame is trusted with a standard error below this.
constexpr double kDetailMaxSlopeError = 0.05;
// A drift under this (pixels over the frame) is not worth a per-row warp.
constexpr double kMinDrift = 0.15;

// The detail fit is built for what the scanner delivers: film averaged over square pixels,
// whose edges are sharp steps. On smooth detail (soft pictures, lower resolutions of
// grain) phase correlation of the whole window is the better measurement and stays.
bool sharpDetail(const DetailShift& shift) {
    return shift.edgeShare >= 0.1;
}

struct FrameWindow {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// The residual shift measured by the detail fit over `windows` of the short pass, the long
// pass cut around the whole-pixel estimate (ix, iy); the result includes (ix, iy). The fit
// linearises the shift, so a result more than half a pixel away is measured once more
// around its own whole pixel.
std::optional<DetailShift> detailShiftAround(const SampleBlock& shortBlock,
                                             const SampleBlock& longBlock,
                                             std::span<const FrameWindow> windows, int ix, int iy,
                                             const RegistrationTransfer& transfer, bool withDrift) {
    std::optional<DetailShift> result;
    for (int attempt = 0; attempt < 2; ++attempt) {
        DetailShiftFit fit(withDrift);
        const int count = static_cast<int>(windows.size());
#pragma omp parallel if (count > 1)
        {
            DetailShiftFit part(withDrift);
#pragma omp for schedule(dynamic, 1)
            for (int i = 0; i < count; ++i) {
                const FrameWindow& w = windows[static_cast<std::size_t>(i)];
                const TileWindows t = matchWindows(w.x, w.y, w.width, w.height, ix, iy,
                                                   shortBlock.width, shortBlock.height);
                if (t.width < 16 || t.height < 16) {
                    continue;
                }
                part.add(
                    detailWindow(shortBlock, t.shortX, t.shortY, t.width, t.height, transfer, true),
                    detailWindow(longBlock, t.longX, t.longY, t.width, t.height, transfer, false),
                    t.width, t.height, t.shortY, shortBlock.height);
            }
#pragma omp critical
            fit.merge(part);
        }
        result = fit.solve();
        if (!result) {
            return std::nullopt;
        }
        result->dx += ix;
        result->dy += iy;
        const int nx =
            result->dxError < kDetailMaxError ? static_cast<int>(roundEven(result->dx)) : ix;
        const int ny =
            result->dyError < kDetailMaxError ? static_cast<int>(roundEven(result->dy)) : iy;
        if (nx == ix && ny == iy) {
            break;
        }
        ix = nx;
        iy = ny;
    }
    return result;
}

// Windows of at most 512 pixels over the whole frame; on large frames a grid of at most
// 6 × 6 of them spread evenly.
std::vector<FrameWindow> spreadWindows(int width, int height) {
    std::vector<FrameWindow> windows;
    const int w = std::min(width, kDetailWindow);
    const int h = std::min(height, kDetailWindow);
    const int nx = std::min((width + w - 1) / w, 6);
    const int ny = std::min((height + h - 1) / h, 6);
    for (double y : linspace(0, height - h, ny)) {
        for (double x : linspace(0, width - w, nx)) {
            windows.push_back({static_cast<int>(x), static_cast<int>(y), w, h});
        }
    }
    return windows;
}

// The whole pixels of a residual shift of a pixel or more; 0 for a smaller one.
int wholePixelsBeyond(double residual) {
    return std::abs(residual) >= 1.0 ? static_cast<int>(roundEven(residual)) : 0;
}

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
    if (width < kDriftTile || height < kDriftTile) {
        return std::nullopt;
    }
    const std::size_t pixels = static_cast<std::size_t>(width) * height;
    if (shortGreen.size() != pixels || longGreen.size() != pixels) {
        return std::nullopt;
    }
    std::vector<int> rows;
    std::vector<int> columns;
    for (int y = kFieldFirst; y < height - kFieldTile; y += kFieldStep) {
        rows.push_back(y);
    }
    for (int x = kFieldFirst; x < width - kFieldTile; x += kFieldStep) {
        columns.push_back(x);
    }
    const int tileCount = static_cast<int>(rows.size() * columns.size());
    std::vector<std::optional<ShiftTile>> results(static_cast<std::size_t>(tileCount));

#pragma omp parallel
    {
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
            for (int y = 0; y < kFieldTile; ++y) {
                const std::size_t from = static_cast<std::size_t>(oy + y) * width + ox;
                for (int x = 0; x < kFieldTile; ++x) {
                    const float s = static_cast<float>(shortGreen[from + x]);
                    const float l = static_cast<float>(longGreen[from + x]);
                    shortTile[static_cast<std::size_t>(y) * kFieldTile + x] = s;
                    longTile[static_cast<std::size_t>(y) * kFieldTile + x] = l;
                    longPeak = std::max(longPeak, l);
                    shortSum += s;
                }
            }
            // A tile touching the long pass's clipping level shows the clip's outline, not the
            // film; a flat short tile has nothing to correlate.
            if (longPeak >= 60000.0f) {
                continue;
            }
            const double shortMean = shortSum / n;
            double variance = 0;
            for (float s : shortTile) {
                variance += (s - shortMean) * (s - shortMean);
            }
            if (std::sqrt(variance / n) < 30.0) {
                continue;
            }
            const PhaseShift shift =
                phaseCorrelate(longTile, shortTile, kFieldTile, kFieldTile, kUpsample, workspace);
            std::lock_guard lock(tileResultsMutex());
            results[static_cast<std::size_t>(t)] =
                ShiftTile{ox + kFieldTile / 2.0, oy + kFieldTile / 2.0, shift.dx, shift.dy};
        }
    }

    std::vector<ShiftTile> stored;
    {
        std::lock_guard lock(tileResultsMutex());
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

RegistrationTransfer registrationTransfer(double exposureRatio) {
    RegistrationTransfer t;
    const double ratio = exposureRatio > 1e-3 ? exposureRatio : 1.0;
    t.shortGain = static_cast<float>(ratio);
    t.floor = static_cast<float>(kRegistrationDarkLimit * ratio);
    t.ceiling = std::max(kRegistrationCeiling, t.floor);
    return t;
}

double registrationExposureRatio(const SampleBlock& shortBlock, const SampleBlock& longBlock) {
    if (!sameSize(shortBlock, longBlock) || shortBlock.width == 0 || shortBlock.height == 0) {
        return 1.0;
    }
    const int width = shortBlock.width;
    const int height = shortBlock.height;
    // A grid of at most about 250 000 pixels is plenty for a median.
    const int step = std::max(
        1, static_cast<int>(std::ceil(std::sqrt(static_cast<double>(width) * height / 250000.0))));
    std::vector<float> ratios;
    for (int y = 0; y < height; y += step) {
        const uint16_t* s = shortBlock.row(y);
        const uint16_t* l = longBlock.row(y);
        for (int x = 0; x < width; x += step) {
            const std::size_t i = static_cast<std::size_t>(x) * 3;
            const float sl = (2.0f * s[i + 1] + s[i] + s[i + 2]) * 0.25f;
            const float ll = (2.0f * l[i + 1] + l[i] + l[i + 2]) * 0.25f;
            // Well above the short pass's noise, and below anything an average with a
            // clipped long-pass line could produce.
            if (sl > 2.0f * kRegistrationDarkLimit && ll > 0.0f && ll < 0.4f * 65535.0f) {
                ratios.push_back(ll / sl);
            }
        }
    }
    if (ratios.size() < 100) {
        return 1.0;
    }
    return median(ratios);
}

RegistrationLuma registrationLuma(const SampleBlock& shortBlock, const SampleBlock& longBlock,
                                  double exposureRatio) {
    RegistrationLuma out;
    if (!sameSize(shortBlock, longBlock)) {
        return out;
    }
    if (exposureRatio <= 0) {
        exposureRatio = registrationExposureRatio(shortBlock, longBlock);
    }
    const RegistrationTransfer transfer = registrationTransfer(exposureRatio);
    const int width = shortBlock.width;
    const int height = shortBlock.height;
    int e = 1;
    if (width > 1024) {
        e = static_cast<int>(roundEven(width / 1024.0));
        while (e > 1 && width / e < 256) {
            --e;
        }
    }
    if (e >= 2) {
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

    // The transfer is applied to every sample before the reduction, so that a reduced
    // pixel averages the same limited values in both passes.
    auto reduce = [&](const SampleBlock& block, std::vector<float>& to, bool shortPass) {
        const float gain = shortPass ? transfer.shortGain : 1.0f;
        const float floor = transfer.floor;
        const float ceiling = transfer.ceiling;
        if (e == 1) {
#pragma omp parallel for schedule(static)
            for (int y = 0; y < height; ++y) {
                const uint16_t* p = block.row(y);
                float* o = to.data() + static_cast<std::size_t>(y) * width;
                for (int x = 0; x < width; ++x) {
                    const float r = std::clamp(p[3 * x] * gain, floor, ceiling);
                    const float g = std::clamp(p[3 * x + 1] * gain, floor, ceiling);
                    const float b = std::clamp(p[3 * x + 2] * gain, floor, ceiling);
                    o[x] = (2.0f * g + r + b) * 0.25f;
                }
            }
            return;
        }
        // Box average of e × e pixels, all three channels weighted equally.
        const double divisor = 3.0 * e * e;
#pragma omp parallel
        {
            std::vector<double> sums(static_cast<std::size_t>(reducedWidth));
#pragma omp for schedule(static)
            for (int ry = 0; ry < reducedHeight; ++ry) {
                std::fill(sums.begin(), sums.end(), 0.0);
                for (int dy = 0; dy < e; ++dy) {
                    const uint16_t* p = block.row(ry * e + dy);
                    for (int rx = 0; rx < reducedWidth; ++rx) {
                        const uint16_t* q = p + static_cast<std::size_t>(rx) * e * 3;
                        float s = 0;
                        for (int k = 0; k < 3 * e; ++k) {
                            s += std::clamp(q[k] * gain, floor, ceiling);
                        }
                        sums[static_cast<std::size_t>(rx)] += s;
                    }
                }
                float* o = to.data() + static_cast<std::size_t>(ry) * reducedWidth;
                for (int rx = 0; rx < reducedWidth; ++rx) {
                    o[rx] = static_cast<float>(sums[static_cast<std::size_t>(rx)] / divisor);
                }
            }
        }
    };
    reduce(shortBlock, out.shortLuma, true);
    reduce(longBlock, out.longLuma, false);
    return out;
}

std::optional<ExposureShift> estimateGlobalShift(const SampleBlock& shortBlock,
                                                 const SampleBlock& longBlock,
                                                 double exposureRatio) {
    if (!sameSize(shortBlock, longBlock)) {
        return std::nullopt;
    }
    const int width = shortBlock.width;
    const int height = shortBlock.height;
    if (exposureRatio <= 0) {
        exposureRatio = registrationExposureRatio(shortBlock, longBlock);
    }
    const RegistrationTransfer transfer = registrationTransfer(exposureRatio);
    const RegistrationLuma luma = registrationLuma(shortBlock, longBlock, exposureRatio);
    // A pass that shows nothing within the common range (a long pass clipped all over) has
    // nothing to correlate; its window alone would give a peak at no shift.
    auto flat = [](const std::vector<float>& v) {
        if (v.empty()) {
            return true;
        }
        const auto [low, high] = std::minmax_element(v.begin(), v.end());
        return *low == *high;
    };
    const PhaseShift coarse =
        flat(luma.shortLuma) || flat(luma.longLuma)
            ? PhaseShift{}
            : phaseCorrelate(luma.longLuma, luma.shortLuma, luma.width, luma.height, 1);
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
            const auto shortCrop =
                lumaWindow(shortBlock, crop.shortX, crop.shortY, w, h, transfer, true);
            const auto longCrop =
                lumaWindow(longBlock, crop.longX, crop.longY, w, h, transfer, false);
            const PhaseShift fine = phaseCorrelate(longCrop, shortCrop, w, h, kUpsample);
            if (fine.response >= kGlobalMinResponse &&
                std::max(std::abs(fine.dx), std::abs(fine.dy)) <= 2.0) {
                dx = dx0 + fine.dx;
                dy = dy0 + fine.dy;
            }
        }
    }
    // The correlation has found the shift to a fraction of a pixel where the film's detail
    // is unclipped; where clipped outlines dominate it can be held at whole pixels. The
    // detail fit, with the row drift free, gives the shift at the middle of the frame.
    const auto windows = spreadWindows(width, height);
    const auto detail =
        detailShiftAround(shortBlock, longBlock, windows, static_cast<int>(roundEven(dx)),
                          static_cast<int>(roundEven(dy)), transfer, true);
    // The correlation is right to better than half a pixel; a fit that wandered further
    // (too little detail left between clipped areas) is not taken.
    if (detail && sharpDetail(*detail)) {
        if (detail->dxError < kDetailMaxError && std::abs(detail->dx - dx) < 0.6) {
            dx = detail->dx;
        }
        if (detail->dyError < kDetailMaxError && std::abs(detail->dy - dy) < 0.6) {
            dy = detail->dy;
        }
    }
    if (std::abs(dx) > width / 2.0 || std::abs(dy) > height / 2.0) {
        return std::nullopt;
    }
    if (std::abs(dx - roundEven(dx)) < kSnapDistance &&
        std::abs(dy - roundEven(dy)) < kSnapDistance) {
        dx = roundEven(dx);
        dy = roundEven(dy);
    }
    return ExposureShift{dx, dy};
}

std::optional<RowDrift> estimateRowDrift(const SampleBlock& shortBlock,
                                         const SampleBlock& longBlock, int dx0, int dy0,
                                         double exposureRatio) {
    if (!sameSize(shortBlock, longBlock)) {
        return std::nullopt;
    }
    const int width = shortBlock.width;
    const int height = shortBlock.height;
    if (height < 2 * kDriftTile || width < kDriftTile) {
        return std::nullopt;
    }
    if (exposureRatio <= 0) {
        exposureRatio = registrationExposureRatio(shortBlock, longBlock);
    }
    const RegistrationTransfer transfer = registrationTransfer(exposureRatio);
    // First the drift as one straight line through all the detail of the frame: on most
    // film the detail both passes show is scattered, and a 384-pixel tile (a small area at
    // high resolutions) rarely holds enough of it on its own.
    const auto windows = spreadWindows(width, height);
    const auto joint = detailShiftAround(shortBlock, longBlock, windows, dx0, dy0, transfer, true);
    // The fit is linear in the shift: it holds while the rows stay within about half a
    // pixel of the whole-pixel shift it was cut around. And a line through detail from one
    // part of the frame would extrapolate the rest.
    const bool jointHolds = joint &&
                            std::abs(joint->dy - dy0) + std::abs(joint->dySlope) / 2 <= 0.75 &&
                            joint->lastRow - joint->firstRow >= 2.0 * height / 3.0;
    if (jointHolds && joint->slopeError < kDetailMaxSlopeError &&
        joint->dyError < kDetailMaxError && std::abs(joint->dySlope) >= kMinDrift) {
        RowDrift drift;
        drift.dyRows.resize(static_cast<std::size_t>(height));
        for (int y = 0; y < height; ++y) {
            drift.dyRows[static_cast<std::size_t>(y)] =
                joint->dy + joint->dySlope * ((y + 0.5) / height - 0.5);
        }
        drift.dx = snapped(joint->dxError < kDetailMaxError ? joint->dx : dx0);
        logInfoF(
            "registration: ME row drift dx=%.2f dy(row)=%.2f..%.2f from the detail of %zu "
            "pixels",
            drift.dx, drift.dyRows.front(), drift.dyRows.back(), joint->pixels);
        return drift;
    }
    std::vector<int> tileRows;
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
            const int y = tileRows[static_cast<std::size_t>(t / 5)];
            const int x = tileColumns[static_cast<std::size_t>(t % 5)];
            const TileWindows tile =
                matchWindows(x, y, kDriftTile, kDriftTile, dx0, dy0, width, height);
            if (tile.width < kMinCrop || tile.height < kMinCrop) {
                continue;
            }
            const auto shortTile = lumaWindow(shortBlock, tile.shortX, tile.shortY, tile.width,
                                              tile.height, transfer, true);
            const auto longTile = lumaWindow(longBlock, tile.longX, tile.longY, tile.width,
                                             tile.height, transfer, false);
            const PhaseShift shift =
                phaseCorrelate(longTile, shortTile, tile.width, tile.height, kUpsample, workspace);
            if (shift.response < kDriftMinResponse ||
                std::max(std::abs(shift.dx), std::abs(shift.dy)) > kDriftMaxResidual) {
                continue;
            }
            // On sharp detail the correlation can miss a shift under a pixel by more than
            // half a pixel (clipped outlines hold it), so there the detail fit gives the
            // tile's shift, and a tile without vertical detail of its own does not count.
            const FrameWindow window{x, y, kDriftTile, kDriftTile};
            const auto detail =
                detailShiftAround(shortBlock, longBlock, std::span<const FrameWindow>(&window, 1),
                                  dx0 + wholePixelsBeyond(shift.dx),
                                  dy0 + wholePixelsBeyond(shift.dy), transfer, false);
            double tileDx = dx0 + shift.dx;
            double tileDy = dy0 + shift.dy;
            if (detail && sharpDetail(*detail)) {
                if (detail->dyError >= kDetailMaxError) {
                    continue;
                }
                tileDy = detail->dy;
                if (detail->dxError < kDetailMaxError) {
                    tileDx = detail->dx;
                }
            }
            std::lock_guard lock(tileResultsMutex());
            results[static_cast<std::size_t>(t)] =
                DriftTile{y + kDriftTile / 2.0, tileDx, tileDy, shift.response};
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
    if (*high - *low < kMinDrift) {
        return std::nullopt;
    }
    // On sharp film the tiles' own dx is mostly the correlation's, held by clipped
    // outlines; the detail of the whole frame gives it better.
    const bool jointDx = joint && sharpDetail(*joint) && joint->dxError < kDetailMaxError;
    drift.dx = snapped(jointDx ? joint->dx : median(inlierDx));
    logInfoF("registration: ME row drift dx=%.2f dy(row)=%.2f..%.2f from %d/%d tiles", drift.dx,
             drift.dyRows.front(), drift.dyRows.back(), fit->inlierCount(), kDriftTileCount);
    return drift;
}

std::optional<ShiftSurfaces> estimateShiftField(std::span<const float> shortGreen,
                                                std::span<const float> longGreen, int width,
                                                int height) {
    return shiftFieldOf(shortGreen, longGreen, width, height);
}

Alignment registerExposures(const SampleBlock& shortBlock, const SampleBlock& longBlock,
                            double exposureRatio) {
    if (!sameSize(shortBlock, longBlock) || shortBlock.width == 0 || shortBlock.height == 0) {
        return Alignment::global(0, 0);
    }
    // Measured once: both stages compare the passes through the same transfer.
    if (exposureRatio <= 0) {
        exposureRatio = registrationExposureRatio(shortBlock, longBlock);
    }
    const auto global = estimateGlobalShift(shortBlock, longBlock, exposureRatio);
    if (!global) {
        return Alignment::global(0, 0);
    }
    const int width = shortBlock.width;
    const int height = shortBlock.height;
    const auto drift =
        estimateRowDrift(shortBlock, longBlock, static_cast<int>(roundEven(global->dx)),
                         static_cast<int>(roundEven(global->dy)), exposureRatio);
    double dx = global->dx;
    std::vector<double> dyRows;
    if (drift) {
        dx = drift->dx;
        dyRows = drift->dyRows;
    } else {
        dyRows.assign(static_cast<std::size_t>(height), global->dy);
    }

    // The residual field is measured on green, the channel with the most detail, after the
    // long pass has been resampled by what is known so far. Green is copied out as 16-bit
    // planes: converting whole frames to float would double the memory for no gain.
    const std::size_t pixels = static_cast<std::size_t>(width) * height;
    std::vector<uint16_t> shortGreen = largeVector<uint16_t>(pixels);
    ChannelImage longGreen{width, height, 1, SampleVector(pixels, 0)};
#pragma omp parallel for schedule(static)
    for (std::size_t i = 0; i < pixels; ++i) {
        shortGreen[i] = shortBlock.samples[3 * i + 1];
        longGreen.samples[i] = longBlock.samples[3 * i + 1];
    }
    ChannelImage warpedGreen = warpRows(longGreen, dyRows, dx);
    longGreen = {};
    const auto field = shiftFieldOf<uint16_t>(shortGreen, warpedGreen.samples, width, height);
    if (!field) {
        if (drift) {
            return Alignment::rowDrift(dx, std::move(dyRows));
        }
        return Alignment::global(global->dx, global->dy);
    }
    for (int y = 0; y < height; ++y) {
        dyRows[static_cast<std::size_t>(y)] +=
            field->dy.at(0.0, ShiftSurface::normalised(y, height));
    }
    return Alignment::field(dx, std::move(dyRows), field->dx);
}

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
