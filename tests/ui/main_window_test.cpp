// The window over the real controller on virtual scanners: what it shows as scanners come and
// go, its buttons, keys and menu, the status line through a scan, the failure alert, and
// quitting while the scanner works.
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <fstream>
#include <map>
#include <memory>
#include <numeric>
#include <sstream>

#include "app/settings.h"
#include "base/scanner_log.h"
#include "ui/histogram_view.h"
#include "ui/inspector_view.h"
#include "ui/main_window.h"
#include "ui/placeholder_view.h"
#include "ui/preview_canvas.h"
#include "ui/scan_controller.h"
#include "ui/status_capsule.h"
#include "virtual/virtual_device_watch.h"
#include "virtual/virtual_scanner.h"
#include "virtual/virtual_scanner_source.h"

using namespace lumivex;

namespace {

// Two minutes, an upper bound only: qWaitFor returns as soon as its condition holds, so a passing
// test never waits this long.
constexpr int kJobTimeoutMs = 120'000;

// With no activity this returns an empty string, so comparing it with a stage name is simply false
// when idle. The comparisons are exact, down to the single “…” character.
QString message(const ScanController& controller) {
    const auto& activity = controller.activity();
    return activity ? QString::fromStdString(activity->message) : QString();
}

// Matches the whole label exactly and gives nullptr when nothing matches. Callers click the result
// directly, so the text they pass has to follow any change to the dialog's labels.
QPushButton* buttonNamed(QMessageBox* box, const QString& text) {
    for (QAbstractButton* button : box->buttons()) {
        if (button->text() == text) {
            return qobject_cast<QPushButton*>(button);
        }
    }
    return nullptr;
}

// The window with its controller, following a virtual device watch: scanners are attached
// and detached as on the bus, each with a quiet twin that its jobs open.
struct Rig {
    // Shared with the controller, which listens to it, while the tests keep their end to attach
    // and detach scanners at any moment.
    std::shared_ptr<VirtualDeviceWatch> watch = std::make_shared<VirtualDeviceWatch>();
    // Kept by scanner ID so that a test can look at a scanner's own state after its job, as the
    // quit test does with the lamp and the interface.
    std::map<uint64_t, std::shared_ptr<VirtualScannerSource>> twins;
    // The member order matters. Members are destroyed in reverse, so the window goes before the
    // controller it refers to, and the controller before the twins and the watch.
    std::unique_ptr<ScanController> controller;
    std::unique_ptr<MainWindow> window;

    Rig() {
        // The opener starts without virtual scanners; attach() registers each twin as it is made.
        controller = std::make_unique<ScanController>(
            std::vector<std::shared_ptr<DeviceWatch>>{watch}, ScannerOpener());
        window = std::make_unique<MainWindow>(*controller);
        // Shown at once because the tests ask about visibility and send keys and clicks to the
        // real widgets.
        window->show();
    }
    ~Rig() {
        // A job still running when a test fails must not outlive its twins.
        if (controller->jobRunning()) {
            // The members are destroyed only after this body, so the wait here still has a live
            // controller and twins. qWaitFor keeps processing events while it polls. Its result is
            // dropped, since a destructor has no way to end the test.
            controller->cancel();
            (void)QTest::qWaitFor([this] { return !controller->jobRunning(); }, kJobTimeoutMs);
        }
    }

