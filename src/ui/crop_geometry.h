// The geometry of the preview canvas: where the picture sits in the canvas, and how a press
// and drag of the pointer turn into a new selection.
//
// The selection is stored in frame coordinates (the film as it lies in the scanner, 0…1), the
// user sees and drags it on the rotated and mirrored picture (display coordinates, 0…1), and
// the pointer reports view coordinates (points in the canvas). Every drag is worked out in
// display coordinates from the selection at the drag's start and the total displacement since
// the press, so rounding never accumulates and a drag back to the start restores the start.
#pragma once

#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <optional>

#include "base/norm_rect.h"

namespace lumivex {

// Space left free around the picture on every side, in points.
inline constexpr double kCanvasMargin = 24;
// How far from an edge a press still grabs it, in points (independent of the drawn handles).
inline constexpr double kEdgeTolerance = 8;
// A selection must be wider and taller than this share of the picture.
inline constexpr double kMinimumSelection = 0.02;

// What a drag does, chosen by where it was pressed.
struct DragMode {
    enum class Kind { resize, move, create };
    Kind kind = Kind::create;
    // For `resize`: the edges that follow the pointer. A selection narrower than twice the
    // tolerance can have both left and right (or top and bottom) set; both then follow.
    bool left = false;
    bool top = false;
    bool right = false;
    bool bottom = false;

    bool operator==(const DragMode&) const = default;
};

// Width ÷ height of what the canvas shows: the picture's, or without one the film frame's,
// turned with a quarter rotation (the preview is rendered already rotated).
double shownAspect(std::optional<QSizeF> imageSize, double placeholderAspect, int rotation);

// The picture's rectangle in a canvas of `canvas` size: as large as fits inside the margin,
// keeping `aspect`, centred.
QRectF fitImageFrame(QSizeF canvas, double aspect);

// A display rectangle in view coordinates over `imageFrame`.
QRectF displayRectInView(const NormRect& display, const QRectF& imageFrame);

// Corners resize two edges, the bands along the edges one, the inside moves, and a press
// anywhere else draws a new selection.
DragMode hitTest(QPointF press, const QRectF& selection);

// The display rectangle a drag from `press` to `current` (view coordinates) makes of the
// selection `startDisplay`, or none when it would be 2 % of the picture or less in either
// direction (the selection then stays as it was).
std::optional<NormRect> draggedRect(const DragMode& mode, const NormRect& startDisplay,
                                    QPointF press, QPointF current, const QRectF& imageFrame);

// The selection covers the whole frame, within the tolerance under which no area is sent.
bool isEntireFrame(const NormRect& crop);

}  // namespace lumivex
