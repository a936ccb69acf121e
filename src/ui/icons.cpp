// Drawn stand-ins are simple shapes in a neutral grey (green for the check mark, amber for the
// warning): they only have to be recognisable at 16 to 64 pixels, next to a theme's icons.
#include "ui/icons.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace lumivex {

namespace {

// The grey shared by the film strip and the scanner; the other shapes set their own colours.
const QColor kInk(0x5f, 0x63, 0x68);

// Coordinates are fractions of the side `s`, here and in the other shapes, so one drawing serves
// all sizes. At 16 pixels the strip starts at x = 1.92 and is 12.16 wide.
void drawFilm(QPainter& p, double s) {
    QRectF strip(s * 0.12, s * 0.2, s * 0.76, s * 0.6);
    p.setPen(Qt::NoPen);
    p.setBrush(kInk);
    p.drawRoundedRect(strip, s * 0.06, s * 0.06);
    p.setBrush(Qt::white);
    // Sprocket holes along both edges and one frame window in the middle.
    for (int i = 0; i < 4; ++i) {
        // The left edges fall at 0.19, 0.36, 0.53 and 0.70, so the last hole ends at 0.78, inside
        // the strip's right edge at 0.88.
        double x = s * (0.19 + i * 0.17);
        p.drawRect(QRectF(x, s * 0.24, s * 0.08, s * 0.06));
        p.drawRect(QRectF(x, s * 0.70, s * 0.08, s * 0.06));
    }
    p.drawRect(QRectF(s * 0.24, s * 0.36, s * 0.52, s * 0.28));
}

void drawScanner(QPainter& p, double s) {
    p.setPen(Qt::NoPen);
    p.setBrush(kInk);
    p.drawRoundedRect(QRectF(s * 0.1, s * 0.38, s * 0.8, s * 0.36), s * 0.06, s * 0.06);
    p.setBrush(Qt::white);
    p.drawRect(QRectF(s * 0.22, s * 0.5, s * 0.56, s * 0.05));
    p.setBrush(kInk);
    // The lid ends at 0.36 and the body starts at 0.38; the gap keeps them apart as two parts.
    p.drawRect(QRectF(s * 0.3, s * 0.28, s * 0.4, s * 0.08));
}

void drawWarning(QPainter& p, double s) {
    QPainterPath triangle;
    triangle.moveTo(s * 0.5, s * 0.1);
    triangle.lineTo(s * 0.92, s * 0.86);
    triangle.lineTo(s * 0.08, s * 0.86);
    triangle.closeSubpath();
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0xe0, 0x9b, 0x1a));
    p.drawPath(triangle);
    // White goes on last, over the triangle: the bar ends at 0.64 and the dot starts at 0.69.
    p.setBrush(Qt::white);
    p.drawRect(QRectF(s * 0.46, s * 0.36, s * 0.08, s * 0.28));
    p.drawEllipse(QRectF(s * 0.455, s * 0.69, s * 0.09, s * 0.09));
}

void drawSaved(QPainter& p, double s) {
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x2e, 0xa0, 0x43));
    p.drawEllipse(QRectF(s * 0.06, s * 0.06, s * 0.88, s * 0.88));
    QPen tick(Qt::white, s * 0.1, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(tick);
    // `drawPath` fills even an open path as if it were closed, so the disc's brush is cleared to
    // leave only the stroke.
    p.setBrush(Qt::NoBrush);
    QPainterPath path;
    path.moveTo(s * 0.3, s * 0.52);
    path.lineTo(s * 0.45, s * 0.66);
    path.lineTo(s * 0.72, s * 0.36);
    p.drawPath(path);
}

void drawFolder(QPainter& p, double s) {
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x4a, 0x86, 0xc8));
    p.drawRoundedRect(QRectF(s * 0.08, s * 0.22, s * 0.38, s * 0.2), s * 0.04, s * 0.04);
    // The body overlaps the lower part of the tab, which hides the tab's rounded bottom corners.
    p.drawRoundedRect(QRectF(s * 0.08, s * 0.3, s * 0.84, s * 0.52), s * 0.06, s * 0.06);
}

QPixmap drawIcon(UiIcon icon, int size) {
    QPixmap pixmap(size, size);
    // A new pixmap holds undefined pixels, which would show around the shape.
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    const double s = size;
    // There is no default: an icon added to the enum stays fully transparent until it gets a case
    // here.
    switch (icon) {
        case UiIcon::application:
        case UiIcon::film:
        case UiIcon::scannerRow:
            drawFilm(p, s);
            break;
        case UiIcon::noScanner:
            drawScanner(p, s);
            break;
        case UiIcon::warning:
            drawWarning(p, s);
            break;
        case UiIcon::saved:
            drawSaved(p, s);
            break;
        case UiIcon::folder:
            drawFolder(p, s);
            break;
    }
    return pixmap;
}

}  // namespace

QString iconThemeName(UiIcon icon) {
    switch (icon) {
        case UiIcon::application:
            return QStringLiteral("lumivex");
        case UiIcon::film:
        case UiIcon::scannerRow:
            return QStringLiteral("video-x-generic");
        case UiIcon::noScanner:
            return QStringLiteral("scanner");
        case UiIcon::warning:
            return QStringLiteral("dialog-warning");
        case UiIcon::saved:
            return QStringLiteral("emblem-ok-symbolic");
        case UiIcon::folder:
            return QStringLiteral("folder");
    }
    return {};
}

QIcon fallbackIcon(UiIcon icon) {
    QIcon result;
    // Each size is drawn afresh rather than scaled, so edges stay sharp. QIcon does not enlarge a
    // pixmap, so 128 is the largest picture it returns.
    for (int size : {16, 24, 32, 48, 64, 128}) {
        result.addPixmap(drawIcon(icon, size));
    }
    return result;
}

QIcon uiIcon(UiIcon icon) {
    QIcon themed = QIcon::fromTheme(iconThemeName(icon));
    return themed.isNull() ? fallbackIcon(icon) : themed;
}

}  // namespace lumivex