    // Puts a scanner on the watch and registers a twin for it under the same ID, then returns
    // without waiting for the window or the controller to notice. A null fault leaves the twin
    // working normally; otherwise the named fault is applied to its options before it is built.
    uint64_t attach(uint16_t productID = kOpticFilm8100V2ProductID, const char* fault = nullptr) {
        VirtualScannerOptions options;
        options.noise = false;
        options.fixedPatternNoise = false;
        options.recordTransfers = false;
        if (fault) {
            applyVirtualFault(options.faults, fault);
        }
        auto twin = std::make_shared<VirtualScannerSource>(options);
        // The watch hands out the ID, so the twin can be filed under it only after this call.
        const uint64_t id = watch->attach(productID, "", "");
        twins[id] = twin;
        controller->opener().addVirtual(id, twin);
        return id;
    }
    // Attaches an OpticFilm 8100 and waits until the window shows it.
    uint64_t attachAndSelect() {
        const uint64_t id = attach();
        // On failure QVERIFY executes a plain return, which does not compile in a function that
        // returns a value. The void lambda takes that return instead, so a failed wait is recorded
        // but the ID is still returned to the test.
        [&] { QVERIFY(QTest::qWaitFor([&] { return controller->selectedScannerID() == id; })); }();
        return id;
    }
    // Both parts are needed: during "Processing…" the job has already ended while the activity is
    // still set. Waiting on jobRunning() alone would end before the file is written.
    bool idle() const { return !controller->activity() && !controller->jobRunning(); }
    ScanController& c() { return *controller; }
    MainWindow& w() { return *window; }
};

// A full frame at 2400 dpi: a pass long enough that the main thread sees its stages while the
// job is still in them (the virtual scanner runs as fast as the computer allows).
void useLongScans(ScanController& controller) {
    // Changes a copy of the current settings and hands it back whole, so the folder, format and
    // depth from init() are kept. Against the 300 dpi set there, 2400 dpi is 8 times as fine each
    // way, or 64 times the pixels.
    ScanSettings s = controller.settings();
    s.resolution = 2400;
    controller.setSettings(s);
}

}  // namespace

// Qt Test runs the private slots as tests and calls init() before each one, and again before each
// row of a test that has a _data slot. Each test builds its own Rig, so no window or controller is
// carried over.
class MainWindowTest : public QObject {
    Q_OBJECT

  private:
    // Removes its folder when replaced or destroyed, so it has to stay alive as long as a test may
    // still write or look for scans there.
    std::unique_ptr<QTemporaryDir> scans_;

  private slots:
    // Each test starts from fresh settings and an empty output folder.
    void init() {
        scans_ = std::make_unique<QTemporaryDir>();
        ScanSettings s = defaultScanSettings();
        s.folderPath = scans_->path().toStdString();
        s.format = OutputFormat::png;
        s.bitDepth = 8;
        s.resolution = 300;
        // Saved before the test builds its Rig, so that the controller created there starts from
        // these values. Building the Rig first would leave it with whatever was stored before.
        saveSettings(s);
    }

    void windowSizes() {
        Rig rig;
        // The plain program name appears only while no scanner is selected; a selected one puts
        // its model or list name here.
        QCOMPARE(rig.w().windowTitle(), QStringLiteral("Lumivex"));
        QCOMPARE(rig.w().size(), MainWindow::kDefaultSize);
        QCOMPARE(rig.w().minimumSize(), MainWindow::kMinimumSize);
    }

    void noScannerThenAttachingOneSelectsIt() {
        Rig rig;
        QListWidget* list = rig.w().scannerList();
        // The empty list still has one row, the notice, so the count is 1 both before and after
        // the scanner arrives. Only the text and the flags tell the two states apart.
        QCOMPARE(list->count(), 1);
        QCOMPARE(list->item(0)->text(), QStringLiteral("No scanners connected"));
        // If the notice could be selected, a click on it would look like choosing a scanner.
        QVERIFY(!(list->item(0)->flags() & Qt::ItemIsSelectable));
        QVERIFY(rig.w().shownPlaceholder());
        QCOMPARE(rig.w().shownPlaceholder()->title(), QStringLiteral("No Scanner"));
        QVERIFY(!rig.w().overviewAction()->isEnabled());

        rig.attachAndSelect();
        QCOMPARE(list->count(), 1);
        QCOMPARE(list->item(0)->text(), QStringLiteral("OpticFilm 8100"));
        QVERIFY(list->item(0)->isSelected());
        QVERIFY(!rig.w().shownPlaceholder());
        QCOMPARE(rig.w().windowTitle(), QString::fromStdString(rig.c().scannerInfo()->model));
        QVERIFY(rig.w().overviewButton()->isEnabled());
        QVERIFY(rig.w().scanAction()->isEnabled());
        // Before the first overview the canvas shows the film frame's shape: 36 × 24 mm.
        const QRectF frame = rig.w().canvas()->imageFrame();
        QVERIFY(frame.width() > frame.height());
    }

