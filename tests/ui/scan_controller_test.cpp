// The desktop controller without a window, on virtual scanners: the scanner choice and what
// it resets, the resolution a scanner forces, the status line through a cancel, the levels
// that automatic levels off freezes, a failing scan, and an overview then a scan end to end.
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <map>
#include <memory>
#include <thread>

#include "app/settings.h"
#include "base/log.h"
#include "ui/scan_controller.h"
#include "virtual/virtual_device_watch.h"
#include "virtual/virtual_scanner.h"
#include "virtual/virtual_scanner_source.h"

using namespace lumivex;

namespace {

constexpr int kJobTimeoutMs = 120000;

// Virtual scanners attached and detached through a device watch, as devices come and go on
// the bus, each with a twin that its jobs open.
struct Rig {
    std::shared_ptr<VirtualDeviceWatch> watch = std::make_shared<VirtualDeviceWatch>();
    ScannerOpener opener{std::make_shared<VirtualScannerSource>()};
    std::map<uint64_t, std::shared_ptr<VirtualScannerSource>> twins;
    std::unique_ptr<ScanController> controller;

    explicit Rig(int scanners = 0) {
        for (int i = 0; i < scanners; ++i) {
            attach();
        }
        controller = std::make_unique<ScanController>(
            std::vector<std::shared_ptr<DeviceWatch>>{watch}, opener);
        // The main window keeps the selection in step with the list.
        QObject::connect(controller.get(), &ScanController::scannersChanged, controller.get(),
                         &ScanController::syncSelection);
        controller->monitor().start();
    }
    // Attaches an OpticFilm 8100 with a quiet twin (or a device of another product id).
    uint64_t attach(uint16_t productID = kOpticFilm8100V2ProductID, const char* fault = nullptr) {
        VirtualScannerOptions options;
        options.noise = false;
        options.fixedPatternNoise = false;
        options.recordTransfers = false;
        if (fault) {
            applyVirtualFault(options.faults, fault);
        }
        auto twin = std::make_shared<VirtualScannerSource>(options);
        const uint64_t id = watch->attach(productID, "", "");
        twins[id] = twin;
        (controller ? controller->opener() : opener).addVirtual(id, twin);
        return id;
    }
    ScanController& c() { return *controller; }
};

bool idle(ScanController& c) {
    return !c.activity().has_value() && !c.jobRunning();
}

}  // namespace

class ScanControllerTest : public QObject {
    Q_OBJECT

  private slots:
    void init() {
        setLogHook([](const std::string&) {});
        // Each test starts from the default settings with its own output folder.
        ScanSettings s = defaultScanSettings();
        s.folderPath = out_.path().toStdString();
        s.format = OutputFormat::png;
        s.bitDepth = 8;
        s.resolution = 300;
        saveSettings(s);
    }

    void withoutAScannerNothingCanStart() {
        Rig rig;
        QCOMPARE(rig.c().canStart(), false);
        QCOMPARE(rig.c().summary(), QStringLiteral("—"));
        QVERIFY(!rig.c().scannerInfo());
        rig.c().takeOverview();  // refused: nothing happens
        QVERIFY(idle(rig.c()));
    }

