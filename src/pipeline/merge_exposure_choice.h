// The long exposure of a two-pass scan, chosen from what the short pass shows.
//
// The long pass exists to lift the densest parts of the negative well above the sensor's
// noise floor: its exposure is scaled so that the dense end of the short pass (its 5th
// percentile in the darkest channel) would land near a target level, within the limits
// the lamp and sensor were validated for at the scan's resolution.
#pragma once

#include <string>

#include "asic/gl128_model.h"
#include "base/sample_block.h"

namespace lumivex {

struct LongExposureChoice {
    int selected = 0;
    int proposed = 0;
    // "adaptive", "fallback", "clamped to adaptive minimum",
    // "clamped to validated hardware maximum" or
    // "clamped to validated hardware maximum (min>max)".
    std::string reason;
    bool operator==(const LongExposureChoice&) const = default;
};

// Limits a long exposure to what the hardware was validated for at `dpi`: at least
// meLongClampMin, at most 64000 per native line the ASIC bins at this resolution (capped
// at meLongClampMax), and meLongClampMaxNative at native resolution.
int clampExposure(const Gl128Model& model, int dpi, int exposure);

// The long exposure for a short pass taken with `shortExposure`.
LongExposureChoice chooseLongExposure(const SampleBlock& shortBlock, const Gl128Model& model,
                                      int dpi, int shortExposure);

}  // namespace lumivex
