// The values the session hands to the image pipeline, derived from the pass it planned and
// the scanner model: the pipeline knows nothing of the driver.
#pragma once

#include "asic/gl128_model.h"
#include "asic/scan_geometry.h"
#include "pipeline/exposure/long_exposure_choice.h"
#include "pipeline/raw_layout.h"

namespace lumivex {

// How the bytes of a pass of `geometry` lie.
RawLayout rawLayoutOf(const ScanGeometry& geometry);

// The long exposure's limits at `dpi`: at least meLongClampMin, at most 64000 per native
// line the ASIC bins at this resolution (capped at meLongClampMax), and
// meLongClampMaxNative at native resolution. Resolutions below the ASIC's lowest count as it.
LongExposureLimits longExposureLimits(const Gl128Model& model, int dpi);

}  // namespace lumivex
