/*
 * Counts the gray values of an image region into bins and draws them as a filled curve with the
 * black and white points on top. The counting is a free function; its result reaches the widget
 * through setHistogram, and the levels arrive separately. Both setters only store their value and
 * request a repaint, so they can be called in either order.
 */
#include "ui/histogram_view.h"

#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>

namespace lumivex {

std::vector<uint32_t> grayHistogram(const GrayImage& image, const NormRect& region, int bins) {
    const NormRect r = normalizedRect(region);
    // Rounding outward includes partly covered pixels: at width 100, 0.255 to 0.301 covers columns
    // 25 to 30. The loops read without bounds checks and rely on the region having been clamped to
    // 0…1.
    const int x1 = int(std::floor(r.x1 * image.width));
    const int x2 = int(std::ceil(r.x2 * image.width));
    const int y1 = int(std::floor(r.y1 * image.height));
    const int y2 = int(std::ceil(r.y2 * image.height));
    // The empty result makes paintEvent draw just the background.
    if (bins <= 0 || x2 <= x1 || y2 <= y1) {
        return {};
    }
    std::vector<uint32_t> counts(size_t(bins), 0);
    for (int y = y1; y < y2; ++y) {
        const uint16_t* row = image.pixels.data() + size_t(y) * size_t(image.width);
        for (int x = x1; x < x2; ++x) {
            // Dividing by 65536, not 65535, keeps the largest value inside the array: with 256
            // bins, 65535 falls into bin 255.
            ++counts[size_t(row[x]) * size_t(bins) / 65536];
        }
    }
    return counts;
}

HistogramView::HistogramView(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("histogram"));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFixedHeight(56);
}

void HistogramView::setHistogram(std::vector<uint32_t> counts) {
    counts_ = std::move(counts);
    update();
}

void HistogramView::setLevels(const std::optional<Levels>& levels) {
    levels_ = levels;
    update();
}

void HistogramView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The half-pixel inset centres the one-unit outline on the pixel grid and keeps it within the
    // widget.
    const QRectF area = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    const QColor text = palette().color(QPalette::WindowText);
    painter.setPen(QPen(QColor(text.red(), text.green(), text.blue(), 50), 1));
    painter.setBrush(palette().color(QPalette::Base));
    painter.drawRoundedRect(area, 4, 4);
    // Without counts the levels are not drawn either. The return also guarantees that max_element
    // below has an element to point to.
    if (counts_.empty()) {
        return;
    }

    // Square-root heights keep the sparse ends visible next to a tall peak.
    const uint32_t peak = *std::max_element(counts_.begin(), counts_.end());
    const QRectF plot = area.adjusted(3, 4, -3, -2);
    QPainterPath shape;
    shape.moveTo(plot.bottomLeft());
    const double step = plot.width() / double(counts_.size());
    for (size_t i = 0; i < counts_.size(); ++i) {
        // A bin with a quarter of the peak's count is drawn half as high. When every count is zero
        // the peak is too, and the check avoids dividing by it.
        const double h = peak ? std::sqrt(double(counts_[i]) / peak) * plot.height() : 0;
        // Two points at the same height give each bin a flat top, so the outline rises and falls
        // in steps.
        shape.lineTo(plot.left() + i * step, plot.bottom() - h);
        shape.lineTo(plot.left() + (i + 1) * step, plot.bottom() - h);
    }
    shape.lineTo(plot.bottomRight());
    shape.closeSubpath();
    QColor fill = text;
    fill.setAlphaF(0.45);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawPath(shape);

    if (!levels_) {
        return;
    }
    // The black and white points: what lies beyond them is clipped to the ends of the scale.
    auto xOf = [&](double level) {
        // Levels outside the 16-bit scale are held at the plot's edges, so neither shading nor
        // lines leave it.
        return plot.left() + std::clamp(level / 65535.0, 0.0, 1.0) * plot.width();
    };
    const QColor accent = palette().color(QPalette::Highlight);
    QColor beyond = accent;
    beyond.setAlphaF(0.12);
    painter.fillRect(
        QRectF(plot.left(), plot.top(), xOf(levels_->low) - plot.left(), plot.height()), beyond);
    painter.fillRect(
        QRectF(xOf(levels_->high), plot.top(), plot.right() - xOf(levels_->high), plot.height()),
        beyond);
    painter.setPen(QPen(accent, 1.5));
    for (double level : {levels_->low, levels_->high}) {
        painter.drawLine(QPointF(xOf(level), plot.top()), QPointF(xOf(level), plot.bottom()));
    }
}

}  // namespace lumivex
