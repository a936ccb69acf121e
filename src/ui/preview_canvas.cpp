/*
 * Paints the preview with its selection and turns mouse drags into a new selection. crop_ is
 * stored without the rotation and flip of orientation_; it is converted for drawing and dragging,
 * and a dragged rectangle is converted back before it is stored. Painting and hit testing both
 * start from imageFrame(), so the handles are grabbed where they are drawn. A drag runs from press
 * through moves to release, and setEditable(false) can end it earlier.
 */
#include "ui/preview_canvas.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <cmath>

#include "imaging/orientation.h"
#include "ui/icons.h"

namespace lumivex {

namespace {

constexpr char kPlaceholderText[] = "Click Overview to preview the film";
constexpr double kPlaceholderIconSize = 40;
// The pointer must travel this far from the press before a drag begins, in points.
constexpr double kDragThreshold = 1;

QColor withAlpha(QColor color, double alpha) {
    color.setAlphaF(alpha);
    return color;
}

}  // namespace

PreviewCanvas::PreviewCanvas(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("previewCanvas"));
    setMouseTracking(false);
    setAutoFillBackground(false);
}

void PreviewCanvas::setImage(const QImage& image) {
    image_ = image;
    update();
}

void PreviewCanvas::setPlaceholderAspect(double aspect) {
    // The first test also rejects NaN, since any comparison with it is false, so a bad ratio
    // leaves the last usable one in place.
    if (aspect > 0 && aspect != placeholderAspect_) {
        placeholderAspect_ = aspect;
        update();
    }
}

void PreviewCanvas::setOrientation(const Orientation& orientation) {
    if (orientation != orientation_) {
        orientation_ = orientation;
        update();
    }
}

void PreviewCanvas::setCrop(const NormRect& crop) {
    // While dragging, crop_ is updated before cropEdited is emitted, so the same value coming back
    // from the receiver stops here.
    if (crop != crop_) {
        crop_ = crop;
        update();
    }
}

void PreviewCanvas::setEditable(bool editable) {
    if (editable != editable_) {
        editable_ = editable;
        // Dropping the press point means that a button still held down can't resume the drag when
        // editing is allowed again; a new press is needed.
        if (!editable_) {
            endDrag();
        }
        update();
    }
}

QRectF PreviewCanvas::imageFrame() const {
    std::optional<QSizeF> imageSize;
    if (!image_.isNull()) {
        imageSize = QSizeF(image_.size());
    }
    return fitImageFrame(QSizeF(size()),
                         shownAspect(imageSize, placeholderAspect_, orientation_.rotation));
}

QRectF PreviewCanvas::selectionInView() const {
    return displayRectInView(
        rectToDisplay(crop_, orientation_.rotation, orientation_.flipHorizontal), imageFrame());
}

// The single condition for drawing handles and for accepting the mouse, so a selection can be
// dragged exactly when its handles are visible.
bool PreviewCanvas::showsHandles() const {
    return editable_ && !image_.isNull();
}

void PreviewCanvas::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The area behind the picture, a shade darker than the window like a light table.
    painter.fillRect(rect(), palette().color(QPalette::Window).darker(112));

    const QRectF frame = imageFrame();
    // The shadow is painted first and the picture or placeholder covers its inner part, leaving
    // only the rim around the frame.
    paintShadow(painter, frame);
    if (image_.isNull()) {
        paintPlaceholder(painter, frame);
        return;
    }
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(frame, image_);
    paintOverlay(painter, frame);
}

void PreviewCanvas::paintShadow(QPainter& painter, const QRectF& frame) const {
    // A soft shadow of black at 25 % with a radius of 6 points, 2 points down: rings of falling
    // opacity around the frame add up to the blur.
    constexpr double kRadius = 6;
    constexpr double kOpacity = 0.25;
    constexpr int kRings = 6;
    painter.save();
    painter.setPen(Qt::NoPen);
    const QRectF shadow = frame.translated(0, 2);
    for (int ring = kRings; ring >= 1; --ring) {
        const double spread = kRadius * ring / kRings;
        const double falloff = 1.0 - double(ring) / (kRings + 1);
        // Rings go from widest and faintest to narrowest and strongest: ring 6 spreads 6 points
        // with alpha 3, ring 1 spreads 1 point with alpha 20. They overlap, so the darkness builds
        // up towards the frame.
        painter.setBrush(QColor(0, 0, 0, int(255 * kOpacity * falloff / kRings * 2.2)));
        painter.drawRoundedRect(shadow.adjusted(-spread, -spread, spread, spread), spread, spread);
    }
    painter.restore();
}

