// The inspector's controls: what they offer, what each edit reports, and when they are off.
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>
#include <QTest>

#include "ui/inspector_view.h"

using namespace lumivex;

// Each test builds a fresh inspector from given settings, drives its controls as a user would, and
// compares the widgets' state and the settings they report with what is expected. Edits arrive
// through one signal and are collected in order, each as a complete settings value, so a test can
// check both a single step and the accumulated result. The declaration here lets a crop rectangle
// serve as a column of Qt Test data.
Q_DECLARE_METATYPE(lumivex::NormRect)

namespace {

// The resolutions are in ascending order and include neither 1800 nor 9600, which the resolution
// test relies on for its rows with an unlisted value.
ScannerInfo opticFilm() {
    return ScannerInfo{"OpticFilm 8100", {300, 600, 1200, 2400, 3600, 7200}, {2400}, 36.8, 25.4};
}

QStringList items(const QComboBox* box) {
    QStringList list;
    for (int i = 0; i < box->count(); ++i) {
        list << box->itemText(i);
    }
    return list;
}

// Chooses the item with `text` as a user does (an activation, not a programmatic change).
void choose(QComboBox* box, const QString& text) {
    // An exact text match is not required by findText's callers to be checked elsewhere: a missing
    // item gives -1 and fails here. The failure leaves only this helper, so the calling test still
    // runs on to its next line.
    const int index = box->findText(text);
    QVERIFY2(index >= 0, qPrintable(text));
    box->setCurrentIndex(index);
    // Setting the index from code does not emit activated, so the signal a user's choice would
    // cause is sent by hand, after the index has changed.
    emit box->activated(index);
}

}  // namespace

class InspectorViewTest : public QObject {
    Q_OBJECT

  private:
    // Owns the inspector under test; building another one or the cleanup after a test destroys it,
    // and references to it or its controls end there.
    std::unique_ptr<InspectorView> view_;
    // Settings reported since the current inspector was built, oldest first.
    std::vector<ScanSettings> edits_;

    InspectorView& inspector(const ScanSettings& settings,
                             std::optional<ScannerInfo> scanner = opticFilm()) {
        // The scanner and the settings are applied before the signal is connected, so whatever the
        // initial filling might report is not recorded. A test that wants to watch setSettings has
        // to call it again on the returned view.
        view_ = std::make_unique<InspectorView>();
        view_->setScannerInfo(scanner);
        view_->setSettings(settings);
        // Qt Test runs all slots on one object, so edits from the previous test or data row would
        // otherwise still be here.
        edits_.clear();
        connect(view_.get(), &InspectorView::settingsEdited, this,
                [this](const ScanSettings& s) { edits_.push_back(s); });
        return *view_;
    }

  private slots:
    // Qt Test calls this after every test function and every data row, also when a check has
    // failed.
    void cleanup() { view_.reset(); }

    void showingSettingsReportsNoEdit() {
        ScanSettings s;
        InspectorView& view = inspector(s);
        s.adjustments = {FilmKind::bwPositive, 0.3, -0.4, 0.5};
        s.orientation = {270, true};
        s.format = OutputFormat::png;
        s.bitDepth = 8;
        s.baseName = "Roll 12";
        s.autoLevels = false;
        // This second call happens with the recorder connected, and nearly every shown value
        // differs from the first, so a control that reports a change made from code would be
        // caught.
        view.setSettings(s);
        QVERIFY(edits_.empty());
        QCOMPARE(view.kindPicker()->currentText(), QStringLiteral("Black & White Positive"));
        // A stored rotation of 270 degrees is offered as a quarter turn the other way.
        QCOMPARE(view.rotationPicker()->currentText(), QStringLiteral("90° counter-clockwise"));
        QVERIFY(view.flipToggle()->isChecked());
        // The sliders hold whole thousandths of the setting: 0.3 reads 300 and -0.4 reads -400.
        QCOMPARE(view.brightnessSlider()->value(), 300);
        QCOMPARE(view.contrastSlider()->value(), -400);
        QCOMPARE(view.clipPicker()->currentText(), QStringLiteral("0.5 %"));
        QCOMPARE(view.nameField()->text(), QStringLiteral("Roll 12"));
        QCOMPARE(view.formatPicker()->currentText(), QStringLiteral("PNG"));
        QCOMPARE(view.bitDepthPicker()->currentText(), QStringLiteral("8 bits"));
    }

