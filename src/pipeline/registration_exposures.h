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

#include <optional>
#include <span>
#include <vector>

#include "pipeline/registration_fit.h"
#include "pipeline/sample_block.h"
#include "pipeline/warp_exposure.h"

namespace lumivex {

struct ExposureShift {
    double dx = 0;
    double dy = 0;
};

// The two passes as single-precision luminance for the global measurement: large frames
// reduced by box averaging to about 1024 columns (`scale` = full width ÷ reduced width).
// A pass's pixels that are too dark or too bright take the mean of its other pixels (all 0
// when it has none).
struct RegistrationLuma {
    std::vector<float> shortLuma;
    std::vector<float> longLuma;
    int width = 0;
    int height = 0;
    double scale = 1;
};

// Lower and upper luminance of pixels the global measurement trusts.
inline constexpr float kRegistrationDarkLimit = 200.0f;
inline constexpr float kRegistrationBrightLimit = 64224.3f;

RegistrationLuma registrationLuma(const SampleBlock& shortBlock, const SampleBlock& longBlock);

// The global shift of the long pass, refined to a fraction of a pixel on a central crop of
// large frames, snapped to whole pixels when within 0.08 of them. None when the correlation
// is too weak (logged) or the shift implausibly large.
std::optional<ExposureShift> estimateGlobalShift(const SampleBlock& shortBlock,
                                                 const SampleBlock& longBlock);

struct RowDrift {
    double dx = 0;
    std::vector<double> dyRows;  // one vertical shift per row
};

// The linear change of the vertical shift down the frame, measured on 30 tiles around the
// whole-pixel global shift (dx0, dy0). None for frames under 768 rows or 384 columns, too
// few consistent tiles, tiles that do not span the frame, or a drift under 0.15 pixel.
std::optional<RowDrift> estimateRowDrift(const SampleBlock& shortBlock,
                                         const SampleBlock& longBlock, int dx0, int dy0);

// The smooth residual shift between the short green channel and the long green channel
// already warped by the global or row-drift alignment (width × height each). None when the
// frame is too small, the surface cannot be fitted, is implausibly large, or too flat to
// matter.
std::optional<ShiftSurfaces> estimateShiftField(std::span<const float> shortGreen,
                                                std::span<const float> longGreen, int width,
                                                int height);

// The whole measurement: global, row drift, shift field. Passes of different sizes, or a
// failed global measurement, give a zero global alignment.
Alignment registerExposures(const SampleBlock& shortBlock, const SampleBlock& longBlock);

// One shift for the log: dx, and dy or the mean of the per-row shifts.
ExposureShift summaryShift(const Alignment& alignment);

}  // namespace lumivex
