// ScanController: the desktop application's state and behaviour, without a window. The
// windows read its properties and call its actions; everything that is not Qt — the scan
// request, the flows, the status line's rules, the size summary — comes from the application
// layer (src/app), which the command line uses too.
//
// The controller lives on the main thread and is changed only there. The scanner job, the
// processing after it and every preview render run on the global QThreadPool; what they
// report comes back to the main thread as queued calls, one per event, in order. A property's
// change signal fires only when its value differs.
#pragma once

#include <QImage>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/activity.h"
#include "app/scanner_catalog.h"
#include "app/settings.h"
#include "asic/gl128_model.h"
#include "base/norm_rect.h"
#include "imaging/film_types.h"
#include "imaging/gray_bitmap.h"
#include "session/scan_job.h"
#include "usb/device_monitor.h"
#include "usb/device_watch.h"
#include "usb/scanner_source.h"

class QWidget;

namespace lumivex {

class FlowObserver;

class ScanController : public QObject {
    Q_OBJECT
    Q_PROPERTY(QVariant selectedScannerID READ selectedScannerIDVariant WRITE
                   setSelectedScannerIDVariant NOTIFY selectedScannerIDChanged)
    Q_PROPERTY(bool hasScannerInfo READ hasScannerInfo NOTIFY scannerInfoChanged)
    Q_PROPERTY(
        lumivex::ScanSettings settings READ settings WRITE setSettings NOTIFY settingsChanged)
    Q_PROPERTY(lumivex::NormRect crop READ crop WRITE setCrop NOTIFY cropChanged)
    Q_PROPERTY(bool hasOverview READ hasOverview NOTIFY overviewChanged)
    Q_PROPERTY(QVariant levels READ levelsVariant NOTIFY levelsChanged)
    Q_PROPERTY(QImage preview READ preview NOTIFY previewChanged)
    Q_PROPERTY(QString activityMessage READ activityMessage NOTIFY activityChanged)
    Q_PROPERTY(double activityProgress READ activityProgress NOTIFY activityChanged)
    Q_PROPERTY(bool isBusy READ isBusy NOTIFY activityChanged)
    Q_PROPERTY(QString lastSaved READ lastSaved NOTIFY lastSavedChanged)
    Q_PROPERTY(
        QString errorMessage READ errorMessage WRITE setErrorMessage NOTIFY errorMessageChanged)
    Q_PROPERTY(bool canStart READ canStart NOTIFY canStartChanged)
    Q_PROPERTY(bool isMultiExposureAvailable READ isMultiExposureAvailable NOTIFY
                   isMultiExposureAvailableChanged)
    Q_PROPERTY(QString summary READ summary NOTIFY summaryChanged)

  public:
    // Follows the scanners the watches report (the USB bus by default) and opens the chosen
    // one through `opener`. Settings are loaded from the user's settings file. The monitor is
    // started by the application when its window is first shown.
    explicit ScanController(QObject* parent = nullptr);
    ScanController(std::vector<std::shared_ptr<DeviceWatch>> watches, ScannerOpener opener,
                   QObject* parent = nullptr);
    ~ScanController() override;

    // The attached scanners, in the order they were first seen; scannersChanged follows
    // every change.
    DeviceMonitor& monitor() { return monitor_; }
    // Where virtual scanners attached later are registered.
    ScannerOpener& opener() { return opener_; }
    const std::vector<USBScanner>& scanners() const { return monitor_.scanners(); }

    const std::optional<uint64_t>& selectedScannerID() const { return selectedScannerID_; }
    void setSelectedScannerID(const std::optional<uint64_t>& id);
    // The same as a QVariant holding a quint64, invalid for none.
    QVariant selectedScannerIDVariant() const;
    void setSelectedScannerIDVariant(const QVariant& id);
    const std::optional<ScannerInfo>& scannerInfo() const { return scannerInfo_; }
    bool hasScannerInfo() const { return scannerInfo_.has_value(); }

    const ScanSettings& settings() const { return settings_; }
    // Every assignment is stored, equal or not.
    void setSettings(const ScanSettings& settings);

