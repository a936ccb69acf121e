/*
 * Scales the short exposure by the gain that lifts the densest channel's percentile to the target
 * level, then limits it. The percentiles come from an inset window, or from the whole block when
 * there is no inset. The upper cap takes precedence over the adaptive minimum.
 */
#include "pipeline/exposure/long_exposure_choice.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "pipeline/host_corrections.h"

namespace lumivex {
namespace {

// Rounds to nearest with ties to even and keeps the result an Int.
int roundToInt(double x) {
    const double r = std::nearbyint(x);
    // The negated comparison also catches NaN, which returns INT_MAX instead of reaching the cast,
    // undefined for such values.
    if (!(r < static_cast<double>(INT_MAX))) {
        return INT_MAX;
    }
    if (!(r > static_cast<double>(INT_MIN))) {
        return INT_MIN;
    }
    return static_cast<int>(r);
}

}  // namespace

int clampExposure(const LongExposureLimits& limits, int exposure) {
    return std::min(limits.validatedMax, std::max(exposure, limits.validatedMin));
}

LongExposureChoice chooseLongExposure(const SampleBlock& shortBlock,
                                      const LongExposureLimits& limits, int shortExposure) {
    const auto inset = insetWindow(shortBlock.width, shortBlock.height, kInteriorFraction);
    const InteriorWindow window = inset ? *inset : InteriorWindow::whole(shortBlock);
    const auto dense = channelPercentiles(shortBlock, window, limits.densePercentile);

    const int fallback = clampExposure(limits, limits.fallback);
    // The densest channel decides: it needs the largest gain to reach the target.
    double gain = 0;
    for (double p : dense) {
        // With target 8000, percentiles 400, 800 and 1600 give gains 20, 10 and 5, so 20 stays.
        // The floor of 1 avoids dividing by zero.
        gain = std::max(gain, limits.targetDenseLevel / std::max(p, 1.0));
    }
    const double proposedExact = static_cast<double>(shortExposure) * gain;
    // A zero gain or short exposure ends here.
    if (!std::isfinite(proposedExact) || !(proposedExact > 0)) {
        return {fallback, fallback, "fallback"};
    }
    const int upper = std::min({clampExposure(limits, limits.adaptiveMax),
                                clampExposure(limits, limits.hardwareMax),
                                std::max(roundToInt(limits.maxRatio * shortExposure), 1)});
    const int proposed = roundToInt(proposedExact);
    // Tested first: with upper 300, minimum 500 and proposal 200, the later minimum test would
    // return 500, above the cap.
    if (upper < limits.adaptiveMin) {
        return {upper, proposed, "clamped to validated hardware maximum (min>max)"};
    }
    if (upper < proposed) {
        return {upper, proposed, "clamped to validated hardware maximum"};
    }
    if (proposed < limits.adaptiveMin) {
        return {limits.adaptiveMin, proposed, "clamped to adaptive minimum"};
    }
    return {proposed, proposed, "adaptive"};
}

}  // namespace lumivex
