// The selection the user draws on the film frame, turned into the area an image pass is
// asked for. The desktop controller and the command line both scan through this one rule.
#pragma once

#include <optional>

#include "asic/scan_geometry.h"

namespace lumivex {

// A selection that reaches this close to every edge of the frame (in frame fractions) is the
// whole frame: the crop overlay snaps to the edges only within a fraction of a screen pixel,
// and the scanner's own full-frame window is better than a window a hair smaller.
inline constexpr double kFullFrameTolerance = 0.0005;

// The selection (frame coordinates, 0…1, as the user sees the film) clamped and ordered first;
// none for the whole frame, otherwise the area (1 − x2, y1, 1 − x1, y2). The sensor reads the
// frame from its right edge to its left, so the scanner's x runs opposite to the frame's and
// the selection is mirrored in x; y is the carriage travel and keeps its direction.
std::optional<NormArea> scanAreaForSelection(const NormRect& selection);

}  // namespace lumivex
