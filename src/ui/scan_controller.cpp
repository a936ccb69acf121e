#include "ui/scan_controller.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QFileDialog>
#include <QFileInfo>
#include <QMetaObject>
#include <QPointer>
#include <QThreadPool>
#include <QUrl>
#include <exception>
#include <utility>

#include "app/failure_message.h"
#include "app/scan_flows.h"
#include "app/scan_request.h"
#include "app/scanner_catalog.h"
#include "app/size_summary.h"
#include "base/scanner_error.h"
#include "imaging/film_render.h"
#include "usb/usb_device_watch.h"
#include "virtual/virtual_device_watch.h"
#include "virtual/virtual_scanner_source.h"

namespace lumivex {
namespace {

// The message a failure shows; anything that is not a ScannerError still says what happened.
QString messageOf(std::exception_ptr failure) {
    return QString::fromStdString(failureMessage(failure));
}

// Runs `action` on the main thread with the controller, unless the controller is gone by
// then. The application object is the queue's context: it outlives every controller, so the
// call is never made on an object that has been destroyed meanwhile.
template <typename F>
void postToMainThread(QPointer<ScanController> target, F action) {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [target, action = std::move(action)]() mutable {
            if (target) {
                action(*target);
            }
        },
        Qt::QueuedConnection);
}

}  // namespace

// Hands what a flow reports from the pool's threads to the controller on the main thread,
// one queued call per report, so they arrive in the order they were made. A controller
// that is gone by then receives nothing.
class ScanController::Observer final : public FlowObserver {
  public:
    // Made on the main thread, where the controller can be watched safely.
    explicit Observer(ScanController* controller) : target_(controller) {}

    void jobEvent(const ScanEvent& event) override {
        post([event](ScanController& c) { c.jobEvent(event); });
    }
    void scannerReleased() override {
        post([](ScanController& c) { c.scannerReleased(); });
    }
    void processing(const std::string& message) override {
        post([message](ScanController& c) { c.processing(message); });
    }
    template <typename F>
    void post(F action) {
        postToMainThread(target_, std::move(action));
    }

  private:
    QPointer<ScanController> target_;
};

QImage imageOfBitmap(const GrayBitmap& bitmap) {
    QImage image(bitmap.data.data(), bitmap.width, bitmap.height, bitmap.bytesPerRow,
                 QImage::Format_Grayscale8);
    return image.copy();
}

DesktopScanners desktopScanners(bool withVirtual) {
    DesktopScanners setup{{makeUsbDeviceWatch()}, ScannerOpener()};
    if (withVirtual) {
        auto watch = std::make_shared<VirtualDeviceWatch>();
        auto twin = std::make_shared<VirtualScannerSource>();
        setup.opener.addVirtual(watch->attachScanner(twin->scanner()->options().serialNumber),
                                twin);
        setup.watches.push_back(watch);
    }
    return setup;
}

ScanController::ScanController(QObject* parent)
    : ScanController({makeUsbDeviceWatch()}, ScannerOpener(), parent) {}

ScanController::ScanController(std::vector<std::shared_ptr<DeviceWatch>> watches,
                               ScannerOpener opener, QObject* parent)
    : QObject(parent),
      opener_(std::move(opener)),
      // The watches report from their own threads; the list changes on this one.
      monitor_(std::move(watches),
               [this](std::function<void()> change) {
                   QMetaObject::invokeMethod(this, std::move(change), Qt::QueuedConnection);
               }),
      settings_(loadSettings()) {
    monitor_.onChange([this] { emit scannersChanged(); });
    derived_ = Derived{canStart(), isMultiExposureAvailable(), summary()};
}

ScanController::~ScanController() {
    // A job still running finds no controller for its reports; it releases the scanner on
    // its own thread. Asking it to stop keeps that short.
    if (job_) {
        job_->requestCancel();
    }
}

void ScanController::setSelectedScannerID(const std::optional<uint64_t>& id) {
    if (id == selectedScannerID_) {
        return;
    }
    selectedScannerID_ = id;
    emit selectedScannerIDChanged();
    scannerSelectionChanged();
}

QVariant ScanController::selectedScannerIDVariant() const {
    return selectedScannerID_ ? QVariant::fromValue(quint64{*selectedScannerID_}) : QVariant();
}

void ScanController::setSelectedScannerIDVariant(const QVariant& id) {
    setSelectedScannerID(id.isValid() ? std::optional<uint64_t>(id.value<quint64>())
                                      : std::nullopt);
}

QVariant ScanController::levelsVariant() const {
    return levels_ ? QVariant::fromValue(*levels_) : QVariant();
}

const USBScanner* ScanController::selectedScanner() const {
    for (const auto& s : scanners()) {
        if (selectedScannerID_ && s.id == *selectedScannerID_) {
            return &s;
        }
    }
    return nullptr;
}

