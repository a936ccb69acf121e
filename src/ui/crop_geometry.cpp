/*
 * Places the picture in the canvas and turns pointer drags into selections, with stateless
 * functions that pass plain values along. The aspect ratio leads to the picture's frame, and that
 * frame converts between display and view coordinates in both directions. A press is classified
 * once against the selection's view rectangle; the resulting mode, with the selection as it was at
 * the press, then determines the rectangle for each later pointer position.
 */
#include "ui/crop_geometry.h"

#include <algorithm>
#include <cmath>

namespace lumivex {

double shownAspect(std::optional<QSizeF> imageSize, double placeholderAspect, int rotation) {
    if (imageSize && imageSize->width() > 0 && imageSize->height() > 0) {
        return imageSize->width() / imageSize->height();
    }
    // Only the placeholder needs turning, because a rendered picture's size already includes the
    // rotation. Negative quarter turns work too: -90 % 180 is -90, not 0.
    const bool quarterTurn = rotation % 180 != 0;
    return quarterTurn ? 1.0 / placeholderAspect : placeholderAspect;
}

QRectF fitImageFrame(QSizeF canvas, double aspect) {
    // The floor of 1 keeps the frame's size positive in a canvas smaller than its two margins;
    // draggedRect divides by that size.
    const double available = std::max(canvas.width() - 2 * kCanvasMargin, 1.0);
    const double availableHeight = std::max(canvas.height() - 2 * kCanvasMargin, 1.0);
    double width = 0;
    double height = 0;
    // The tighter direction decides. A canvas of 848 × 448 leaves 800 × 400; at aspect 1.5 the
    // full width would need a height of 533, so the frame becomes 600 × 400 at (124, 24).
    if (availableHeight < available / aspect) {
        height = availableHeight;
        width = aspect * availableHeight;
    } else {
        width = available;
        height = available / aspect;
    }
    return {(canvas.width() - width) * 0.5, (canvas.height() - height) * 0.5, width, height};
}

QRectF displayRectInView(const NormRect& display, const QRectF& imageFrame) {
    return {imageFrame.left() + display.x1 * imageFrame.width(),
            imageFrame.top() + display.y1 * imageFrame.height(),
            (display.x2 - display.x1) * imageFrame.width(),
            (display.y2 - display.y1) * imageFrame.height()};
}

DragMode hitTest(QPointF p, const QRectF& sel) {
    const double dl = std::abs(p.x() - sel.left());
    const double dr = std::abs(p.x() - sel.right());
    const double dt = std::abs(p.y() - sel.top());
    const double db = std::abs(p.y() - sel.bottom());
    // Both ranges reach past the selection by the tolerance, so a corner can also be grabbed from
    // just outside it.
    const bool inX = sel.left() - kEdgeTolerance < p.x() && p.x() < sel.right() + kEdgeTolerance;
    const bool inY = sel.top() - kEdgeTolerance < p.y() && p.y() < sel.bottom() + kEdgeTolerance;
    const bool top = inX && dt < kEdgeTolerance;
    const bool bottom = inX && db < kEdgeTolerance;

    using Kind = DragMode::Kind;
    // Side edges come first and carry the top and bottom flags along, which makes this the branch
    // for corners. The next one sees only presses away from both sides.
    if (inY && std::min(dl, dr) < kEdgeTolerance) {
        return {Kind::resize, dl < kEdgeTolerance, top, dr < kEdgeTolerance, bottom};
    }
    if (inX && std::min(dt, db) < kEdgeTolerance) {
        return {Kind::resize, false, top, false, bottom};
    }
    // Minimum edges inclusive, maximum edges exclusive.
    const bool inside =
        p.x() >= sel.left() && p.x() < sel.right() && p.y() >= sel.top() && p.y() < sel.bottom();
    return {inside ? Kind::move : Kind::create};
}

std::optional<NormRect> draggedRect(const DragMode& mode, const NormRect& start, QPointF press,
                                    QPointF current, const QRectF& imageFrame) {
    // A press in the margin left of or above the picture counts as its edge; the far sides
    // are limited to 1 below.
    auto toImage = [&](QPointF p) {
        return QPointF(std::max((p.x() - imageFrame.left()) / imageFrame.width(), 0.0),
                       std::max((p.y() - imageFrame.top()) / imageFrame.height(), 0.0));
    };
    const QPointF s = toImage(press);
    const QPointF c = toImage(current);
    const double sx = std::min(s.x(), 1.0);
    const double sy = std::min(s.y(), 1.0);
    const double cx = std::min(c.x(), 1.0);
    const double cy = std::min(c.y(), 1.0);
    // The displacement is taken between clamped points, so pointer travel outside the picture adds
    // nothing.
    const double dx = cx - sx;
    const double dy = cy - sy;

    NormRect next = start;
    switch (mode.kind) {
        case DragMode::Kind::move: {
            // The selection keeps its size and stops at the picture's edges.
            const double mx = std::min(std::max(dx, -start.x1), 1 - start.x2);
            // A selection from 0.2 to 0.5 moves down by at most 0.5 and up by at most 0.2.
            const double my = std::min(std::max(dy, -start.y1), 1 - start.y2);
            next = {start.x1 + mx, start.y1 + my, start.x2 + mx, start.y2 + my};
            break;
        }
        case DragMode::Kind::create:
            next = {sx, sy, cx, cy};
            break;
        case DragMode::Kind::resize:
            // Dragging an edge past the opposite one turns the selection over.
            if (mode.left) {
                // Adding the displacement, instead of setting the edge to the pointer, keeps the
                // edge from jumping when it was pressed a few points away.
                next.x1 += dx;
            }
            if (mode.right) {
                next.x2 += dx;
            }
            if (mode.top) {
                next.y1 += dy;
            }
            if (mode.bottom) {
                next.y2 += dy;
            }
            break;
    }
    // Needed because a new or turned-over selection can have its ends reversed, and a resized edge
    // can pass 0 or 1.
    next = normalizedRect(next);
    // A plain click in create mode has no extent and ends up as none.
    if (next.x2 - next.x1 > kMinimumSelection && next.y2 - next.y1 > kMinimumSelection) {
        return next;
    }
    return std::nullopt;
}

bool isEntireFrame(const NormRect& crop) {
    // Same value as kFullFrameTolerance, which decides when no area is sent; the two must change
    // together.
    constexpr double kTolerance = 0.0005;
    return crop.x1 <= kTolerance && crop.y1 <= kTolerance && crop.x2 >= 1 - kTolerance &&
           crop.y2 >= 1 - kTolerance;
}

}  // namespace lumivex
