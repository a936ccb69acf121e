// The preview canvas as the user drives it: presses and drags at canvas coordinates on a
// picture in every orientation, checked against the selection the canvas reports.
#include <QSignalSpy>
#include <QTest>

#include "ui/preview_canvas.h"

using namespace lumivex;

// The data tables store these types in columns and QFETCH reads them back, which needs them known
// to Qt's meta-type system.
Q_DECLARE_METATYPE(lumivex::NormRect)
Q_DECLARE_METATYPE(lumivex::Orientation)
Q_DECLARE_METATYPE(lumivex::DragMode)

namespace {

// A 448 × 348 canvas leaves 400 × 300 inside the 24-point margin: a 4:3 picture fills it
// exactly, at (24, 24), so one point is 1/400 of the width and 1/300 of the height.
constexpr QSize kCanvasSize{448, 348};
const QRectF kLandscapeFrame(24, 24, 400, 300);

// One even grey, so that any difference in brightness in a screenshot comes from what the canvas
// draws over the picture.
QImage pictureOf(QSize size) {
    QImage image(size, QImage::Format_Grayscale8);
    image.fill(128);
    return image;
}

// The tolerance only absorbs floating-point rounding. One point on a picture 400 wide is 0.0025,
// so a drag that is off by a single point still fails.
bool near(const NormRect& a, const NormRect& b) {
    constexpr double kTolerance = 1e-9;
    return std::abs(a.x1 - b.x1) < kTolerance && std::abs(a.y1 - b.y1) < kTolerance &&
           std::abs(a.x2 - b.x2) < kTolerance && std::abs(a.y2 - b.y2) < kTolerance;
}

QString text(const NormRect& r) {
    return QStringLiteral("(%1, %2, %3, %4)").arg(r.x1).arg(r.y1).arg(r.x2).arg(r.y2);
}

// A press, moves along the way in four steps (as a pointer reports them), and a release.
void drag(QWidget& widget, QPointF from, QPointF to) {
    // All positions are rounded to whole points, so expected selections are exact only for whole
    // press and release points.
    QTest::mousePress(&widget, Qt::LeftButton, {}, from.toPoint());
    for (int step = 1; step <= 4; ++step) {
        // From y = 124 to 324 the moves go to 174, 224, 274 and 324. The last move is already at
        // the release point, so the release itself adds no distance.
        QTest::mouseMove(&widget, (from + (to - from) * step / 4.0).toPoint());
    }
    QTest::mouseRelease(&widget, Qt::LeftButton, {}, to.toPoint());
}

}  // namespace

class PreviewCanvasTest : public QObject {
    Q_OBJECT

  private:
    // The canvas of the current test. The reference that canvasWith() returns is valid until the
    // next call or cleanup().
    std::unique_ptr<PreviewCanvas> canvas_;

    // Builds a canvas that is ready for the mouse. The picture size is that of the picture as
    // displayed, already turned: the orientation does not rotate the image, it only maps the
    // selection between film and view.
    PreviewCanvas& canvasWith(QSize canvasSize, QSize pictureSize, Orientation orientation,
                              NormRect crop) {
        canvas_ = std::make_unique<PreviewCanvas>();
        canvas_->setFixedSize(canvasSize);
        canvas_->setImage(pictureOf(pictureSize));
        canvas_->setOrientation(orientation);
        canvas_->setCrop(crop);
        canvas_->show();
        // Waits until the window is on screen, because the drags rely on its final geometry. The
        // void lambda takes the return inside QVERIFY, which this function could not compile.
        [&] { QVERIFY(QTest::qWaitForWindowExposed(canvas_.get())); }();
        return *canvas_;
    }

  private slots:
    void cleanup() { canvas_.reset(); }