void ScanController::syncSelection() {
    if (selectedScanner() != nullptr) {
        return;
    }
    setSelectedScannerID(scanners().empty() ? std::nullopt
                                            : std::optional<uint64_t>(scanners().front().id));
}

void ScanController::scannerSelectionChanged() {
    setOverview(std::nullopt);
    setLevels(std::nullopt);
    setCrop(NormRect{});

    std::optional<ScannerInfo> info;
    if (const USBScanner* s = selectedScanner()) {
        info = scannerInfoForProduct(s->productID);
    }
    if (info != scannerInfo_) {
        scannerInfo_ = info;
        emit scannerInfoChanged();
    }
    if (scannerInfo_) {
        const int corrected = correctedResolution(settings_.resolution, scannerInfo_->resolutions);
        if (corrected != settings_.resolution) {
            ScanSettings s = settings_;
            s.resolution = corrected;
            setSettings(s);
        }
    }
    updateDerived();
}

void ScanController::setSettings(const ScanSettings& settings) {
    saveSettings(settings);
    if (settings == settings_) {
        return;
    }
    const bool refresh = settings.adjustments != settings_.adjustments ||
                         settings.orientation != settings_.orientation ||
                         settings.autoLevels != settings_.autoLevels;
    settings_ = settings;
    emit settingsChanged();
    updateDerived();
    if (refresh) {
        refreshPreview();
    }
}

void ScanController::setCrop(const NormRect& crop) {
    if (crop == crop_) {
        return;
    }
    crop_ = crop;
    emit cropChanged();
    updateDerived();
    if (settings_.autoLevels) {
        refreshPreview();
    }
}

void ScanController::selectEntireFrame() {
    setCrop(NormRect{});
}

QString ScanController::activityMessage() const {
    return activity() ? QString::fromStdString(activity()->message) : QString();
}

double ScanController::activityProgress() const {
    return activity() && activity()->progress ? *activity()->progress : -1.0;
}

void ScanController::setErrorMessage(const QString& message) {
    if (message == errorMessage_) {
        return;
    }
    errorMessage_ = message;
    emit errorMessageChanged();
}

bool ScanController::canStart() const {
    return !activity() && scannerInfo_.has_value();
}

bool ScanController::isMultiExposureAvailable() const {
    return lumivex::isMultiExposureAvailable(scannerInfo_, settings_.resolution);
}

QString ScanController::summary() const {
    return QString::fromStdString(sizeSummary(scannerInfo_, crop_, settings_));
}

void ScanController::updateDerived() {
    const Derived now{canStart(), isMultiExposureAvailable(), summary()};
    const Derived before = std::exchange(derived_, now);
    if (now.canStart != before.canStart) {
        emit canStartChanged();
    }
    if (now.multiExposure != before.multiExposure) {
        emit isMultiExposureAvailableChanged();
    }
    if (now.summary != before.summary) {
        emit summaryChanged();
    }
}

void ScanController::whenScannerReleased(std::function<void()> action) {
    if (!job_) {
        if (action) {
            action();
        }
        return;
    }
    whenScannerReleased_ = std::move(action);
}

std::unique_ptr<ScannerSource> ScanController::openSelected() const {
    if (const USBScanner* s = selectedScanner()) {
        return opener_.sourceFor(*s);
    }
    throw ScannerError::notFound(
        "No Plustek scanner found. Connect the scanner with USB and switch it on.");
}

bool ScanController::beginJob() {
    if (!canStart()) {
        return false;
    }
    setLastSaved(QString());
    activity_.jobStarted();
    job_ = std::make_shared<ScanJob>();
    emit activityChanged();
    updateDerived();
    return true;
}

// Opens the selected scanner and runs `work` on a pool thread. A scanner that cannot be
// opened and a work that throws both end the job with the failure's message.
void ScanController::startJob(JobWork work) {
    if (!beginJob()) {
        return;
    }
    std::shared_ptr<ScannerSource> source;
    try {
        source = openSelected();
    } catch (...) {
        flowFailed(messageOf(std::current_exception()));
        return;
    }
    auto job = job_;
    auto observer = std::make_shared<Observer>(this);
    QThreadPool::globalInstance()->start([job, source, observer, work = std::move(work)] {
        try {
            JobResult result = work(*source, *job, *observer);
            observer->post([result = std::move(result)](ScanController& c) {
                result(c);
                c.setActivityIdle();
            });
        } catch (...) {
            const QString message = messageOf(std::current_exception());
            observer->post([message](ScanController& c) { c.flowFailed(message); });
        }
    });
}

void ScanController::takeOverview() {
    startJob([](ScannerSource& source, ScanJob& job, FlowObserver& observer) -> JobResult {
        // Shared so that the result stays copyable; the controller takes the image over.
        auto gray =
            std::make_shared<std::optional<GrayImage>>(runOverviewFlow(source, job, observer));
        return [gray](ScanController& c) {
            // An overview the user cancelled while it was being finished is dropped: it has
            // nothing to keep, and the user was told it is being cancelled. (A scan's file,
            // once written, is reported all the same: it is on the disk.)
            if (*gray && !c.activity_.cancelledByUser()) {
                c.setOverview(std::move(*gray));
            }
        };
    });
}

