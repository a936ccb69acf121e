/*
 * Drives the main window and its controller through a scripted session with virtual scanners,
 * saves a PNG at each stage and ends the application with 0 or 1. It stays on the main thread: run
 * starts an action, then waitFor handles events until the controller's state shows the result.
 * Stages build on the settings, selection and devices left by earlier ones, so their order
 * matters.
 */
#include "ui/screenshot_tour.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QPainter>
#include <QScreen>
#include <QThread>
#include <cstdio>

#include "ui/main_window.h"
#include "ui/scan_controller.h"
#include "virtual/virtual_device_watch.h"
#include "virtual/virtual_scanner.h"
#include "virtual/virtual_scanner_source.h"

namespace lumivex {

namespace {

constexpr int kStepTimeoutMs = 120'000;
// A selection that frames the scene of the virtual film, in frame coordinates.
const NormRect kTourSelection{0.44, 0.2, 0.97, 0.97};

}  // namespace

ScreenshotTour::ScreenshotTour(MainWindow& window, ScanController& controller,
                               VirtualDeviceWatch& devices, QString folder)
    : window_(window), controller_(controller), devices_(devices), folder_(std::move(folder)) {}

// Tests the condition before the clock, so one that already holds succeeds at once. The timeout is
// checked between rounds of event handling, so a slow handler can overrun it.
bool ScreenshotTour::waitFor(const std::function<bool()>& condition, int timeoutMs) {
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (clock.elapsed() > timeoutMs) {
            return false;
        }
        // Jobs and renders report to the controller through calls queued on this thread; sleeping
        // alone would never let them arrive.
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

void ScreenshotTour::capture(const QString& name) {
    // Let layouts settle and everything repaint before the picture is taken.
    for (int i = 0; i < 5; ++i) {
        QApplication::processEvents();
        QThread::msleep(20);
    }
    // On a real display the screen holds the window together with its alerts; the offscreen
    // platform has no screen contents, so there the window draws itself.
    QPixmap shot;
    if (QScreen* screen = window_.screen(); screen && QApplication::platformName() == "xcb") {
        const QRect frame = window_.frameGeometry();
        shot = screen->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height());
    }
    // Also the fallback when the grab on xcb returned nothing.
    if (shot.isNull()) {
        shot = window_.grab();
    }
    save(shot, name);
}

void ScreenshotTour::save(const QPixmap& shot, const QString& name) {
    const QString path = QDir(folder_).filePath(name + QStringLiteral(".png"));
    shot.save(path);
    std::fprintf(stderr, "screenshot: %s\n", qPrintable(path));
}

uint64_t ScreenshotTour::attach(uint16_t productID, const char* fault) {
    VirtualScannerOptions options;
    if (fault) {
        applyVirtualFault(options.faults, fault);
    }
    auto twin = std::make_shared<VirtualScannerSource>(options);
    const uint64_t id = devices_.attach(productID, "", options.serialNumber);
    // The id exists only after the attach. The controller lists the device through a queued call,
    // so the opener knows its source before the scanner can be selected.
    controller_.opener().addVirtual(id, twin);
    return id;
}

void ScreenshotTour::run() {
    bool ok = QDir().mkpath(folder_);
    // After one failure, later steps return false without waiting, but the actions and captures
    // between them still run.
    auto step = [&](const char* what, const std::function<bool()>& condition) {
        if (ok && !waitFor(condition, kStepTimeoutMs)) {
            std::fprintf(stderr, "screenshot tour: gave up waiting for %s\n", what);
            ok = false;
        }
        return ok;
    };
    auto idle = [this] { return !controller_.activity().has_value(); };

    // Scans go to a folder of the tour's own, never into the user's pictures.
    ScanSettings settings = controller_.settings();
    settings.folderPath = QDir(folder_).filePath(QStringLiteral("scans")).toStdString();
    settings.baseName = "Roll 12";
    controller_.setSettings(settings);

    capture(QStringLiteral("1-no-scanner"));

    const uint64_t scanner = attach(kOpticFilm8100V2ProductID, nullptr);
    step("the virtual scanner", [this] { return controller_.hasScannerInfo(); });
    capture(QStringLiteral("2-idle-before-overview"));

    controller_.takeOverview();
    // Idle alone is too early: the activity ends right after the overview is stored, while its
    // preview is still rendering on a pool thread.
    step("the overview", [&] { return idle() && !controller_.preview().isNull(); });
    settings = controller_.settings();
    settings.orientation.rotation = 90;
    controller_.setSettings(settings);
    controller_.setCrop(kTourSelection);
    // The old landscape picture stays in place until the new render is published, so the portrait
    // shape marks its arrival.
    step("the turned preview",
         [&] { return controller_.preview().height() > controller_.preview().width(); });
    capture(QStringLiteral("3-overview-with-selection"));

    settings = controller_.settings();
    settings.resolution = 1200;
    controller_.setSettings(settings);
    // The virtual scanner is fast: the bar is pictured the moment it passes 30 %, drawn by the
    // window itself before any later event is handled.
    bool barShot = false;
    const QMetaObject::Connection barWatch =
        connect(&controller_, &ScanController::activityChanged, this, [&] {
            const auto& activity = controller_.activity();
            if (!barShot && activity && activity->progress && *activity->progress >= 0.3) {
                barShot = true;
                // Calls save directly because capture handles events first, which would let the
                // bar move on. If progress jumps from 0.28 to 0.35, the picture shows 0.35.
                save(window_.grab(), QStringLiteral("4-scan-in-progress"));
            }
        });
    controller_.startScan();
    step("the scan's progress bar", [&] { return barShot; });
    // The handler refers to locals of this function and must not outlive them.
    disconnect(barWatch);
    // Starting a job clears the last saved path, so a path here comes from this scan.
    step("the saved file", [&] { return idle() && !controller_.lastSaved().isEmpty(); });
    capture(QStringLiteral("5-saved"));

    // A second scanner whose motor is stuck: its scan fails in the driver.
    const uint64_t stuck = attach(kOpticFilm8100V2ProductID, "stuck-motor");
    // Selecting an id that is not listed yet would leave the controller without scanner info, and
    // startScan would do nothing.
    step("the second scanner", [this] { return controller_.scanners().size() == 2; });
    controller_.setSelectedScannerID(stuck);
    settings = controller_.settings();
    settings.resolution = 300;
    controller_.setSettings(settings);
    controller_.startScan();
    step("the failure alert", [this] { return window_.errorAlert() != nullptr; });
    capture(QStringLiteral("7-scan-failed"));
    if (window_.errorAlert()) {
        window_.errorAlert()->accept();
    }

    step("the end of the failed job", [this] { return !controller_.jobRunning(); });
    devices_.detach(stuck);
    devices_.detach(scanner);
    attach(0x1825, nullptr);
    // Scanner info is also empty when nothing is selected, so the selection is checked too.
    step("the unsupported scanner", [this] {
        return controller_.selectedScannerID().has_value() && !controller_.hasScannerInfo();
    });
    capture(QStringLiteral("6-unsupported-scanner"));

    // This takes effect only in a running event loop, so run has to be called from inside one.
    QApplication::exit(ok ? 0 : 1);
}

}  // namespace lumivex