    // The selection is drawn where the rotation and the mirror put that part of the film.
    void selectionShownInDisplayCoordinates_data() {
        QTest::addColumn<Orientation>("orientation");
        QTest::addColumn<NormRect>("crop");
        QTest::addColumn<QRectF>("shown");  // fractions of the drawn picture
        QTest::newRow("upright") << Orientation{0, false} << NormRect{0.1, 0.2, 0.5, 0.6}
                                 << QRectF(0.1, 0.2, 0.4, 0.4);
        // A quarter turn swaps the axes: the film's x range 0 to 0.5 becomes the view's y range,
        // and the full height becomes the full width.
        QTest::newRow("left half turned 90 is the top half")
            << Orientation{90, false} << NormRect{0, 0, 0.5, 1} << QRectF(0, 0, 1, 0.5);
        // Mirroring turns x into 1 - x, so 0 to 0.3 is shown from 0.7 to 1.
        QTest::newRow("mirrored: left 30 % shows on the right")
            << Orientation{0, true} << NormRect{0, 0, 0.3, 1} << QRectF(0.7, 0, 0.3, 1);
        // Both axes are reversed: x from 0 to 0.25 is shown from 0.75, and y from 0 to 0.5 from
        // 0.5.
        QTest::newRow("turned 180")
            << Orientation{180, false} << NormRect{0, 0, 0.25, 0.5} << QRectF(0.75, 0.5, 0.25, 0.5);
    }

    void selectionShownInDisplayCoordinates() {
        QFETCH(Orientation, orientation);
        QFETCH(NormRect, crop);
        QFETCH(QRectF, shown);
        // A quarter turn swaps the sides of the displayed picture, so the test has to supply it
        // upright.
        const QSize picture = orientation.rotation % 180 ? QSize(300, 400) : QSize(400, 300);
        // The square canvas leaves 400 × 400 inside the margin, so both picture shapes fit and
        // leave room along one axis.
        PreviewCanvas& canvas = canvasWith({448, 448}, picture, orientation, crop);
        const QRectF frame = canvas.imageFrame();
        const QRectF expected(frame.left() + shown.left() * frame.width(),
                              frame.top() + shown.top() * frame.height(),
                              shown.width() * frame.width(), shown.height() * frame.height());
        const QRectF actual = canvas.selectionInView();
        QVERIFY2(std::abs(actual.left() - expected.left()) < 1e-9 &&
                     std::abs(actual.top() - expected.top()) < 1e-9 &&
                     std::abs(actual.width() - expected.width()) < 1e-9 &&
                     std::abs(actual.height() - expected.height()) < 1e-9,
                 qPrintable(QStringLiteral("shown at (%1, %2, %3 × %4)")
                                .arg(actual.left())
                                .arg(actual.top())
                                .arg(actual.width())
                                .arg(actual.height())));
    }