    void choosingARowSelectsThatScanner() {
        Rig rig;
        const uint64_t first = rig.attachAndSelect();
        // This one has a product ID the program does not drive, which does not keep it out of the
        // list or from being selected.
        const uint64_t second = rig.attach(0x1825);
        QVERIFY(QTest::qWaitFor([&] { return rig.w().scannerList()->count() == 2; }));
        QCOMPARE(rig.c().selectedScannerID(), first);  // an arrival keeps the selection
        // Rows of the same model are told apart by serial number and port.
        const uint64_t third = rig.watch->attachScanner("SN 0042");
        // The third scanner was put straight on the watch and has no twin, which is enough here
        // because no job is started on it.
        QVERIFY(QTest::qWaitFor([&] { return rig.w().scannerList()->count() == 3; }));
        QCOMPARE(rig.w().scannerList()->item(2)->text(), rig.w().scannerList()->item(0)->text());
        // A scanner attached with an empty serial number shows only its port; the serial number
        // and the separator are added when there is one.
        QCOMPARE(rig.w().scannerList()->item(0)->toolTip(), QStringLiteral("virtual"));
        QCOMPARE(rig.w().scannerList()->item(2)->toolTip(),
                 QStringLiteral("Serial number SN 0042 · virtual"));
        rig.watch->detach(third);
        QVERIFY(QTest::qWaitFor([&] { return rig.w().scannerList()->count() == 2; }));
        // Selecting the row in the widget is the same path a click takes. The next check does not
        // wait, so the controller has to follow within this call.
        rig.w().scannerList()->item(1)->setSelected(true);
        QCOMPARE(rig.c().selectedScannerID(), second);
        // Removing the selected scanner must not leave the selection on a missing ID: it falls
        // back to the one that remains.
        rig.watch->detach(second);
        QVERIFY(QTest::qWaitFor([&] { return rig.c().selectedScannerID() == first; }));
        QVERIFY(rig.w().scannerList()->item(0)->isSelected());
    }

    void unsupportedScannerExplainsItself() {
        Rig rig;
        rig.attach(0x1825);
        // attachAndSelect() always attaches the supported model, so this test waits by itself, for
        // any selection at all.
        QVERIFY(QTest::qWaitFor([&] { return rig.c().selectedScannerID().has_value(); }));
        const PlaceholderView* shown = rig.w().shownPlaceholder();
        // The checks below dereference the pointer, so a missing placeholder has to end the test
        // here.
        QVERIFY(shown);
        QCOMPARE(shown->title(), QStringLiteral("Scanner Not Supported"));
        QCOMPARE(shown->description(),
                 QStringLiteral("This Plustek scanner (USB ID 07b3:1825) is not supported. "
                                "Lumivex drives the OpticFilm 8100 (V2, 07b3:1824)."));
        // Without a model description the title is the name the list shows.
        QCOMPARE(rig.w().windowTitle(), rig.w().scannerList()->item(0)->text());
        // The line before would also hold if both texts were wrong in the same way, so the name
        // itself is checked too.
        QCOMPARE(rig.w().windowTitle(), QStringLiteral("OpticFilm 8200i SE"));
        // The button stays in view but disabled; hiding it would be a different behaviour and
        // fails here.
        QVERIFY(rig.w().scanButton()->isVisible());
        QVERIFY(!rig.w().scanButton()->isEnabled());
        QVERIFY(!rig.w().overviewButton()->isEnabled());
        QVERIFY(!rig.w().overviewAction()->isEnabled());
        QVERIFY(!rig.w().scanAction()->isEnabled());
    }

