// lumivex-gui: the desktop application. `--virtual` lists the virtual scanner as an attached
// OpticFilm 8100, so the whole application can be tried without the device.
#include <QApplication>
#include <QCommandLineParser>
#include <QTimer>
#include <memory>

#include "base/openmp_wait_policy.h"
#include "ui/main_window.h"
#include "ui/scan_controller.h"
#include "ui/screenshot_tour.h"
#include "virtual/virtual_device_watch.h"

int main(int argc, char** argv) {
    lumivex::restartWithPassiveOpenMpWait(argv);
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Lumivex"));
    QApplication::setApplicationDisplayName(QStringLiteral("Lumivex"));
    QApplication::setDesktopFileName(QStringLiteral("lumivex"));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Scans black-and-white film with the Plustek "
                       "OpticFilm 8100."));
    parser.addHelpOption();
    const QCommandLineOption virtualScanner(
        QStringLiteral("virtual"), QStringLiteral("List the virtual scanner as if attached."));
    // Drives the window through its states on virtual scanners and saves a picture of each
    // into the folder (scripts/screenshots.sh).
    QCommandLineOption tour(QStringLiteral("screenshot-tour"), QString(), QStringLiteral("folder"));
    tour.setFlags(QCommandLineOption::HiddenFromHelp);
    parser.addOption(virtualScanner);
    parser.addOption(tour);
    parser.process(app);

    const bool touring = parser.isSet(tour);
    lumivex::DesktopScanners scanners =
        lumivex::desktopScanners(parser.isSet(virtualScanner) && !touring);
    // The tour attaches and detaches its virtual scanners itself, starting with none.
    auto tourDevices = std::make_shared<lumivex::VirtualDeviceWatch>();
    if (touring) {
        scanners.watches.push_back(tourDevices);
    }
    lumivex::ScanController controller(std::move(scanners.watches), std::move(scanners.opener));
    lumivex::MainWindow window(controller);
    window.show();

    std::unique_ptr<lumivex::ScreenshotTour> screenshots;
    if (touring) {
        screenshots = std::make_unique<lumivex::ScreenshotTour>(window, controller, *tourDevices,
                                                                parser.value(tour));
        QTimer::singleShot(500, screenshots.get(), &lumivex::ScreenshotTour::run);
    }
    return QApplication::exec();
}