    void resolutionChoicesIncludeTheStoredOne_data() {
        QTest::addColumn<bool>("withScanner");
        QTest::addColumn<int>("stored");
        QTest::addColumn<QStringList>("offered");
        QTest::newRow("listed") << true << 2400 << QStringList{"300 dpi",  "600 dpi",  "1200 dpi",
                                                               "2400 dpi", "3600 dpi", "7200 dpi"};
        // The stored value must not be lost merely because the scanner does not list it: 1800 goes
        // between 1200 and 2400 and is the current choice.
        QTest::newRow("not listed, sorted in")
            << true << 1800 << QStringList{"300 dpi",  "600 dpi",  "1200 dpi", "1800 dpi",
                                           "2400 dpi", "3600 dpi", "7200 dpi"};
        QTest::newRow("above every listed")
            << true << 9600 << QStringList{"300 dpi",  "600 dpi",  "1200 dpi", "2400 dpi",
                                           "3600 dpi", "7200 dpi", "9600 dpi"};
        QTest::newRow("unsupported scanner: only the stored")
            << false << 2400 << QStringList{"2400 dpi"};
    }

    void resolutionChoicesIncludeTheStoredOne() {
        QFETCH(bool, withScanner);
        QFETCH(int, stored);
        QFETCH(QStringList, offered);
        ScanSettings s;
        s.resolution = stored;
        // Passing no scanner leaves the picker without a list, so the stored resolution is its
        // only source.
        InspectorView& view = inspector(s, withScanner ? std::optional(opticFilm()) : std::nullopt);
        QCOMPARE(items(view.resolutionPicker()), offered);
        QCOMPARE(view.resolutionPicker()->currentText(), QStringLiteral("%1 dpi").arg(stored));
    }

    // Each control writes its one setting and leaves the others as they were.
    void eachControlEditsItsSetting() {
        // The expected value starts from this copy, so a control that also touched a setting
        // outside its own would break the final comparison.
        const ScanSettings start;
        InspectorView& view = inspector(start);
        choose(view.kindPicker(), QStringLiteral("Black & White Positive"));
        choose(view.resolutionPicker(), QStringLiteral("7200 dpi"));
        choose(view.rotationPicker(), QStringLiteral("90° clockwise"));
        view.flipToggle()->click();
        view.brightnessSlider()->setValue(250);
        // The lower end of the contrast range: -1000 thousandths is reported as -1.0.
        view.contrastSlider()->setValue(-1000);
        choose(view.clipPicker(), QStringLiteral("1 %"));
        // The keys go in after the default name, so typing Ro gives first ScanR and then ScanRo,
        // with one edit for each key.
        QTest::keyClicks(view.nameField(), QStringLiteral("Ro"));
        choose(view.formatPicker(), QStringLiteral("PNG"));
        choose(view.bitDepthPicker(), QStringLiteral("8 bits"));
        view.openAfterScanToggle()->click();

        // Ten controls give one edit each and the name field gives two, one per key. A control
        // that reported twice would raise the count even if the final settings were right.
        QCOMPARE(edits_.size(), size_t(12));
        ScanSettings expected = start;
        expected.adjustments = {FilmKind::bwPositive, 0.25, -1.0, 1.0};
        expected.resolution = 7200;
        expected.orientation = {90, true};
        expected.baseName = "ScanRo";
        expected.format = OutputFormat::png;
        expected.bitDepth = 8;
        expected.openAfterScan = true;
        // Each edit builds on the ones before it, so the last one alone must hold every change.
        QVERIFY(edits_.back() == expected);
        // The name is written on every keystroke.
        QCOMPARE(edits_[7].baseName, std::string("ScanR"));
    }

    // The depth is chosen neither by the user nor by the format here: the picker is only switched
    // off, and both its text and the reported setting stay at 16 through JPEG and back to TIFF.
    void jpegDisablesBitDepthAndKeepsIt() {
        ScanSettings s;
        s.bitDepth = 16;
        InspectorView& view = inspector(s);
        QVERIFY(view.bitDepthPicker()->isEnabled());
        choose(view.formatPicker(), QStringLiteral("JPEG"));
        QVERIFY(!view.bitDepthPicker()->isEnabled());
        QCOMPARE(view.bitDepthPicker()->currentText(), QStringLiteral("16 bits"));
        QCOMPARE(edits_.back().bitDepth, 16);
        choose(view.formatPicker(), QStringLiteral("TIFF"));
        QVERIFY(view.bitDepthPicker()->isEnabled());
        QCOMPARE(view.bitDepthPicker()->currentText(), QStringLiteral("16 bits"));
    }

