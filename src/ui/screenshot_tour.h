// ScreenshotTour: a hidden mode of lumivex-gui (`--screenshot-tour FOLDER`) that drives the
// window on the virtual scanner through the states a user meets and saves a PNG of each, so
// the application can be looked at as a person sees it after every change
// (scripts/screenshots.sh runs it under a virtual X display).
#pragma once

#include <QObject>
#include <QPixmap>
#include <QString>
#include <cstdint>
#include <functional>

namespace lumivex {

class MainWindow;
class ScanController;
class VirtualDeviceWatch;

class ScreenshotTour : public QObject {
    Q_OBJECT

  public:
    ScreenshotTour(MainWindow& window, ScanController& controller, VirtualDeviceWatch& devices,
                   QString folder);

    // Runs the whole tour (inside the event loop) and then quits the application, with exit
    // status 1 when a state was not reached in time.
    void run();

  private:
    // Attaches a virtual scanner (with a fault as the command line names it) and the twin its
    // jobs open.
    uint64_t attach(uint16_t productID, const char* fault);
    bool waitFor(const std::function<bool()>& condition, int timeoutMs);
    // A picture of the window as the screen shows it, alerts included, after the window has
    // settled.
    void capture(const QString& name);
    void save(const QPixmap& shot, const QString& name);

    MainWindow& window_;
    ScanController& controller_;
    VirtualDeviceWatch& devices_;
    QString folder_;
};

}  // namespace lumivex