    const NormRect& crop() const { return crop_; }
    void setCrop(const NormRect& crop);

    const std::optional<GrayImage>& overview() const { return overview_; }
    bool hasOverview() const { return overview_.has_value(); }
    QImage preview() const { return preview_; }
    const std::optional<Levels>& levels() const { return levels_; }
    // The levels as a QVariant holding a lumivex::Levels, invalid for none.
    QVariant levelsVariant() const;
    const std::optional<Activity>& activity() const { return activity_.activity(); }
    QString activityMessage() const;
    double activityProgress() const;  // -1 without a progress value
    bool isBusy() const { return activity().has_value(); }
    bool jobRunning() const { return job_ != nullptr; }
    QString lastSaved() const { return lastSaved_; }
    QString errorMessage() const { return errorMessage_; }
    void setErrorMessage(const QString& message);

    bool canStart() const;
    bool isMultiExposureAvailable() const;
    QString summary() const;

    // Run once when the running job has ended (returned or failed); run at once when no
    // job runs. The quit confirmation waits with it for the scanner to be released.
    void whenScannerReleased(std::function<void()> action);

  public slots:
    void syncSelection();
    void takeOverview();
    void startScan();
    void cancel();
    void selectEntireFrame();
    // The window supplies the dialog's parent.
    void chooseFolder(QWidget* parent = nullptr);
    void showInFolder();

  signals:
    void scannersChanged();
    void selectedScannerIDChanged();
    void scannerInfoChanged();
    void settingsChanged();
    void cropChanged();
    void overviewChanged();
    void previewChanged();
    void levelsChanged();
    void activityChanged();
    void lastSavedChanged();
    void errorMessageChanged();
    void canStartChanged();
    void isMultiExposureAvailableChanged();
    void summaryChanged();

  private:
    struct Derived {
        bool canStart = false;
        bool multiExposure = false;
        QString summary;
    };
    class Observer;

    void scannerSelectionChanged();
    const USBScanner* selectedScanner() const;
    std::unique_ptr<ScannerSource> openSelected() const;
    bool beginJob();
    // What a job does on a pool thread with the opened scanner: it returns what the
    // controller then does with the result on the main thread.
    using JobResult = std::function<void(ScanController&)>;
    using JobWork = std::function<JobResult(ScannerSource&, ScanJob&, FlowObserver&)>;
    void startJob(JobWork work);
    void jobEvent(const ScanEvent& event);
    void scannerReleased();
    void processing(const std::string& message);
    void flowFailed(const QString& message);
    void setActivityIdle();
    void setOverview(std::optional<GrayImage> overview);
    void setLevels(const std::optional<Levels>& levels);
    void setPreview(const QImage& image);
    void setLastSaved(const QString& path);
    void refreshPreview();
    void updateDerived();

    ScannerOpener opener_;
    DeviceMonitor monitor_;
    std::optional<uint64_t> selectedScannerID_;
    std::optional<ScannerInfo> scannerInfo_;
    ScanSettings settings_;
    NormRect crop_;
    std::optional<GrayImage> overview_;
    QImage preview_;
    std::optional<Levels> levels_;
    ActivityModel activity_;
    QString lastSaved_;
    QString errorMessage_;
    std::shared_ptr<ScanJob> job_;
    std::function<void()> whenScannerReleased_;
    // Renders are numbered; only the last one started publishes.
    quint64 previewGeneration_ = 0;
    Derived derived_;
};

// The watches and the opener of the desktop application: the USB bus, and with `withVirtual`
// also a virtual OpticFilm 8100 that lists like an attached scanner.
struct DesktopScanners {
    std::vector<std::shared_ptr<DeviceWatch>> watches;
    ScannerOpener opener;
};
DesktopScanners desktopScanners(bool withVirtual);

// The 8-bit picture of a preview render as a QImage (grey, 8 bits per pixel, deep copy).
QImage imageOfBitmap(const GrayBitmap& bitmap);

}  // namespace lumivex
