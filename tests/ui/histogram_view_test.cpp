// The levels histogram counts the pixels under the selection, in equal bins over 16 bits.
#include <QTest>

#include "ui/histogram_view.h"

using namespace lumivex;

namespace {

// A 4 × 2 picture: the left half dark (1000), the right half bright (60000), one mid pixel.
GrayImage twoHalves() {
    GrayImage image{4, 2, {}};
    image.pixels = {1000, 1000, 60000, 60000, 1000, 32768, 60000, 60000};
    return image;
}

}  // namespace

class HistogramViewTest : public QObject {
    Q_OBJECT

  private slots:
    void countsThePixelsUnderTheRegion_data() {
        QTest::addColumn<double>("x1");
        QTest::addColumn<double>("x2");
        QTest::addColumn<QList<uint>>("counts");  // the four bins, darkest first
        QTest::newRow("whole picture") << 0.0 << 1.0 << QList<uint>{3, 0, 1, 4};
        QTest::newRow("left half") << 0.0 << 0.5 << QList<uint>{3, 0, 1, 0};
        QTest::newRow("right half") << 0.5 << 1.0 << QList<uint>{0, 0, 0, 4};
        QTest::newRow("part of a pixel counts it") << 0.3 << 0.6 << QList<uint>{1, 0, 1, 2};
    }

    void countsThePixelsUnderTheRegion() {
        QFETCH(double, x1);
        QFETCH(double, x2);
        QFETCH(QList<uint>, counts);
        const std::vector<uint32_t> bins = grayHistogram(twoHalves(), {x1, 0, x2, 1}, 4);
        QCOMPARE(QList<uint>(bins.begin(), bins.end()), counts);
    }

    void emptyRegionsCountNothing() {
        QVERIFY(grayHistogram(twoHalves(), {0.5, 0, 0.5, 1}, 4).empty());
        QVERIFY(grayHistogram(GrayImage{}, {0, 0, 1, 1}, 4).empty());
    }

    void theTopValueFallsInTheLastBin() {
        GrayImage image{1, 1, {}};
        image.pixels = {65535};
        const std::vector<uint32_t> bins = grayHistogram(image, {0, 0, 1, 1}, 128);
        QCOMPARE(bins.back(), 1u);
    }
};

QTEST_MAIN(HistogramViewTest)
#include "histogram_view_test.moc"
