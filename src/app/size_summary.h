// The inspector's "Size:" row: how large the selection is on the film, how many pixels the
// scan will have at the chosen resolution, and roughly how large its file will be.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/settings.h"
#include "asic/gl128_model.h"
#include "base/norm_rect.h"

namespace lumivex {

// A byte count in decimal units as file sizes are shown to users: "Zero KB", "512 bytes",
// "950 KB", "12.3 MB", "1.25 GB" (kilobytes whole, megabytes with one decimal, gigabytes and
// above with two; trailing zeros dropped).
std::string byteCountText(uint64_t bytes);

// "W × H mm  ·  PW × PH px  ·  ~SIZE" for the selection `crop` of the scanner's frame, in the
// orientation of the written picture (a quarter turn swaps the figures), with pixels from
// the resolution (truncated) and the size of one grey channel: one byte per pixel for JPEG,
// bitDepth ÷ 8 otherwise. "—" when no supported scanner is selected.
std::string sizeSummary(const std::optional<ScannerInfo>& scanner, const NormRect& crop,
                        const ScanSettings& settings);

}  // namespace lumivex