    // Each drag starts from the selection at the press and follows the total displacement.
    void dragsChangeTheSelection_data() {
        QTest::addColumn<Orientation>("orientation");
        QTest::addColumn<NormRect>("crop");
        QTest::addColumn<QPointF>("press");  // canvas points
        QTest::addColumn<QPointF>("release");
        QTest::addColumn<NormRect>("expected");

        // Picture 4:3 at (24, 24), 400 × 300 points; turned, 3:4 at (24, 24), 300 × 400.
        QTest::newRow("turned 90: top half dragged to the bottom half stores the right half")
            << Orientation{90, false} << NormRect{0, 0, 0.5, 1} << QPointF(174, 124)
            << QPointF(174, 324) << NormRect{0.5, 0, 1, 1};
        // The left edge is at 24 + 0.25 × 400 = 124. The drag moves it by -40 / 400 = -0.1 to
        // 0.15; it does not jump to the pointer, and the 30 points downwards are ignored.
        QTest::newRow("5 points left of the left edge resizes it")
            << Orientation{} << NormRect{0.25, 0.2, 0.75, 0.8} << QPointF(124 - 5, 174)
            << QPointF(124 - 5 - 40, 174 + 30) << NormRect{0.15, 0.2, 0.75, 0.8};
        // The top edge is at 24 + 0.2 × 300 = 84, so the press is near two edges and both move by
        // -0.1.
        QTest::newRow("5 points left of and above the top-left corner resizes both")
            << Orientation{} << NormRect{0.25, 0.2, 0.75, 0.8} << QPointF(124 - 5, 84 - 5)
            << QPointF(124 - 5 - 40, 84 - 5 - 30) << NormRect{0.15, 0.1, 0.75, 0.8};
        // The bottom edge is at 24 + 0.8 × 300 = 264. It moves by 15 / 300 = 0.05, and the 50
        // points sideways have no effect.
        QTest::newRow("bottom edge band resizes only the bottom")
            << Orientation{} << NormRect{0.25, 0.2, 0.75, 0.8} << QPointF(224, 264 + 3)
            << QPointF(224 + 50, 264 + 3 + 15) << NormRect{0.25, 0.2, 0.75, 0.85};
        // The right edge moves by -200 / 400 from 0.5 to 0, past the left one at 0.25. The two are
        // put back in order, which gives 0 to 0.25.
        QTest::newRow("right edge dragged past the left turns the selection over")
            << Orientation{} << NormRect{0.25, 0.2, 0.5, 0.8} << QPointF(224, 174)
            << QPointF(24, 174) << NormRect{0, 0.2, 0.25, 0.8};
        // The move asks for -120 / 400 = -0.3, which would put the left side at -0.2. It stops at
        // 0 and keeps its width of 0.4.
        QTest::newRow("move stops at the picture's left edge")
            << Orientation{} << NormRect{0.1, 0.1, 0.5, 0.5} << QPointF(144, 114)
            << QPointF(144 - 120, 114) << NormRect{0, 0.1, 0.4, 0.5};
        // Both directions ask for more than there is room for, so the selection ends against the
        // far corner, from 1 - 0.4 = 0.6 to 1.
        QTest::newRow("move beyond the picture keeps the size")
            << Orientation{} << NormRect{0.1, 0.1, 0.5, 0.5} << QPointF(144, 114)
            << QPointF(600, 500) << NormRect{0.6, 0.6, 1, 1};
        // The press is at (40 / 400, 30 / 300) = (0.1, 0.1) and the release at (120 / 400, 120 /
        // 300) = (0.3, 0.4).
        QTest::newRow("press 20 points away from the selection draws a new one")
            << Orientation{} << NormRect{0.5, 0.5, 0.75, 0.8} << QPointF(24 + 40, 24 + 30)
            << QPointF(24 + 120, 24 + 120) << NormRect{0.1, 0.1, 0.3, 0.4};
        // The press is 14 points left of the picture and is clamped to its edge instead of being
        // ignored.
        QTest::newRow("new selection from the left margin starts at X = 0")
            << Orientation{} << NormRect{0.5, 0.5, 0.75, 0.8} << QPointF(10, 24 + 30)
            << QPointF(24 + 100, 24 + 90) << NormRect{0, 0.1, 0.25, 0.3};
        // The release is at (416 / 400, 316 / 300), beyond 1 both ways, and is clamped to the
        // corner.
        QTest::newRow("new selection past the bottom-right ends at the corner")
            << Orientation{} << NormRect{0.1, 0.1, 0.3, 0.3} << QPointF(224, 174)
            << QPointF(440, 340) << NormRect{0.5, 0.5, 1, 1};
        // The film's 0.3 to 0.6 is shown from 0.4 to 0.7, so the press at 0.5 is inside. Moving
        // the view by +0.1 moves the film selection by -0.1.
        QTest::newRow("mirrored: a drag to the right moves the film selection left")
            << Orientation{0, true} << NormRect{0.3, 0, 0.6, 1} << QPointF(224, 174)
            << QPointF(224 + 40, 174) << NormRect{0.2, 0, 0.5, 1};
        QTest::newRow("turned 270 and mirrored: new selection maps back to the film")
            << Orientation{270, true}
            << NormRect{0.4, 0.4, 0.6, 0.6}
            // The drag spans display (0, 0)–(0.5, 0.5): the film's bottom-right quarter.
            << QPointF(24, 24) << QPointF(24 + 150, 24 + 200) << NormRect{0.5, 0.5, 1, 1};
    }

    void dragsChangeTheSelection() {
        QFETCH(Orientation, orientation);
        QFETCH(NormRect, crop);
        QFETCH(QPointF, press);
        QFETCH(QPointF, release);
        QFETCH(NormRect, expected);
        const QSize picture = orientation.rotation % 180 ? QSize(300, 400) : QSize(400, 300);
        // The canvas is turned along with the picture, so the picture still fills the space inside
        // the margin and the points in the table stay whole fractions.
        const QSize canvasSize =
            orientation.rotation % 180 ? kCanvasSize.transposed() : kCanvasSize;
        PreviewCanvas& canvas = canvasWith(canvasSize, picture, orientation, crop);
        // Starts as the old selection, so a drag that changes the canvas without reporting it
        // fails the second check.
        NormRect reported = crop;
        connect(&canvas, &PreviewCanvas::cropEdited, this,
                [&](const NormRect& edited) { reported = edited; });
        drag(canvas, press, release);
        QVERIFY2(near(canvas.crop(), expected), qPrintable(text(canvas.crop())));
        QVERIFY2(near(reported, expected), qPrintable(text(reported)));
    }

