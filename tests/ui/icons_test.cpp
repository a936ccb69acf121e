// Every icon of the window must show something on a machine without an icon theme.
#include <QTest>

#include "ui/icons.h"

using namespace lumivex;

class IconsTest : public QObject {
    Q_OBJECT

  private slots:
    void everyIconHasADrawnStandIn_data() {
        QTest::addColumn<UiIcon>("icon");
        QTest::newRow("application") << UiIcon::application;
        QTest::newRow("film") << UiIcon::film;
        QTest::newRow("scanner row") << UiIcon::scannerRow;
        QTest::newRow("no scanner") << UiIcon::noScanner;
        QTest::newRow("warning") << UiIcon::warning;
        QTest::newRow("saved") << UiIcon::saved;
        QTest::newRow("folder") << UiIcon::folder;
    }

    void everyIconHasADrawnStandIn() {
        QFETCH(UiIcon, icon);
        QVERIFY(!iconThemeName(icon).isEmpty());
        QImage image = fallbackIcon(icon).pixmap(32, 32).toImage();
        QCOMPARE(image.size(), QSize(32, 32));
        int painted = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                // Faintly covered pixels, such as smoothed edges, count in full.
                painted += qAlpha(image.pixel(x, y)) > 0 ? 1 : 0;
            }
        }
        // A recognisable shape, neither an empty square nor a filled one.
        QVERIFY2(painted > 32 * 32 / 8, qPrintable(QString::number(painted)));
        // A filled square gives 1024, so at least one pixel must stay fully transparent.
        QVERIFY2(painted < 32 * 32, qPrintable(QString::number(painted)));
        QVERIFY(!uiIcon(icon).isNull());
    }

    void withoutAThemeTheStandInIsUsed() {
        QIcon::setThemeSearchPaths({});
        QIcon::setThemeName(QStringLiteral("no-such-theme"));
        QIcon::setFallbackThemeName(QStringLiteral("no-such-theme"));
        QVERIFY(!uiIcon(UiIcon::warning).isNull());
        // QIcon has no equality operator, so the available sizes are compared instead.
        QCOMPARE(uiIcon(UiIcon::warning).availableSizes(),
                 fallbackIcon(UiIcon::warning).availableSizes());
    }
};

QTEST_MAIN(IconsTest)
#include "icons_test.moc"
