/*
 * Copies the planned geometry field by field into the pipeline's layout, and works out the model's
 * long-exposure limits for one resolution.
 */
#include "session/pipeline_inputs.h"

#include <algorithm>

namespace lumivex {

RawLayout rawLayoutOf(const ScanGeometry& geometry) {
    RawLayout layout;
    layout.pixels = geometry.pixels;
    layout.lines = geometry.lines;
    layout.opticalLineCount = geometry.opticalLineCount;
    layout.lineBytes = geometry.lineBytes;
    layout.shiftR = geometry.shiftR;
    layout.shiftG = geometry.shiftG;
    layout.shiftB = geometry.shiftB;
    layout.staggerY = geometry.staggerY;
    layout.numStaggeredLines = geometry.numStaggeredLines;
    layout.staggerPhase = geometry.staggerPhase;
    layout.hostDownsample = geometry.hostDownsample;
    layout.frameLines = geometry.frameLines;
    return layout;
}

LongExposureLimits longExposureLimits(const Gl128Model& model, int dpi) {
    // The 1 keeps the divisor below positive even if both other values are zero or negative.
    const int effectiveDpi = std::max({dpi, model.minAsicDpi, 1});
    // Native lines the ASIC bins into one output line at this resolution; each may carry
    // 64000.
    const int lines = model.opticalResolution / effectiveDpi;
    // Four binned lines allow 256000 before the cap. A dpi above the optical resolution divides to
    // 0, which counts as one line.
    int upper = std::min(std::max(lines, 1) * 64000, model.meLongClampMax);
    // Integer division brings more than native resolution here: 7200 optical at 4800 dpi also
    // gives 1, so the native cap applies to it too.
    if (lines <= 1) {
        upper = std::min(upper, model.meLongClampMaxNative);
    }
    LongExposureLimits limits;
    limits.validatedMin = model.meLongClampMin;
    limits.validatedMax = upper;
    limits.adaptiveMin = model.meAdaptiveMinExposure;
    limits.adaptiveMax = model.meAdaptiveMaxExposure;
    limits.hardwareMax = model.meHardwareMaxExposure;
    limits.maxRatio = model.meMaxExposureRatio;
    limits.densePercentile = model.meDensePercentile;
    limits.targetDenseLevel = model.meTargetDenseDN;
    limits.fallback = model.exposureLong;
    return limits;
}

}  // namespace lumivex
