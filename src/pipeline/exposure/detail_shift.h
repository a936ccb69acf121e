// The residual shift of the long pass against the short one, measured only on the detail
// that both passes show.
//
// Phase correlation weighs every frequency alike and needs whole windows. On a film scan
// the long pass clips wherever the film is clear and the short pass sinks into its noise
// where the film is dense; limited to a common range, the two windows share hard outlines
// (film that crosses the clipping level) that sit on the same pixels in both, whatever the
// film did between the passes. At 7200 dpi such outlines are one-pixel steps and hold the
// correlation at no movement. Here the two passes are compared pixel by pixel instead,
// by least squares on the intensity gradient, and a pixel counts only when it and its
// neighbours are unclipped in both passes: outlines of clipped film carry no weight at all.
//
// The sensor averages the film over each pixel's square footprint. Moving the film by d
// changes a pixel by d times the difference of the film at the pixel's two borders. Where
// the film is smooth that is the central difference; at a sharp edge inside a pixel the
// central difference spreads the change over three pixels and overstates the movement by
// up to a third. The film at each border is therefore taken from the side that is smoother
// (weights as in WENO reconstruction), which gives the full step to the pixel that holds
// the edge and nothing to its flat neighbours.
#pragma once

#include <optional>
#include <span>
#include <vector>

namespace lumivex {

struct DetailShift {
    double dx = 0;
    double dy = 0;
    double dySlope = 0;  // change of dy from the top of the frame to its bottom
    double dxError = 0;  // standard errors, pixels
    double dyError = 0;
    double slopeError = 0;
    std::size_t pixels = 0;  // pixels that carried the measurement
    double edgeShare = 0;    // share of the gradient energy on sharp edges
    double firstRow = 0;     // the rows of the frame they lie in
    double lastRow = 0;
};

// Least squares over any number of window pairs: long − short = dx·gx + dy·gy (+ the row
// drift) + an offset and a scale of each window's own (the passes are calibrated apart, so
// their levels need not agree exactly), the level terms measured on the flat film too. The long
// window of each pair is cut at the short one's position minus a whole-pixel estimate; the fit
// gives what remains of the shift (the long pass sampled at (x − dx, y − dy) shows what the short
// one shows at (x, y)).
class DetailShiftFit {
  public:
    // With `withDrift` the vertical shift may change linearly down the frame.
    explicit DetailShiftFit(bool withDrift) : terms_(withDrift ? 3 : 2) {}

    // One window pair, width × height each, on the long pass's scale; an unusable sample
    // (clipped or dark in either pass) is NaN. `firstRow` and `frameHeight` place the
    // window in the frame for the drift term.
    void add(std::span<const float> shortLuma, std::span<const float> longLuma, int width,
             int height, double firstRow = 0, double frameHeight = 1);

    // Adds the sums of another fit over other windows (for fits split between threads).
    void merge(const DetailShiftFit& other);

    // None when too few pixels carried detail or the normal equations are singular.
    std::optional<DetailShift> solve() const;

  private:
    int terms_;
    double normal_[3][3] = {};
    double right_[3] = {};
    double residualSquares_ = 0;
    std::size_t pixels_ = 0;      // detail pixels
    std::size_t flatPixels_ = 0;  // flat film, which pins the level terms alone
    std::size_t windows_ = 0;
    double edgeEnergy_ = 0;
    double allEnergy_ = 0;
    double firstRow_ = 1e300;
    double lastRow_ = -1e300;
};

}  // namespace lumivex
