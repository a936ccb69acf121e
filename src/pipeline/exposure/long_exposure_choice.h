// The long exposure of a two-pass scan, chosen from what the short pass shows.
//
// The long pass exists to lift the densest parts of the negative well above the sensor's
// noise floor: its exposure is scaled so that the dense end of the short pass (a low
// percentile in the darkest channel) would land near a target level, within the limits
// the lamp and sensor were validated for at the scan's resolution.
#pragma once

#include <string>

#include "base/sample_block.h"

namespace lumivex {

// The scanner's limits and aims for the long exposure at one resolution; the session
// derives them from the scanner model.
struct LongExposureLimits {
    int validatedMin = 0;         // no long exposure below this
    int validatedMax = 0;         // nor above what the hardware was validated for at the resolution
    int adaptiveMin = 0;          // a chosen exposure is at least this
    int adaptiveMax = 0;          // and at most this
    int hardwareMax = 0;          // and this
    double maxRatio = 0;          // and at most this many times the short exposure
    double densePercentile = 0;   // the percentile that stands for the dense end
    double targetDenseLevel = 0;  // where the long pass should put it
    int fallback = 0;             // the exposure when the short pass gives nothing to scale
    bool operator==(const LongExposureLimits&) const = default;
};

struct LongExposureChoice {
    int selected = 0;
    int proposed = 0;
    // "adaptive", "fallback", "clamped to adaptive minimum",
    // "clamped to validated hardware maximum" or
    // "clamped to validated hardware maximum (min>max)".
    std::string reason;
    bool operator==(const LongExposureChoice&) const = default;
};

// Limits a long exposure to [validatedMin, validatedMax] (the upper bound wins).
int clampExposure(const LongExposureLimits& limits, int exposure);

// The long exposure for a short pass taken with `shortExposure`.
LongExposureChoice chooseLongExposure(const SampleBlock& shortBlock,
                                      const LongExposureLimits& limits, int shortExposure);

}  // namespace lumivex
