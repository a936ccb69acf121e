// PreviewCanvas: the overview picture (or a placeholder before the first one) fitted into the
// middle of the window, with the crop selection drawn over it and changed by the pointer.
//
// The canvas is a view: it is given the rendered preview (already rotated and mirrored), the
// orientation in force and the selection in frame coordinates, and reports each selection the
// user drags with `cropEdited`. The owner stores it and hands it back through `setCrop`.
#pragma once

#include <QImage>
#include <QWidget>
#include <optional>

#include "base/norm_rect.h"
#include "imaging/film_types.h"
#include "ui/crop_geometry.h"

namespace lumivex {

class PreviewCanvas : public QWidget {
    Q_OBJECT

  public:
    // Side of a drawn handle square, in points.
    static constexpr double kHandleSize = 8;

    explicit PreviewCanvas(QWidget* parent = nullptr);

    void setImage(const QImage& image);  // a null image shows the placeholder
    void setPlaceholderAspect(double aspect);
    void setOrientation(const Orientation& orientation);
    void setCrop(const NormRect& crop);
    void setEditable(bool editable);

    const QImage& image() const { return image_; }
    const NormRect& crop() const { return crop_; }
    bool isEditable() const { return editable_; }
    // Where the picture (or the placeholder) is drawn, in the canvas's coordinates.
    QRectF imageFrame() const;
    // The selection as drawn, in the canvas's coordinates.
    QRectF selectionInView() const;
    // Handles are drawn and the selection reacts to the pointer.
    bool showsHandles() const;

    QSize sizeHint() const override { return {640, 480}; }
    QSize minimumSizeHint() const override { return {160, 120}; }

  signals:
    void cropEdited(const lumivex::NormRect& crop);

  protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

  private:
    void paintShadow(QPainter& painter, const QRectF& frame) const;
    void paintPlaceholder(QPainter& painter, const QRectF& frame) const;
    void paintOverlay(QPainter& painter, const QRectF& frame) const;
    void endDrag();

    QImage image_;
    double placeholderAspect_ = 36.0 / 24.0;
    Orientation orientation_;
    NormRect crop_;
    bool editable_ = true;

    // The drag in progress: where it was pressed, and from its first movement on what it does
    // and the selection (in display coordinates) it started from.
    std::optional<QPointF> pressPoint_;
    std::optional<DragMode> dragMode_;
    NormRect dragStartRect_;
};

}  // namespace lumivex