    void selectionFollowsTheAttachedScanners() {
        Rig rig;
        QSignalSpy selected(&rig.c(), &ScanController::selectedScannerIDChanged);
        const uint64_t first = rig.attach();
        QTRY_COMPARE(rig.c().selectedScannerID(), std::optional<uint64_t>(first));
        QVERIFY(rig.c().canStart());
        QCOMPARE(selected.count(), 1);
        QCOMPARE(rig.c().property("selectedScannerID").value<quint64>(), quint64{first});

        // A second scanner keeps the selection.
        const uint64_t second = rig.attach();
        QTRY_COMPARE(rig.c().scanners().size(), std::size_t{2});
        QCOMPARE(rig.c().selectedScannerID(), std::optional<uint64_t>(first));
        QCOMPARE(selected.count(), 1);

        // Unplugging the selected one selects the remaining one and resets the selection's
        // picture and crop.
        rig.c().takeOverview();
        QTRY_VERIFY_WITH_TIMEOUT(idle(rig.c()) && rig.c().levels(), kJobTimeoutMs);
        rig.c().setCrop(NormRect{0.2, 0.2, 0.6, 0.6});
        QTRY_VERIFY(!rig.c().preview().isNull());
        rig.watch->detach(first);
        QTRY_COMPARE(rig.c().selectedScannerID(), std::optional<uint64_t>(second));
        QCOMPARE(rig.c().crop(), NormRect{});
        QVERIFY(!rig.c().overview());
        QVERIFY(!rig.c().levels());
        QVERIFY(rig.c().preview().isNull());

        // An unsupported model is listed and selected but cannot scan.
        const uint64_t other = rig.attach(0x1825);
        rig.watch->detach(second);
        QTRY_COMPARE(rig.c().selectedScannerID(), std::optional<uint64_t>(other));
        QVERIFY(!rig.c().scannerInfo());
        QCOMPARE(rig.c().canStart(), false);
        QCOMPARE(rig.c().summary(), QStringLiteral("—"));

        rig.watch->detach(other);
        QTRY_COMPARE(rig.c().selectedScannerID(), std::optional<uint64_t>());
    }

    void aHotplugFromAnotherThreadChangesTheListOnTheMainThread() {
        Rig rig;
        QThread* changedOn = nullptr;
        connect(&rig.c(), &ScanController::scannersChanged, &rig.c(),
                [&] { changedOn = QThread::currentThread(); });
        std::thread hotplug([&] { rig.attach(); });
        hotplug.join();
        // Reported, but not yet handed to the main thread: the list is unchanged.
        QVERIFY(rig.c().scanners().empty());
        QTRY_COMPARE(rig.c().scanners().size(), std::size_t{1});
        QCOMPARE(changedOn, QCoreApplication::instance()->thread());
        QVERIFY(rig.c().selectedScannerID().has_value());
    }

    void aStoredResolutionTheScannerLacksIsCorrected() {
        ScanSettings s = loadSettings();
        s.resolution = 9600;
        saveSettings(s);
        Rig rig;
        QCOMPARE(rig.c().settings().resolution, 9600);
        QSignalSpy settings(&rig.c(), &ScanController::settingsChanged);
        rig.attach();
        QTRY_VERIFY(rig.c().scannerInfo().has_value());
        QCOMPARE(rig.c().settings().resolution, 2400);
        QCOMPARE(settings.count(), 1);
        QCOMPARE(loadSettings().resolution, 2400);  // the correction is stored
    }

    void changeSignalsFireOnlyForNewValues() {
        Rig rig(1);
        QTRY_VERIFY(rig.c().canStart());
        QSignalSpy crop(&rig.c(), &ScanController::cropChanged);
        QSignalSpy summary(&rig.c(), &ScanController::summaryChanged);
        QSignalSpy settings(&rig.c(), &ScanController::settingsChanged);
        rig.c().setCrop(NormRect{0.1, 0.1, 0.5, 0.5});
        // Through the property system as well, as a binding sets it.
        rig.c().setProperty("crop", QVariant::fromValue(NormRect{0.1, 0.1, 0.5, 0.5}));
        QCOMPARE(crop.count(), 1);
        QCOMPARE(rig.c().property("crop").value<NormRect>(), (NormRect{0.1, 0.1, 0.5, 0.5}));
        QCOMPARE(summary.count(), 1);
        // An equal settings value is stored but not announced.
        QFile::remove(QString::fromStdString(settingsFilePath().string()));
        rig.c().setSettings(rig.c().settings());
        QCOMPARE(settings.count(), 0);
        QVERIFY(std::filesystem::exists(settingsFilePath()));
        ScanSettings rotated = rig.c().settings();
        rotated.orientation.rotation = 90;
        rig.c().setSettings(rotated);
        QCOMPARE(settings.count(), 1);
        QCOMPARE(summary.count(), 2);  // a quarter turn swaps the summary's figures
    }