    void scanMenuItemsAndShortcuts() {
        Rig rig;
        // The menu is reached through the parent of one of its actions, so the actions have to be
        // children of the menu. With another parent this would list the wrong actions, or the cast
        // would give null.
        const QList<QAction*> items =
            qobject_cast<QWidget*>(rig.w().overviewAction()->parent())->actions();
        QStringList texts;
        for (const QAction* item : items) {
            // Separators become "-", so one comparison covers the order, the grouping and the
            // texts.
            texts << (item->isSeparator() ? QStringLiteral("-") : item->text());
        }
        QCOMPARE(texts, (QStringList{"Overview", "Scan", "-", "Cancel", "-", "Show Scanner Log",
                                     "-", "Quit"}));
        QCOMPARE(rig.w().overviewAction()->shortcut(),
                 QKeySequence(QStringLiteral("Ctrl+Shift+O")));
        QCOMPARE(rig.w().scanAction()->shortcut(), QKeySequence(QStringLiteral("Ctrl+Shift+S")));
        QCOMPARE(rig.w().cancelAction()->shortcut(), QKeySequence(QStringLiteral("Ctrl+.")));
        // With nothing running there is nothing to cancel, while the log can be opened even
        // without a scanner.
        QVERIFY(!rig.w().cancelAction()->isEnabled());
        QVERIFY(rig.w().showLogAction()->isEnabled());
    }

    // A selection drawn on the turned preview reaches the controller in frame coordinates, and
    // "Select Entire Frame" brings the whole frame back to the canvas.
    void selectionRoundTrip() {
        Rig rig;
        rig.attachAndSelect();
        ScanSettings turned = rig.c().settings();
        turned.orientation.rotation = 90;
        rig.c().setSettings(turned);
        rig.w().overviewButton()->click();
        // Idle alone could also describe the time before a job, so the preview has to be there as
        // well.
        QVERIFY(QTest::qWaitFor([&] { return rig.idle() && !rig.c().preview().isNull(); },
                                kJobTimeoutMs));
        PreviewCanvas* canvas = rig.w().canvas();
        QVERIFY(QTest::qWaitFor([&] { return canvas->showsHandles(); }));
        // A fresh overview starts with the whole frame selected, so there is nothing for the
        // button to restore.
        QVERIFY(!rig.w().inspector()->selectEntireFrameButton()->isEnabled());

        // Drag over the top half of the shown picture: the left half of the film.
        const QRectF frame = canvas->imageFrame();
        // The press lies 10 points outside the corner, beyond the reach of the handles of the
        // present whole-frame selection, so it draws a new one. Ends outside the picture are
        // clamped to its edge, which is why three sides can be compared exactly below.
        const QPoint from = (frame.topLeft() + QPointF(-10, -10)).toPoint();
        const QPoint to =
            (frame.topLeft() + QPointF(frame.width() + 10, frame.height() / 2)).toPoint();
        QTest::mousePress(canvas, Qt::LeftButton, {}, from);
        QTest::mouseMove(canvas, to);
        QTest::mouseRelease(canvas, Qt::LeftButton, {}, to);
        // Turned by 90, the vertical half of the view is the film's x from 0 to 0.5. Only x2 needs
        // a tolerance, because the release point is rounded to whole points: on a picture 300
        // points high, half a point is about 0.0017.
        const NormRect crop = rig.c().crop();
        QVERIFY2(
            crop.x1 == 0 && crop.y1 == 0 && crop.y2 == 1 && std::abs(crop.x2 - 0.5) < 0.01,
            qPrintable(
                QStringLiteral("%1 %2 %3 %4").arg(crop.x1).arg(crop.y1).arg(crop.x2).arg(crop.y2)));
        QVERIFY(rig.w().inspector()->selectEntireFrameButton()->isEnabled());

        rig.w().inspector()->selectEntireFrameButton()->click();
        // The controller and the canvas each hold a selection, so both are checked for the reset.
        QVERIFY(rig.c().crop() == (NormRect{0, 0, 1, 1}));
        QVERIFY(canvas->crop() == (NormRect{0, 0, 1, 1}));
        QVERIFY(!rig.w().inspector()->selectEntireFrameButton()->isEnabled());
    }

