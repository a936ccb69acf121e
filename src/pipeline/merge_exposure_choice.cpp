/*
 * Turns the short pass's dense percentiles into an exposure for the long pass. The largest gain
 * any channel needs scales the short exposure, and that proposal is then held between an adaptive
 * minimum and the lowest of several upper limits, each passed through clampExposure where it is an
 * absolute exposure. The result carries the unclamped proposal and a reason beside the selected
 * value.
 */
#include "pipeline/merge_exposure_choice.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "pipeline/host_corrections.h"

namespace lumivex {
namespace {

// Rounds to nearest with ties to even and keeps the result an Int.
int roundToInt(double x) {
    const double r = std::nearbyint(x);
    // Negated so that NaN also lands here; casting a double outside int's range is undefined.
    if (!(r < static_cast<double>(INT_MAX))) {
        return INT_MAX;
    }
    if (!(r > static_cast<double>(INT_MIN))) {
        return INT_MIN;
    }
    return static_cast<int>(r);
}

}  // namespace

int clampExposure(const Gl128Model& model, int dpi, int exposure) {
    const int effectiveDpi = std::max({dpi, model.minAsicDpi, 1});
    // Lines the ASIC bins into one output line at this resolution; each may carry 64000.
    const int lines = model.opticalResolution / effectiveDpi;
    int upper = std::min(std::max(lines, 1) * 64000, model.meLongClampMax);
    if (lines <= 1) {
        upper = std::min(upper, model.meLongClampMaxNative);
    }
    // The upper limit is applied last, so it wins when meLongClampMin exceeds it.
    return std::min(upper, std::max(exposure, model.meLongClampMin));
}

LongExposureChoice chooseLongExposure(const SampleBlock& shortBlock, const Gl128Model& model,
                                      int dpi, int shortExposure) {
    const auto inset = insetWindow(shortBlock.width, shortBlock.height, kInteriorFraction);
    const InteriorWindow window = inset ? *inset : InteriorWindow::whole(shortBlock);
    const auto dense = channelPercentiles(shortBlock, window, model.meDensePercentile);

    const int fallback = clampExposure(model, dpi, model.exposureLong);
    // The densest channel decides: it needs the largest gain to reach the target.
    double gain = 0;
    for (double p : dense) {
        // Flooring the level at 1 keeps a black channel from dividing by zero. With a target of
        // 6000, levels 3000, 2000 and 1500 keep gain 4.
        gain = std::max(gain, model.meTargetDenseDN / std::max(p, 1.0));
    }
    const double proposedExact = static_cast<double>(shortExposure) * gain;
    if (!std::isfinite(proposedExact) || !(proposedExact > 0)) {
        return {fallback, fallback, "fallback"};
    }
    const int upper = std::min({clampExposure(model, dpi, model.meAdaptiveMaxExposure),
                                clampExposure(model, dpi, model.meHardwareMaxExposure),
                                std::max(roundToInt(model.meMaxExposureRatio * shortExposure), 1)});
    const int proposed = roundToInt(proposedExact);
    // Tested first because raising to the minimum would break the upper limit: with upper 9000,
    // minimum 10000 and proposal 5000, 9000 is selected.
    if (upper < model.meAdaptiveMinExposure) {
        return {upper, proposed, "clamped to validated hardware maximum (min>max)"};
    }
    if (upper < proposed) {
        return {upper, proposed, "clamped to validated hardware maximum"};
    }
    if (proposed < model.meAdaptiveMinExposure) {
        return {model.meAdaptiveMinExposure, proposed, "clamped to adaptive minimum"};
    }
    return {proposed, proposed, "adaptive"};
}

}  // namespace lumivex
