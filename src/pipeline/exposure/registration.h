// Registration of the long exposure of a two-pass scan against the short one.
//
// Between the two passes the film carrier does not come back to exactly the same place:
// the long pass can be offset as a whole, its vertical offset can change linearly from the
// top of the frame to the bottom (the carriage speed differs slightly between the passes),
// and a small smooth residual can remain. The registration measures these three in turn —
// a global shift by phase correlation, a row drift from a grid of large tiles, and a
// residual shift surface from a dense grid of small tiles — and returns the Alignment that
// the exposure warp applies to the long pass.
#pragma once

#include <algorithm>
#include <optional>
#include <span>
#include <vector>

#include "base/sample_block.h"
#include "pipeline/exposure/registration_fit.h"
#include "pipeline/exposure/warp.h"

namespace lumivex {

struct ExposureShift {
    double dx = 0;
    double dy = 0;
};

// The two passes as single-precision luminance for the global measurement: large frames
// reduced by box averaging to about 1024 columns (`scale` = full width ÷ reduced width).
// Both passes go through the same transfer first (RegistrationTransfer), so that they show
// the film alike where one of them cannot.
struct RegistrationLuma {
    std::vector<float> shortLuma;
    std::vector<float> longLuma;
    int width = 0;
    int height = 0;
    double scale = 1;
};

// The short pass's noise floor: below it the short pass does not show the film.
inline constexpr float kRegistrationDarkLimit = 200.0f;

// The long pass is not the short pass made brighter: it clips where the short pass still
// shows the film, and the short pass drowns in noise where the long pass still shows
// detail. Correlating the two as they are — or each with its own unusable pixels filled
// in — pulls the peak towards the outlines of those regions, which lie in different places
// in the two passes, and on a thin or a dense negative the two pictures have little else
// in common. Both are therefore compared through one transfer on the long pass's scale:
// the short pass's samples multiplied by the exposure ratio, and every sample of either
// pass limited to the range both show, from the short pass's noise floor to just under
// the long pass's clipping level. Where either pass cannot see the film both then show the
// same flat level, and the outline of that region — the line where the film's density
// crosses the limit — lies at the same place of the film in both.
struct RegistrationTransfer {
    float shortGain = 1;  // exposure ratio long ÷ short
    float floor = kRegistrationDarkLimit;
    float ceiling = 0;

    float shortValue(float v) const { return std::clamp(v * shortGain, floor, ceiling); }
    float longValue(float v) const { return std::clamp(v, floor, ceiling); }
};

// The common ceiling on the long pass's scale, under its clipping level.
inline constexpr float kRegistrationCeiling = 0.9f * 65535.0f;

// The transfer for passes whose brightness differs by `exposureRatio` (long ÷ short).
RegistrationTransfer registrationTransfer(double exposureRatio);

// Long ÷ short brightness, the median over pixels that both passes show well (the short
// above twice its noise floor, the long below 0.4 of full scale, where no average with a
// clipped line can reach); 1 when fewer than 100 pixels qualify.
double registrationExposureRatio(const SampleBlock& shortBlock, const SampleBlock& longBlock);

// `exposureRatio` (long ÷ short) here and below: 0 when unknown, then measured with
// registrationExposureRatio.
RegistrationLuma registrationLuma(const SampleBlock& shortBlock, const SampleBlock& longBlock,
                                  double exposureRatio = 0);

// The global shift of the long pass, refined to a fraction of a pixel on a central crop of
// large frames, snapped to whole pixels when within 0.08 of them. None when the correlation
// is too weak (logged) or the shift implausibly large.
std::optional<ExposureShift> estimateGlobalShift(const SampleBlock& shortBlock,
                                                 const SampleBlock& longBlock,
                                                 double exposureRatio = 0);

struct RowDrift {
    double dx = 0;
    std::vector<double> dyRows;  // one vertical shift per row
};

// The linear change of the vertical shift down the frame, measured on 30 tiles around the
// whole-pixel global shift (dx0, dy0). None for frames under 768 rows or 384 columns, too
// few consistent tiles, tiles that do not span the frame, or a drift under 0.15 pixel.
std::optional<RowDrift> estimateRowDrift(const SampleBlock& shortBlock,
                                         const SampleBlock& longBlock, int dx0, int dy0,
                                         double exposureRatio = 0);

// The smooth residual shift between the short green channel and the long green channel
// already warped by the global or row-drift alignment (width × height each). None when the
// frame is too small, the surface cannot be fitted, is implausibly large, or too flat to
// matter.
std::optional<ShiftSurfaces> estimateShiftField(std::span<const float> shortGreen,
                                                std::span<const float> longGreen, int width,
                                                int height);

// The whole measurement: global, row drift, shift field. Passes of different sizes, or a
// failed global measurement, give a zero global alignment. The session knows the exposure
// ratio it took the passes with and hands it in: a dense selection may hold too few pixels
// that both passes show well to measure it.
Alignment registerExposures(const SampleBlock& shortBlock, const SampleBlock& longBlock,
                            double exposureRatio = 0);

// One shift for the log: dx, and dy or the mean of the per-row shifts.
ExposureShift summaryShift(const Alignment& alignment);

}  // namespace lumivex