    // "Reset" is four separate changes in a fixed order; kind, orientation and output stay.
    void resetTurnsAutomaticLevelsOnInFourSteps() {
        ScanSettings s;
        s.adjustments = {FilmKind::bwPositive, 0.5, 0.4, 1.0};
        s.autoLevels = false;
        s.orientation = {180, true};
        s.format = OutputFormat::jpeg;
        InspectorView& view = inspector(s);
        // With automatic levels off the clip choice is disabled, yet the reset must still change
        // its value.
        QVERIFY(!view.clipPicker()->isEnabled());
        view.resetButton()->click();

        QCOMPARE(edits_.size(), size_t(4));
        // Each step is checked together with a value that a later step changes. Here brightness
        // has gone from 0.5 to 0 while contrast is still 0.4, which proves the two were not reset
        // in one edit.
        QCOMPARE(edits_[0].adjustments.brightness, 0.0);
        QCOMPARE(edits_[0].adjustments.contrast, 0.4);
        QCOMPARE(edits_[1].adjustments.contrast, 0.0);
        QCOMPARE(edits_[1].adjustments.clipPercent, 1.0);
        QCOMPARE(edits_[2].adjustments.clipPercent, 0.1);
        // Automatic levels come on last, after the clip value has already gone from 1.0 to 0.1.
        QVERIFY(!edits_[2].autoLevels);
        QVERIFY(edits_[3].autoLevels);
        ScanSettings expected = s;
        expected.adjustments = {FilmKind::bwPositive, 0, 0, 0.1};
        expected.autoLevels = true;
        QVERIFY(edits_[3] == expected);
        // The controls must follow the reset too, not just the reported settings: the clip choice
        // is usable again once automatic levels are on.
        QVERIFY(view.clipPicker()->isEnabled());
        QCOMPARE(view.brightnessSlider()->value(), 0);
        QVERIFY(view.autoLevelsToggle()->isChecked());
    }

    void selectEntireFrameOnlyWhenNotAlready_data() {
        QTest::addColumn<NormRect>("crop");
        QTest::addColumn<bool>("enabled");
        QTest::newRow("entire frame") << NormRect{0, 0, 1, 1} << false;
        // Both deviating edges are 0.0004 from the full frame and still count as entire; the next
        // row's 0.001 does not, so the limit lies between them.
        QTest::newRow("within the tolerance") << NormRect{0.0004, 0, 1, 0.9996} << false;
        QTest::newRow("just beyond it") << NormRect{0.001, 0, 1, 1} << true;
        QTest::newRow("a selection") << NormRect{0.2, 0.1, 0.6, 0.9} << true;
    }

    void selectEntireFrameOnlyWhenNotAlready() {
        QFETCH(NormRect, crop);
        QFETCH(bool, enabled);
        InspectorView& view = inspector({});
        // The crop reaches the view through its own call and is not part of the settings passed
        // above.
        view.setCrop(crop);
        QCOMPARE(view.selectEntireFrameButton()->isEnabled(), enabled);
    }

    void multiExposureFollowsAvailability() {
        ScanSettings s;
        s.multiExposure = true;
        InspectorView& view = inspector(s);
        view.setMultiExposureAvailable(false);
        QVERIFY(!view.multiExposureToggle()->isEnabled());
        QVERIFY(view.multiExposureToggle()->isChecked());  // stored, shown, not used
        QCOMPARE(view.multiExposureToggle()->toolTip(),
                 QString::fromUtf8(kMultiExposureUnavailableTip));
        // The same view is switched back, so the explanatory tip and the disabled state must both
        // be undone.
        view.setMultiExposureAvailable(true);
        QVERIFY(view.multiExposureToggle()->isEnabled());
        QVERIFY(view.multiExposureToggle()->toolTip().startsWith("Scans twice"));
        QCOMPARE(view.autoLevelsToggle()->toolTip(), QString::fromUtf8(kAutoLevelsTip));
    }

    void busyDisablesTheWholeForm() {
        InspectorView& view = inspector({});
        view.setBusy(true);
        // The controls are of different classes, so the list names their common base type. It is a
        // sample across the form, and a new control is covered only if it is added here.
        for (QWidget* control : std::initializer_list<QWidget*>{
                 view.kindPicker(), view.resolutionPicker(), view.flipToggle(),
                 view.brightnessSlider(), view.resetButton(), view.chooseFolderButton(),
                 view.nameField(), view.openAfterScanToggle()}) {
            QVERIFY2(!control->isEnabled(), qPrintable(control->metaObject()->className()));
        }
        view.setBusy(false);
        // Both controls were disabled by the busy state, so this shows that leaving it restores
        // them.
        QVERIFY(view.kindPicker()->isEnabled());
        QVERIFY(view.resetButton()->isEnabled());
    }

    void folderRowShowsTheFolder() {
        ScanSettings s;
        s.folderPath = QDir::tempPath().toStdString();
        InspectorView& view = inspector(s);
        view.resize(352, 800);
        view.show();
        // The layout gives child widgets their sizes when the window is shown, so the icon's 16 ×
        // 16 is checked only after this wait.
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        // The label has only the last part of the path, such as tmp for /tmp, and the tooltip has
        // the whole path.
        QCOMPARE(view.folderLabel()->text(), QFileInfo(QDir::tempPath()).fileName());
        QCOMPARE(view.folderLabel()->toolTip(), QDir::tempPath());
        QVERIFY(!view.folderIcon()->pixmap().isNull());
        QCOMPARE(view.folderIcon()->size(), QSize(16, 16));
    }
};

// Widgets need a running QApplication, which this macro creates before the tests. The include
// below it brings in the meta-object code that a Q_OBJECT class defined in a source file needs.
QTEST_MAIN(InspectorViewTest)
#include "inspector_view_test.moc"