void ScanController::startScan() {
    const ScanRequest request = makeScanRequest(settings_, crop_, levels_, scannerInfo_);
    startJob([request](ScannerSource& source, ScanJob& job, FlowObserver& observer) -> JobResult {
        const std::optional<ScanOutcome> outcome = runScanFlow(source, request, job, observer);
        const bool open = request.settings.openAfterScan;
        return [outcome, open](ScanController& c) {
            if (outcome) {
                const QString path = QString::fromStdString(outcome->file.string());
                c.setLastSaved(path);
                if (open) {
                    QDesktopServices::openUrl(QUrl::fromLocalFile(path));
                }
            }
        };
    });
}

void ScanController::cancel() {
    if (!job_) {
        return;
    }
    job_->requestCancel();
    if (activity_.cancelRequested()) {
        emit activityChanged();
    }
}

void ScanController::jobEvent(const ScanEvent& event) {
    if (!job_) {
        return;  // a late event of a job that has ended
    }
    if (activity_.handle(event)) {
        emit activityChanged();
    }
}

void ScanController::scannerReleased() {
    if (!job_) {
        return;
    }
    job_.reset();
    activity_.jobEnded();
    emit activityChanged();
    updateDerived();
    if (auto action = std::exchange(whenScannerReleased_, nullptr)) {
        action();
    }
}

void ScanController::processing(const std::string& message) {
    if (activity_.processing(message)) {
        emit activityChanged();
    }
    updateDerived();
}

void ScanController::flowFailed(const QString& message) {
    // A flow refused before its job started has released nothing yet: the job ends here.
    scannerReleased();
    setErrorMessage(message);
    setActivityIdle();
}

void ScanController::setActivityIdle() {
    if (!activity_.activity() && !activity_.jobRunning()) {
        return;
    }
    activity_.idle();
    emit activityChanged();
    updateDerived();
}

void ScanController::setOverview(std::optional<GrayImage> overview) {
    if (!overview && !overview_) {
        setPreview(QImage());
        return;
    }
    overview_ = std::move(overview);
    emit overviewChanged();
    refreshPreview();
}

void ScanController::setLevels(const std::optional<Levels>& levels) {
    if (levels == levels_) {
        return;
    }
    levels_ = levels;
    emit levelsChanged();
}

void ScanController::setPreview(const QImage& image) {
    if (image == preview_) {
        return;
    }
    preview_ = image;
    emit previewChanged();
}

void ScanController::setLastSaved(const QString& path) {
    if (path == lastSaved_) {
        return;
    }
    lastSaved_ = path;
    emit lastSavedChanged();
}

void ScanController::refreshPreview() {
    const quint64 generation = ++previewGeneration_;
    if (!overview_) {
        setPreview(QImage());
        return;
    }
    // The render works on snapshots; the overview is shared, not copied.
    auto overview = std::make_shared<const GrayImage>(*overview_);
    const NormRect crop = crop_;
    const std::optional<Levels> levels = levels_;
    const ScanSettings settings = settings_;
    QPointer<ScanController> self = this;
    QThreadPool::globalInstance()->start([=] {
        const PreviewRender render = renderOverviewPreview(*overview, crop, levels, settings);
        const QImage image = render.bitmap ? imageOfBitmap(*render.bitmap) : QImage();
        const Levels used = render.levels;
        postToMainThread(self, [generation, image, used](ScanController& c) {
            // Only the last render started publishes; an older one is dropped.
            if (generation != c.previewGeneration_) {
                return;
            }
            c.setPreview(image);
            c.setLevels(used);
        });
    });
}

void ScanController::chooseFolder(QWidget* parent) {
    const QString folder = QFileDialog::getExistingDirectory(
        parent, QStringLiteral("Choose"), QString::fromStdString(settings_.folderPath),
        QFileDialog::ShowDirsOnly);
    if (folder.isEmpty()) {
        return;
    }
    ScanSettings s = settings_;
    s.folderPath = folder.toStdString();
    setSettings(s);
}

void ScanController::showInFolder() {
    if (lastSaved_.isEmpty()) {
        return;
    }
    const QUrl file = QUrl::fromLocalFile(lastSaved_);
    // The freedesktop file-manager interface selects the file in its folder; without a file
    // manager that offers it, the folder opens in the desktop's default handler.
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"),
        QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    call << QStringList{file.toString()} << QString();
    const QDBusMessage reply = QDBusConnection::sessionBus().call(call, QDBus::Block, 3000);
    if (reply.type() != QDBusMessage::ReplyMessage) {
        QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(lastSaved_).absolutePath()));
    }
}

}  // namespace lumivex