    // The histogram shows the overview under the selection while levels follow it, and stays
    // with the frozen levels when automatic levels are off.
    void histogramFollowsTheSelectionWithAutomaticLevels() {
        Rig rig;
        rig.attachAndSelect();
        QVERIFY(rig.w().inspector()->histogram()->histogram().empty());
        rig.w().overviewButton()->click();
        // Waits for the levels too, since the checks below compare them with the ones the
        // histogram shows.
        QVERIFY(QTest::qWaitFor([&] { return rig.idle() && rig.c().levels(); }, kJobTimeoutMs));
        HistogramView* histogram = rig.w().inspector()->histogram();
        // A copy, because the view's own histogram changes with the next selection.
        const std::vector<uint32_t> whole = histogram->histogram();
        QCOMPARE(whole.size(), size_t(HistogramView::kBins));
        QVERIFY(histogram->levels() == rig.c().levels());

        // The new selection covers 0.25 × 0.35 = 0.0875 of the frame, so its counts must add up to
        // well under a quarter of the whole.
        rig.c().setCrop({0.05, 0.05, 0.3, 0.4});
        const std::vector<uint32_t> part = histogram->histogram();
        QVERIFY(part != whole);
        // Starting from 0.0 makes the sums doubles, so they cannot overflow the way 32-bit bins
        // could.
        QVERIFY(std::accumulate(part.begin(), part.end(), 0.0) <
                std::accumulate(whole.begin(), whole.end(), 0.0) / 4);
        // The histogram changed within setCrop(), but the levels may follow later, so these are
        // waited for.
        QVERIFY(QTest::qWaitFor([&] { return histogram->levels() == rig.c().levels(); }));

        ScanSettings frozen = rig.c().settings();
        frozen.autoLevels = false;
        rig.c().setSettings(frozen);
        // Lets updates still under way from the earlier changes arrive before the reference copy
        // is taken. Otherwise a late one could look like a reaction to the next selection.
        QTest::qWait(50);
        const std::vector<uint32_t> before = histogram->histogram();
        rig.c().setCrop({0.5, 0.5, 0.9, 0.9});
        // A change that must not happen gives no event to wait for, so the test allows a fixed
        // time for a wrong one to show.
        QTest::qWait(50);
        QVERIFY(histogram->histogram() == before);
    }

    void detailsButtonTogglesTheInspector() {
        Rig rig;
        rig.attachAndSelect();
        QPushButton* button = rig.w().detailsButton();
        // The label names what the next click will do, so it reads "Hide Details" while the
        // inspector is visible.
        QCOMPARE(button->text(), QStringLiteral("Hide Details"));
        QVERIFY(rig.w().inspector()->isVisible());
        button->click();
        QCOMPARE(button->text(), QStringLiteral("Show Details"));
        QVERIFY(!rig.w().inspector()->isVisible());
        button->click();
        QCOMPARE(button->text(), QStringLiteral("Hide Details"));
        QVERIFY(rig.w().inspector()->isVisible());
    }

    void returnStartsAScanOnlyWhenScanIsEnabled() {
        Rig rig;
        // keyClick delivers the key before it returns, so the activity can be checked on the very
        // next line.
        QTest::keyClick(&rig.w(), Qt::Key_Return);
        QVERIFY(!rig.c().activity());

        rig.attachAndSelect();
        QTest::keyClick(&rig.w(), Qt::Key_Return);
        QVERIFY(rig.c().activity());
        // While it runs, Return starts nothing more.
        QTest::keyClick(&rig.w(), Qt::Key_Return);
        QVERIFY(QTest::qWaitFor([&] { return rig.idle(); }, kJobTimeoutMs));
        QVERIFY(!rig.c().lastSaved().isEmpty());
        // Exactly one file shows that the second Return was ignored and did not queue another
        // scan.
        QCOMPARE(QDir(scans_->path()).entryList({"Scan *.png"}).size(), 1);
    }