void PreviewCanvas::paintPlaceholder(QPainter& painter, const QRectF& frame) const {
    painter.fillRect(frame, palette().color(QPalette::Window).lighter(104));
    const QColor secondary = withAlpha(palette().color(QPalette::WindowText), 0.5);

    QFont callout = font();
    callout.setPointSizeF(callout.pointSizeF() * 0.95);
    const QFontMetricsF metrics(callout);
    constexpr double kSpacing = 8;
    // Icon, gap and text are centred as one block. With a text height of 16 the block is 40 + 8 +
    // 16 = 64 high and starts 32 above the centre.
    const double stackHeight = kPlaceholderIconSize + kSpacing + metrics.height();
    const double top = frame.center().y() - stackHeight / 2;

    const QRectF iconRect(frame.center().x() - kPlaceholderIconSize / 2, top, kPlaceholderIconSize,
                          kPlaceholderIconSize);
    const QPixmap icon =
        uiIcon(UiIcon::film).pixmap(QSize(40, 40), devicePixelRatioF(), QIcon::Disabled);
    painter.drawPixmap(iconRect.toRect(), icon);

    painter.setFont(callout);
    painter.setPen(secondary);
    const QRectF textRect(frame.left(), top + kPlaceholderIconSize + kSpacing, frame.width(),
                          metrics.height());
    painter.drawText(
        textRect, Qt::AlignHCenter | Qt::AlignTop,
        metrics.elidedText(QString::fromUtf8(kPlaceholderText), Qt::ElideRight, frame.width() - 8));
}

void PreviewCanvas::paintOverlay(QPainter& painter, const QRectF& frame) const {
    const QRectF selection = selectionInView();

    // Outside the selection the picture is dimmed; the selection itself stays clear.
    QPainterPath dim;
    // With odd-even filling, points inside both rectangles count twice and stay unpainted, which
    // cuts the selection out of the dimming.
    dim.setFillRule(Qt::OddEvenFill);
    dim.addRect(frame);
    dim.addRect(selection);
    painter.fillPath(dim, QColor(0, 0, 0, int(std::lround(255 * 0.45))));

    // The border lies inside the selection so it never covers the picture outside.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, false);
    QPen border(Qt::white, 1);
    border.setDashPattern({5, 3});
    painter.setPen(border);
    painter.setBrush(Qt::NoBrush);
    // A pen 1 wide is centred on its path, so moving the path in by 0.5 keeps the whole line
    // inside: an edge at 10 is drawn from 10 to 11.
    painter.drawRect(selection.adjusted(0.5, 0.5, -0.5, -0.5));
    painter.restore();

    if (!showsHandles()) {
        return;
    }
    painter.setPen(QPen(palette().color(QPalette::Highlight), 1));
    painter.setBrush(Qt::white);
    const double half = kHandleSize / 2;
    const QPointF centres[] = {
        selection.topLeft(),
        {selection.center().x(), selection.top()},
        selection.topRight(),
        {selection.left(), selection.center().y()},
        {selection.right(), selection.center().y()},
        selection.bottomLeft(),
        {selection.center().x(), selection.bottom()},
        selection.bottomRight(),
    };
    for (const QPointF& centre : centres) {
        painter.drawRect(QRectF(centre.x() - half, centre.y() - half, kHandleSize, kHandleSize));
    }
}

// A press only records where it happened. The selection stays as it is until the pointer has moved
// far enough, so a plain click changes nothing.
void PreviewCanvas::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !showsHandles()) {
        event->ignore();
        return;
    }
    pressPoint_ = event->position();
    dragMode_.reset();
    event->accept();
}

void PreviewCanvas::mouseMoveEvent(QMouseEvent* event) {
    if (!pressPoint_ || !showsHandles()) {
        return;
    }
    const QPointF current = event->position();
    const QRectF frame = imageFrame();
    if (!dragMode_) {
        if (QLineF(*pressPoint_, current).length() < kDragThreshold) {
            return;
        }
        // The starting rectangle and the drag mode are fixed once per drag. Later moves are worked
        // out from them and the press point, not from the previous step, so rounding can't add up.
        // The hit test uses the press point because the pointer has already moved away from what
        // was grabbed.
        dragStartRect_ = rectToDisplay(crop_, orientation_.rotation, orientation_.flipHorizontal);
        dragMode_ = hitTest(*pressPoint_, displayRectInView(dragStartRect_, frame));
    }
    const std::optional<NormRect> display =
        draggedRect(*dragMode_, dragStartRect_, *pressPoint_, current, frame);
    // No result means this pointer position gives no usable rectangle; the selection stays and the
    // drag goes on with the next move.
    if (!display) {
        return;
    }
    const NormRect next =
        rectFromDisplay(*display, orientation_.rotation, orientation_.flipHorizontal);
    if (next != crop_) {
        crop_ = next;
        update();
        emit cropEdited(crop_);
    }
}

void PreviewCanvas::mouseReleaseEvent(QMouseEvent* event) {
    // Releasing another button during a drag leaves the drag running.
    if (event->button() == Qt::LeftButton) {
        endDrag();
    }
}

void PreviewCanvas::endDrag() {
    pressPoint_.reset();
    dragMode_.reset();
}

}  // namespace lumivex