    // A selection of 2 % or less in either direction is never stored; the last accepted one
    // stays, here the one from before the press.
    void tooSmallSelectionsLeaveTheOldOne_data() {
        QTest::addColumn<QPointF>("release");
        QTest::newRow("a point") << QPointF(64 + 1, 54 + 1);
        // 8 / 400 is exactly 0.02, and the limit itself still counts as too small although the
        // height is ample.
        QTest::newRow("2 % wide exactly") << QPointF(64 + 8, 54 + 100);
        // The same limit for the height: 6 / 300 = 0.02.
        QTest::newRow("2 % high exactly") << QPointF(64 + 100, 54 + 6);
    }

    void tooSmallSelectionsLeaveTheOldOne() {
        QFETCH(QPointF, release);
        const NormRect crop{0.5, 0.5, 0.75, 0.8};
        PreviewCanvas& canvas = canvasWith(kCanvasSize, {400, 300}, {}, crop);
        int edits = 0;
        connect(&canvas, &PreviewCanvas::cropEdited, this, [&] { ++edits; });
        drag(canvas, {64, 54}, release);
        // The moves on the way only grow towards the release point, so none of them passes through
        // an accepted size and no edit may be reported.
        QCOMPARE(edits, 0);
        QVERIFY(near(canvas.crop(), crop));
    }

    // Every update is computed from the drag's start: going back to the press point restores
    // the selection exactly.
    void dragBackToThePressRestoresTheStart() {
        const NormRect crop{0.2, 0.3, 0.6, 0.7};
        PreviewCanvas& canvas = canvasWith(kCanvasSize, {400, 300}, {90, true}, crop);
        const QPoint press = canvas.selectionInView().center().toPoint();
        QTest::mousePress(&canvas, Qt::LeftButton, {}, press);
        // These points push the selection against the picture's edges. If each move were added to
        // the last clamped position, the part cut off would be lost and the way back would end
        // elsewhere.
        for (QPoint p : {QPoint(400, 300), QPoint(30, 40), QPoint(251, 77)}) {
            QTest::mouseMove(&canvas, p);
        }
        QTest::mouseMove(&canvas, press);
        QTest::mouseRelease(&canvas, Qt::LeftButton, {}, press);
        QVERIFY2(near(canvas.crop(), crop), qPrintable(text(canvas.crop())));
    }

    void whileAJobRunsTheSelectionHasNoHandlesAndStays() {
        const NormRect crop{0.2, 0.2, 0.6, 0.6};
        PreviewCanvas& canvas = canvasWith(kCanvasSize, {400, 300}, {}, crop);
        canvas.setEditable(false);
        int edits = 0;
        connect(&canvas, &PreviewCanvas::cropEdited, this, [&] { ++edits; });
        // The first drag would move the selection and the second would draw a new one, so both
        // ways of editing are tried.
        drag(canvas, canvas.selectionInView().center(), {400, 300});
        drag(canvas, {30, 30}, {300, 250});
        QVERIFY(!canvas.showsHandles());
        QCOMPARE(edits, 0);
        QVERIFY(near(canvas.crop(), crop));

        // Drawn: dimmed outside, clear inside, but no handle at the top-left corner.
        QImage shot = canvas.grab().toImage();
        // The selection's corner is at (104, 84), so the spot at (101, 81) lies just outside it,
        // where a handle would cover the dimmed picture. (30, 200) is inside the picture but left
        // of the selection.
        const QRectF sel = canvas.selectionInView();
        const QColor handleSpot = shot.pixelColor(sel.topLeft().toPoint() - QPoint(3, 3));
        const QColor inside = shot.pixelColor(sel.center().toPoint());
        const QColor outside = shot.pixelColor(QPoint(30, 200));
        QVERIFY(outside.value() < inside.value());
        // The same colour as the dimmed area means that nothing is drawn on top there.
        QCOMPARE(handleSpot, outside);

        canvas.setEditable(true);
        shot = canvas.grab().toImage();
        // With editing back on, the same spot must be the white of the handle, which also proves
        // that the spot was well chosen.
        QCOMPARE(shot.pixelColor(sel.topLeft().toPoint() - QPoint(3, 3)), QColor(Qt::white));
    }