    // The status line and what is enabled while a scan runs, is cancelled, and is processed.
    void statusLineAndEnablingThroughAScan() {
        Rig rig;
        rig.attachAndSelect();
        StatusCapsule* capsule = rig.w().statusCapsule();
        InspectorView* inspector = rig.w().inspector();
        // isHidden() asks about the widget alone, while isVisible() also needs its parents to be
        // shown.
        QVERIFY(capsule->isHidden());

        bool sawProcessingDisabled = false;
        // "Processing…" can be over before a polling wait looks, so the state is sampled inside
        // the signal and checked later. Qt calls slots in the order they were connected, so
        // anything the window connected to this signal in its constructor has run before this
        // lambda.
        connect(&rig.c(), &ScanController::activityChanged, this, [&] {
            if (message(rig.c()) == QStringLiteral("Processing…")) {
                // Each "Processing…" signal overwrites the result, so the last one decides.
                sawProcessingDisabled =
                    !rig.c().jobRunning() && !inspector->kindPicker()->isEnabled() &&
                    !inspector->nameField()->isEnabled() && !rig.w().canvas()->isEditable() &&
                    !rig.w().scanButton()->isEnabled() && rig.w().cancelAction()->isEnabled();
            }
        });
        rig.w().scanButton()->click();
        // Checked with no wait after the click: the status line and the disabled controls must
        // change within the click itself.
        QVERIFY(capsule->isVisible());
        QVERIFY(!capsule->spinner()->isHidden());
        QVERIFY(!inspector->kindPicker()->isEnabled());
        QVERIFY(!rig.w().overviewAction()->isEnabled());
        QVERIFY(rig.w().cancelAction()->isEnabled());
        QVERIFY(QTest::qWaitFor([&] { return rig.idle(); }, kJobTimeoutMs));
        QVERIFY(sawProcessingDisabled);

        // Saved: the check mark, the file's name and "Show in Folder".
        QVERIFY(capsule->isVisible());
        QVERIFY(!capsule->savedIcon()->isHidden());
        QVERIFY(!capsule->showInFolderButton()->isHidden());
        // The folder is new and empty, so the numbering starts at 1.
        QCOMPARE(capsule->messageLabel()->text(), QStringLiteral("Saved “Scan 1.png”"));
        QVERIFY(inspector->kindPicker()->isEnabled());
        QVERIFY(rig.w().canvas()->isEditable());
    }

    void cancelDuringTheImagePassKeepsTheBar() {
        Rig rig;
        rig.attachAndSelect();
        useLongScans(rig.c());
        StatusCapsule* capsule = rig.w().statusCapsule();
        // Checked the moment the user presses "Cancel", before any later event arrives.
        struct AfterCancel {
            // The defaults are values that fail the checks, and a hidden bar is stored as -1, so a
            // bar that disappears on cancelling cannot pass for one that kept its value.
            int barBefore = -1;
            int barAfter = -1;
            QString message;
            QString text;
            bool buttonEnabled = true;
        };
        std::optional<AfterCancel> after;
        connect(&rig.c(), &ScanController::activityChanged, this, [&] {
            const auto& activity = rig.c().activity();
            // Presses "Cancel" at the first progress above zero, so that a bar set back to zero
            // would differ from the value read before the click. Once the result is stored, later
            // signals are ignored.
            if (!after && activity && activity->progress && *activity->progress > 0) {
                AfterCancel seen;
                seen.barBefore = capsule->progressBar()->value();
                capsule->cancelButton()->click();
                seen.barAfter =
                    capsule->progressBar()->isHidden() ? -1 : capsule->progressBar()->value();
                seen.message = message(rig.c());
                seen.text = capsule->messageLabel()->text();
                seen.buttonEnabled = capsule->cancelButton()->isEnabled();
                // Stored last, so the test below sees either a complete set of readings or none.
                after = seen;
            }
        });
        rig.c().startScan();
        QVERIFY(QTest::qWaitFor([&] { return rig.idle(); }, kJobTimeoutMs));
        QVERIFY(after);
        QCOMPARE(after->message, QStringLiteral("Cancelling…"));
        QVERIFY(!after->buttonEnabled);
        QCOMPARE(after->barAfter, after->barBefore);
        // The text keeps the percentage behind the new message, in step with the bar that also
        // stays.
        QVERIFY(after->text.startsWith(QStringLiteral("Cancelling… ")));
        QVERIFY(after->text.endsWith(QLatin1Char('%')));
        // A cancelled scan writes no file and leaves no "Saved" message: the status line simply
        // goes away.
        QVERIFY(rig.c().lastSaved().isEmpty());
        QVERIFY(capsule->isHidden());
    }

    // However the alert is dismissed, the message is cleared, and the old overview stays.
    void failureAlertClearsTheMessage_data() {
        // Each row runs as a separate test with its own init() and Rig, so the second does not
        // inherit the first one's failure.
        QTest::addColumn<bool>("withOk");
        QTest::newRow("OK") << true;
        QTest::newRow("Escape") << false;
    }

