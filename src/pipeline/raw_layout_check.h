// The check a raw layout passes before assembly touches its bytes. Assembly computes row and
// column addresses from the layout alone, so a layout that contradicts itself or the buffer
// (a negative shift, a stagger table pointing above the first line, a line length that is not
// the pixel count's, more lines than the buffer holds) would make it read outside the pass.
#pragma once

#include <cstddef>

#include "pipeline/raw_layout.h"

namespace lumivex {

// The largest box the host reduces by: the box sums of 16-bit samples must fit 32 bits.
inline constexpr int kMaxHostDownsample = 256;

// Throws ScannerError::scan naming the first inconsistency of `layout` with itself; returns
// when assembly can run on the whole pass the layout announces without reading outside it.
void checkRawLayout(const RawLayout& layout);

// The same, and throws "Short scan buffer: got N want M" when `bytes` are fewer than the
// layout announces.
void checkRawLayout(const RawLayout& layout, std::size_t bytes);

}  // namespace lumivex