    void cancelTextsAndLateEvents_data() {
        QTest::addColumn<QString>("cancelAt");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<double>("minProgress");  // of the bar when the user cancels
        QTest::addColumn<int>("lagMs");           // the window's thread busy before the click
        QTest::newRow("during calibration")
            << QStringLiteral("Calibrating…") << QStringLiteral("Cancelling after calibration…")
            << -1.0 << 0;
        QTest::newRow("while the pass reads")
            << QStringLiteral("Scanning…") << QStringLiteral("Cancelling…") << 0.05 << 0;
        // The window lags behind the job: the click lands on the pass's last progress after
        // the job has finished the overview, whose result is still on its way.
        QTest::newRow("after the job has finished")
            << QStringLiteral("Scanning…") << QStringLiteral("Cancelling…") << 0.98 << 1500;
    }

    void cancelTextsAndLateEvents() {
        QFETCH(QString, cancelAt);
        QFETCH(QString, expected);
        QFETCH(double, minProgress);
        QFETCH(int, lagMs);
        Rig rig(1);
        QTRY_VERIFY(rig.c().canStart());
        ScanController& c = rig.c();
        QStringList after;
        bool cancelled = false;
        connect(&c, &ScanController::activityChanged, &c, [&] {
            if (cancelled) {
                after << c.activityMessage();
                return;
            }
            if (c.activityMessage() == cancelAt && c.activityProgress() >= minProgress) {
                QThread::msleep(static_cast<unsigned long>(lagMs));
                cancelled = true;
                c.cancel();
            }
        });
        QSignalSpy overview(&c, &ScanController::overviewChanged);
        c.takeOverview();
        QTRY_VERIFY_WITH_TIMEOUT(idle(c), kJobTimeoutMs);
        QVERIFY(cancelled);
        QVERIFY(!after.isEmpty());
        QCOMPARE(after.first(), expected);
        // Until the job ends (the activity then goes) the cancel message stays.
        after.removeAll(expected);
        QCOMPARE(after, QStringList{QString()});
        QCOMPARE(overview.count(), 0);  // a cancelled overview leaves none
        QCOMPARE(c.errorMessage(), QString());
    }

    void overviewThenScanEndToEnd() {
        Rig rig(1);
        QTRY_VERIFY(rig.c().canStart());
        ScanController& c = rig.c();
        QSignalSpy activity(&c, &ScanController::activityChanged);
        QSignalSpy preview(&c, &ScanController::previewChanged);
        QSignalSpy levels(&c, &ScanController::levelsChanged);
        QSignalSpy saved(&c, &ScanController::lastSavedChanged);
        QStringList messages;
        connect(&c, &ScanController::activityChanged, &c, [&] {
            if (messages.isEmpty() || messages.last() != c.activityMessage()) {
                messages << c.activityMessage();
            }
        });

        c.takeOverview();
        QVERIFY(!c.canStart());  // one job at a time
        QTRY_VERIFY_WITH_TIMEOUT(idle(c) && !c.preview().isNull(), kJobTimeoutMs);
        QVERIFY(c.overview());
        QVERIFY(c.levels());
        QCOMPARE(c.preview().width(), c.overview()->width);
        QCOMPARE(messages,
                 (QStringList{"Starting scanner…", "Opening scanner…", "Warming up…",
                              "Calibrating…", "Scanning…", "", "Processing overview…", ""}));

        c.setCrop(NormRect{0.3, 0.3, 0.5, 0.6});
        bool released = false;
        c.startScan();
        c.whenScannerReleased([&] { released = true; });
        QTRY_VERIFY_WITH_TIMEOUT(idle(c) && !c.lastSaved().isEmpty(), kJobTimeoutMs);
        QVERIFY(released);
        QVERIFY(QFileInfo::exists(c.lastSaved()));
        QCOMPARE(QFileInfo(c.lastSaved()).fileName(), QStringLiteral("Scan 1.png"));
        QCOMPARE(saved.count(), 1);
        QCOMPARE(c.errorMessage(), QString());
        QVERIFY(preview.count() >= 1);
        QVERIFY(levels.count() >= 1);
    }