    void failureAlertClearsTheMessage() {
        QFETCH(bool, withOk);
        Rig rig;
        rig.attach(kOpticFilm8100V2ProductID, "stuck-motor");
        // The faulty scanner can still be selected and started; its fault shows only once the job
        // runs.
        QVERIFY(QTest::qWaitFor([&] { return rig.c().canStart(); }));
        rig.c().startScan();
        // The alert does not block the event loop, so this wait returns while it is still open and
        // the test can answer it.
        QVERIFY(QTest::qWaitFor([&] { return rig.w().errorAlert() != nullptr; }, kJobTimeoutMs));
        QMessageBox* alert = rig.w().errorAlert();
        QCOMPARE(alert->text(), QStringLiteral("Scan Failed"));
        QCOMPARE(alert->informativeText(), rig.c().errorMessage());
        QVERIFY(!rig.c().errorMessage().isEmpty());
        if (withOk) {
            alert->button(QMessageBox::Ok)->click();
        } else {
            QTest::keyClick(alert, Qt::Key_Escape);
        }
        // The message is cleared within the click or key press, while the alert itself may need
        // another turn of the event loop to go. The local pointer is therefore not used after this
        // point.
        QVERIFY(rig.c().errorMessage().isEmpty());
        QVERIFY(QTest::qWaitFor([&] { return rig.w().errorAlert() == nullptr; }));
    }
};

// Quitting while the scanner works: the window asks, and with "Stop Scan and Quit" closes only
// once the job has ended and the scanner is released.
class QuitTest : public QObject {
    Q_OBJECT

  private:
    // Separate from the other class's folder, since the two test objects exist at the same time in
    // main().
    std::unique_ptr<QTemporaryDir> scans_;

    // What the scanner and the controller report when the window has gone. Each default is the
    // opposite of what the test expects, so a field left unset fails.
    struct AtClose {
        bool jobRunning = true;
        bool interfaceClaimed = true;
        bool lampOn = true;
        bool atHome = false;
    };

  private slots:
    // Each test starts from fresh settings and an empty output folder.
    void init() {
        scans_ = std::make_unique<QTemporaryDir>();
        ScanSettings s = defaultScanSettings();
        s.folderPath = scans_->path().toStdString();
        s.format = OutputFormat::png;
        s.bitDepth = 8;
        s.resolution = 300;
        saveSettings(s);
    }

    void stopScanAndQuitWaitsForTheRelease() {
        Rig rig;
        const uint64_t id = rig.attachAndSelect();
        // The user quits while the lamp warms up and answers at once (the virtual scanner
        // would finish the whole scan while a test waited).
        useLongScans(rig.c());
        // An empty question also means that the window has not been asked to close yet.
        QString question, explanation, defaultAnswer, afterAnswer;
        bool visibleAfterAnswer = false, runningAfterAnswer = false;
        connect(&rig.c(), &ScanController::activityChanged, this, [&] {
            if (question.isEmpty() && message(rig.c()) == QStringLiteral("Warming up…")) {
                // The close is refused and close() returns at once with the question open. A
                // QVERIFY that fails here leaves only the lambda, so the outer wait for the
                // question then runs out.
                QVERIFY(!rig.w().close());
                QMessageBox* box = rig.w().quitConfirmation();
                QVERIFY(box);
                // The texts are copied before the click, which may dispose of the box. Filling the
                // question first also keeps signals sent during the click from entering this
                // branch again.
                question = box->text();
                explanation = box->informativeText();
                // With "Keep Scanning" as the default, pressing Return by habit does not end the
                // scan.
                defaultAnswer = box->defaultButton()->text();
                buttonNamed(box, QStringLiteral("Stop Scan and Quit"))->click();
                visibleAfterAnswer = rig.w().isVisible();
                runningAfterAnswer = rig.c().jobRunning();
                afterAnswer = message(rig.c());
            }
        });
        rig.c().startScan();
        QVERIFY(QTest::qWaitFor([&] { return !question.isEmpty(); }, kJobTimeoutMs));
        QCOMPARE(question, QStringLiteral("A scan is in progress"));
        QVERIFY(explanation.startsWith(QStringLiteral("Quitting stops the scan.")));
        QCOMPARE(defaultAnswer, QStringLiteral("Keep Scanning"));
        QVERIFY(visibleAfterAnswer);
        QVERIFY(runningAfterAnswer);
        // Cancelling during the warm-up does not stop the scanner on the spot: the job goes on
        // through calibration first, and the message says so.
        QCOMPARE(afterAnswer, QStringLiteral("Cancelling after calibration…"));

        // The moment the window is gone, the job has ended and the scanner is released.
        std::optional<AtClose> atClose;
        // The state is read inside the condition, at the first poll that finds the window gone.
        // Reading it after the wait could hide a scanner that was released only later.
        QVERIFY(QTest::qWaitFor(
            [&] {
                if (!rig.w().isVisible()) {
                    const auto& scanner = rig.twins[id]->scanner();
                    atClose = AtClose{rig.c().jobRunning(), scanner->interfaceClaimed(),
                                      scanner->lampOn(), scanner->atHome()};
                }
                return atClose.has_value();
            },
            kJobTimeoutMs));
        QVERIFY(!atClose->jobRunning);
        QVERIFY(!atClose->interfaceClaimed);
        QVERIFY(!atClose->lampOn);
        QVERIFY(atClose->atHome);
        QVERIFY(rig.c().lastSaved().isEmpty());

        // Entries may still be waiting to be written, so they are flushed before the file is read.
        flushScannerLog();
        std::ifstream log(scannerLogPath());
        std::stringstream text;
        text << log.rdbuf();
        QVERIFY2(text.str().find("scan job cancelled") != std::string::npos, "no cancel logged");
    }

