// The status line in each of its states: what it shows and what can be pressed.
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include "ui/status_capsule.h"

using namespace lumivex;

using MaybeActivity = std::optional<ShownActivity>;
using MaybePath = std::optional<QString>;
// Column types of a data-driven test travel through QVariant, so both optionals must be declared
// as metatypes here, at global scope and ahead of the addColumn and QFETCH calls that use them.
Q_DECLARE_METATYPE(MaybeActivity)
Q_DECLARE_METATYPE(MaybePath)

class StatusCapsuleTest : public QObject {
    Q_OBJECT

  private slots:
    void showsEachState_data() {
        QTest::addColumn<MaybeActivity>("activity");
        QTest::addColumn<MaybePath>("lastSaved");
        QTest::addColumn<bool>("shown");
        QTest::addColumn<QString>("text");
        // A letter left out is checked too: that part must then be hidden. "c" and "x" both want
        // the cancel button showing and differ only in whether it is enabled.
        QTest::addColumn<QString>("parts");  // s spinner, b bar, c cancel, x cancel disabled,
                                             // v saved check, f "Show in Folder"
        const MaybePath none;
        QTest::newRow("idle") << MaybeActivity{} << none << false << QString() << "";
        // An activity without a progress value gets the spinner; one with a value gets the bar and
        // a percentage.
        QTest::newRow("spinner") << MaybeActivity{{"Warming up…", {}}} << none << true
                                 << "Warming up…"
                                 << "sc";
        QTest::newRow("bar") << MaybeActivity{{"Scanning…", 0.42}} << none << true
                             << "Scanning… 42%"
                             << "bc";
        // 0.999 is 99.9 percent; rounding would announce 100% before the work is done.
        QTest::newRow("0.999 is truncated")
            << MaybeActivity{{"Scanning…", 0.999}} << none << true << "Scanning… 99%"
            << "bc";
        QTest::newRow("1.0 is 100")
            << MaybeActivity{{"Scanning…", 1.0}} << none << true << "Scanning… 100%"
            << "bc";
        // Nothing but the message tells the capsule that a cancel is under way, so changing the
        // wording of the cancel texts can leave the button enabled.
        QTest::newRow("cancelling keeps the bar")
            << MaybeActivity{{"Cancelling…", 0.5}} << none << true << "Cancelling… 50%"
            << "bx";
        QTest::newRow("cancelling after calibration")
            << MaybeActivity{{"Cancelling after calibration…", {}}} << none << true
            << "Cancelling after calibration…"
            << "sx";
        // A running activity wins over a saved path left from an earlier scan.
        QTest::newRow("processing with a saved file from before")
            << MaybeActivity{{"Processing…", {}}} << MaybePath{"/tmp/Scan 1.tif"} << true
            << "Processing…"
            << "sc";
        // Only the file name is quoted, extension included, without its folder.
        QTest::newRow("saved") << MaybeActivity{} << MaybePath{"/home/ann/Scans/Roll 12 3.tif"}
                               << true << "Saved “Roll 12 3.tif”"
                               << "vf";
    }

    // Runs once per row with a new capsule, so no row depends on the state before it.
    void showsEachState() {
        QFETCH(MaybeActivity, activity);
        QFETCH(MaybePath, lastSaved);
        QFETCH(bool, shown);
        QFETCH(QString, text);
        QFETCH(QString, parts);
        StatusCapsule capsule;
        capsule.setState(activity, lastSaved);
        QCOMPARE(!capsule.isHidden(), shown);
        // With the whole capsule hidden its parts don't matter, so the idle row's text and parts
        // are never compared.
        if (!shown) {
            return;
        }
        QCOMPARE(capsule.messageLabel()->text(), text);
        QCOMPARE(!capsule.spinner()->isHidden(), parts.contains('s'));
        QCOMPARE(!capsule.progressBar()->isHidden(), parts.contains('b'));
        QCOMPARE(!capsule.cancelButton()->isHidden(), parts.contains('c') || parts.contains('x'));
        // Compared in the saved row as well, where the hidden button must also be disabled.
        QCOMPARE(capsule.cancelButton()->isEnabled(), parts.contains('c'));
        QCOMPARE(!capsule.savedIcon()->isHidden(), parts.contains('v'));
        QCOMPARE(!capsule.showInFolderButton()->isHidden(), parts.contains('f'));
        // The expected value is scaled from the bar's own maximum and truncated like the label, so
        // the bar's range can change without touching this test.
        if (activity && activity->progress) {
            QCOMPARE(capsule.progressBar()->value(),
                     int(*activity->progress * capsule.progressBar()->maximum()));
            QCOMPARE(capsule.progressBar()->width(), StatusCapsule::kProgressBarWidth);
        }
    }

    void longFileNamesAreShortenedInTheMiddle() {
        StatusCapsule capsule;
        // 129 characters before the extension, meant to be far wider than the label allows.
        const QString name = QString(60, 'a') + QStringLiteral(" Roll 12 ") + QString(60, 'z');
        capsule.setState(std::nullopt, QStringLiteral("/scans/") + name + QStringLiteral(".tif"));
        const QString shown = capsule.messageLabel()->text();
        QVERIFY(shown.startsWith(QStringLiteral("Saved “aaa")));
        QVERIFY(shown.endsWith(QStringLiteral("zzz.tif”")));
        QVERIFY(shown.contains(QChar(0x2026)));
        // Measured in the label's own font over the full text, so "Saved" and the quotes count
        // towards the limit too.
        QVERIFY(capsule.messageLabel()->fontMetrics().horizontalAdvance(shown) <=
                StatusCapsule::kSavedTextWidth);
    }

    void buttonsReportTheirClicks() {
        StatusCapsule capsule;
        QSignalSpy cancels(&capsule, &StatusCapsule::cancelClicked);
        QSignalSpy reveals(&capsule, &StatusCapsule::showInFolderClicked);
        capsule.setState(ShownActivity{"Scanning…", 0.2}, std::nullopt);
        QTest::mouseClick(capsule.cancelButton(), Qt::LeftButton);
        // Same progress, new message: the button is now disabled and the second click must not be
        // reported, which keeps the count at 1.
        capsule.setState(ShownActivity{"Cancelling…", 0.2}, std::nullopt);
        QTest::mouseClick(capsule.cancelButton(), Qt::LeftButton);
        QCOMPARE(cancels.count(), 1);
        capsule.setState(std::nullopt, QStringLiteral("/tmp/Scan 1.tif"));
        QTest::mouseClick(capsule.showInFolderButton(), Qt::LeftButton);
        QCOMPARE(reveals.count(), 1);
    }
};

QTEST_MAIN(StatusCapsuleTest)
#include "status_capsule_test.moc"