    void levelsOffFreezeTheLevelsAcrossCropMoves() {
        Rig rig(1);
        QTRY_VERIFY(rig.c().canStart());
        ScanController& c = rig.c();
        c.takeOverview();
        QTRY_VERIFY_WITH_TIMEOUT(idle(c) && c.levels(), kJobTimeoutMs);

        // With automatic levels, a crop over another part of the film measures anew.
        const Levels whole = *c.levels();
        c.setCrop(NormRect{0.05, 0.05, 0.3, 0.3});
        QTRY_VERIFY_WITH_TIMEOUT(c.levels() != whole, 10000);

        ScanSettings s = c.settings();
        s.autoLevels = false;
        c.setSettings(s);
        QTest::qWait(200);
        const Levels frozen = *c.levels();
        QSignalSpy levels(&c, &ScanController::levelsChanged);
        c.setCrop(NormRect{0.6, 0.6, 0.9, 0.9});
        QTest::qWait(300);
        QCOMPARE(levels.count(), 0);
        QCOMPARE(*c.levels(), frozen);
    }

    void aFailingScanKeepsTheOverviewAndReleases() {
        Rig rig(1);
        QTRY_VERIFY(rig.c().canStart());
        ScanController& c = rig.c();
        c.takeOverview();
        QTRY_VERIFY_WITH_TIMEOUT(idle(c) && c.overview(), kJobTimeoutMs);
        const GrayImage before = *c.overview();

        VirtualFaults faults;
        applyVirtualFault(faults, "no-data-image");
        rig.twins.begin()->second->scanner()->setFaults(faults);
        QSignalSpy error(&c, &ScanController::errorMessageChanged);
        bool released = false;
        c.startScan();
        c.whenScannerReleased([&] { released = true; });
        QTRY_VERIFY_WITH_TIMEOUT(idle(c), kJobTimeoutMs);
        QCOMPARE(error.count(), 1);
        QVERIFY(!c.errorMessage().isEmpty());
        QVERIFY(released);  // after a failure too
        QVERIFY(c.overview());
        QCOMPARE(*c.overview(), before);
        QCOMPARE(c.lastSaved(), QString());
        QVERIFY(!rig.twins.begin()->second->scanner()->interfaceClaimed());

        // A scan refused before its job starts (the folder is a file) ends the same way.
        QFile file(out_.filePath(QStringLiteral("notes.txt")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        ScanSettings s = c.settings();
        s.folderPath = (out_.path() + QStringLiteral("/notes.txt/scans")).toStdString();
        c.setSettings(s);
        c.setErrorMessage(QString());
        released = false;
        c.startScan();
        c.whenScannerReleased([&] { released = true; });
        QTRY_VERIFY_WITH_TIMEOUT(idle(c), kJobTimeoutMs);
        QVERIFY(c.errorMessage().contains(QStringLiteral("is not a folder")));
        QVERIFY(released);
        QVERIFY(c.canStart());
        QCOMPARE(*c.overview(), before);
    }

    void aControllerClosedDuringAJobLeavesTheScannerReleased() {
        Rig rig(1);
        QTRY_VERIFY(rig.c().canStart());
        auto twin = rig.twins.begin()->second;
        bool scanning = false;
        connect(&rig.c(), &ScanController::activityChanged, &rig.c(),
                [&] { scanning = scanning || rig.c().activityProgress() > 0; });
        rig.c().takeOverview();
        QTRY_VERIFY_WITH_TIMEOUT(scanning, kJobTimeoutMs);
        rig.controller.reset();  // the job's reports now find no controller
        QTRY_VERIFY_WITH_TIMEOUT(!twin->scanner()->interfaceClaimed(), kJobTimeoutMs);
        QTest::qWait(100);  // the reports still queued are dropped, not delivered
        QVERIFY(!twin->scanner()->lampOn());
    }

  private:
    QTemporaryDir out_;
};

QTEST_MAIN(ScanControllerTest)
#include "scan_controller_test.moc"