    void keepScanningLetsTheFileBeWritten() {
        Rig rig;
        rig.attachAndSelect();
        bool asked = false;
        connect(&rig.c(), &ScanController::activityChanged, this, [&] {
            if (!asked && message(rig.c()) == QStringLiteral("Calibrating…")) {
                // Set before close(), so that the window is asked only once however many
                // "Calibrating…" signals follow.
                asked = true;
                rig.w().close();
            }
        });
        rig.c().startScan();
        // The question stays open while the scan goes on beneath it, and the answer is given from
        // outside the signal this time.
        QVERIFY(
            QTest::qWaitFor([&] { return rig.w().quitConfirmation() != nullptr; }, kJobTimeoutMs));
        buttonNamed(rig.w().quitConfirmation(), QStringLiteral("Keep Scanning"))->click();
        QVERIFY(QTest::qWaitFor([&] { return rig.idle(); }, kJobTimeoutMs));
        QVERIFY(asked);
        QVERIFY(rig.w().isVisible());
        QVERIFY(!rig.c().lastSaved().isEmpty());
        QVERIFY(QFileInfo::exists(rig.c().lastSaved()));
    }

    void quittingDuringProcessingIsImmediate() {
        Rig rig;
        rig.attachAndSelect();
        bool closedAtOnce = false;
        connect(&rig.c(), &ScanController::activityChanged, this, [&] {
            if (!closedAtOnce && message(rig.c()) == QStringLiteral("Processing…")) {
                // By now the job has let go of the scanner and only the computer is working, so
                // close() must succeed without a question.
                closedAtOnce = rig.w().close() && !rig.w().quitConfirmation();
            }
        });
        rig.c().startScan();
        // The processing goes on after the window has closed, and the Rig must stay until it is
        // done.
        QVERIFY(QTest::qWaitFor([&] { return rig.idle(); }, kJobTimeoutMs));
        QVERIFY(closedAtOnce);
        QVERIFY(!rig.w().isVisible());
    }
};

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    // Closing the test's windows must not end the application between tests.
    QApplication::setQuitOnLastWindowClosed(false);
    MainWindowTest window;
    QuitTest quit;
    // The single | runs both classes even if the first reports failures, where || would stop. The
    // exit code is zero only when both return zero; 2 and 1 would give 3. The language does not
    // fix which side runs first, so neither class may rely on the other.
    return QTest::qExec(&window, argc, argv) | QTest::qExec(&quit, argc, argv);
}

#include "main_window_test.moc"