    // Before the first overview the placeholder has the film frame's shape, turned by a
    // quarter rotation, and a drag on it changes nothing.
    void placeholderTakesTheFrameShape_data() {
        QTest::addColumn<int>("rotation");
        QTest::addColumn<double>("aspect");
        QTest::newRow("0") << 0 << 1.5;
        // A quarter turn swaps width and height, so the ratio becomes its inverse.
        QTest::newRow("90") << 90 << 1 / 1.5;
        QTest::newRow("180") << 180 << 1.5;
        QTest::newRow("270") << 270 << 1 / 1.5;
    }

    void placeholderTakesTheFrameShape() {
        QFETCH(int, rotation);
        QFETCH(double, aspect);
        PreviewCanvas canvas;
        // Leaves 600 × 500 inside the margin. At 1.5 the width decides, giving 600 × 400; turned,
        // the height decides, giving about 333 × 500.
        canvas.setFixedSize(648, 548);
        canvas.setPlaceholderAspect(1.5);
        canvas.setOrientation({rotation, false});
        canvas.show();
        QVERIFY(QTest::qWaitForWindowExposed(&canvas));
        const QRectF frame = canvas.imageFrame();
        QCOMPARE(frame.width() / frame.height(), aspect);
        QCOMPARE(frame.center(), QPointF(324, 274));
        // Fitted inside the margin: one side touches it.
        QVERIFY(qFuzzyCompare(frame.width(), 600.0) || qFuzzyCompare(frame.height(), 500.0));

        QVERIFY(!canvas.showsHandles());
        int edits = 0;
        connect(&canvas, &PreviewCanvas::cropEdited, this, [&] { ++edits; });
        // The drag starts and ends over the placeholder and is long enough for a selection, so
        // only the missing picture can be the reason that nothing is reported.
        drag(canvas, {100, 100}, {400, 400});
        QCOMPARE(edits, 0);
    }

    // The hit test on its own, where a drag cannot show the difference.
    void hitTestBands_data() {
        QTest::addColumn<QRectF>("selection");
        QTest::addColumn<QPointF>("press");
        QTest::addColumn<DragMode>("mode");
        using K = DragMode::Kind;
        // Reaches from 100 to 300 across and from 100 to 200 down.
        const QRectF sel(100, 100, 200, 100);
        QTest::newRow("inside") << sel << QPointF(200, 150) << DragMode{K::move};
        // Eight points in from both edges already moves the selection, so the band inside an edge
        // ends there.
        QTest::newRow("top-left edge is inside") << sel << QPointF(108, 108) << DragMode{K::move};
        QTest::newRow("far right edge is outside")
            << QRectF(100, 100, 200, 100) << QPointF(400, 150) << DragMode{K::create};
        // The edge is at 100, so the press is 7.9 away and just within the band of 8. The four
        // flags stand for left, top, right and bottom.
        QTest::newRow("7.9 above the top edge")
            << sel << QPointF(200, 92.1) << DragMode{K::resize, false, true, false, false};
        // At exactly 8 points the press no longer belongs to the edge.
        QTest::newRow("8 above the top edge draws") << sel << QPointF(200, 92) << DragMode{};
        QTest::newRow("bottom-right corner")
            << sel << QPointF(305, 205) << DragMode{K::resize, false, false, true, true};
        // The press is 5 points from both the left side at 100 and the right side at 110, so both
        // flags are set.
        QTest::newRow("narrow selection: both sides follow")
            << QRectF(100, 100, 10, 100) << QPointF(105, 150)
            << DragMode{K::resize, true, false, true, false};
    }

    void hitTestBands() {
        QFETCH(QRectF, selection);
        QFETCH(QPointF, press);
        QFETCH(DragMode, mode);
        QCOMPARE(hitTest(press, selection), mode);
    }
};

QTEST_MAIN(PreviewCanvasTest)
#include "preview_canvas_test.moc"
