/*
 * Builds the window once in the MainWindow constructor and afterwards redraws parts of it whenever
 * ScanController reports a change. The change signals lead to show functions or small lambdas that
 * read the controller's present value again, so handlers can run in any order and repeat without
 * harm. User actions travel the other way, from a widget's signal to a controller call, and come
 * back as a change signal. Code that rewrites the scanner list blocks the list's signals, which
 * keeps the two directions from feeding each other. Closing runs through closeEvent(),
 * askBeforeQuitting() and a controller callback that sets quitApproved_ and closes the window a
 * second time.
 */
#include "ui/main_window.h"

#include <QCloseEvent>
#include <QDesktopServices>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QShortcut>
#include <QSplitter>
#include <QStackedWidget>
#include <QStringList>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>
#include <filesystem>

#include "base/scanner_log.h"
#include "ui/histogram_view.h"
#include "ui/icons.h"
#include "ui/inspector_view.h"
#include "ui/placeholder_view.h"
#include "ui/preview_canvas.h"
#include "ui/scan_controller.h"
#include "ui/status_capsule.h"
#include "usb/device_monitor.h"

namespace lumivex {

namespace {

// The minimum and maximum widths bound how far a splitter handle can be dragged, while the ideal
// widths only set the starting sizes. Keep minimum <= ideal <= maximum for both panes.
constexpr int kSidebarMinimum = 180;
constexpr int kSidebarIdeal = 210;
constexpr int kSidebarMaximum = 280;
constexpr int kInspectorMinimum = 300;
constexpr int kInspectorIdeal = 352;
constexpr int kInspectorMaximum = 420;
// Space between the status line and the bottom of the preview area, in points.
constexpr int kCapsuleBottomSpace = 14;
// Levels are measured inside the selection less 3 % on every side; the histogram looks at
// the same pixels.
constexpr double kLevelsInset = 0.03;

const char kQuitQuestion[] = "A scan is in progress";
const char kQuitExplanation[] =
    "Quitting stops the scan. If the scanner is still calibrating it finishes that first, then "
    "returns its carriage home before Lumivex quits.";

// Gives nullptr both when no ID is set and when the ID is not in the list, so callers treat a
// scanner that has gone like no selection. The result points into the vector passed in and is
// valid only while that vector lives unchanged.
const USBScanner* findListed(const std::vector<USBScanner>& scanners,
                             const std::optional<uint64_t>& id) {
    for (const USBScanner& scanner : scanners) {
        if (id && scanner.id == *id) {
            return &scanner;
        }
    }
    return nullptr;
}

// Two scanners of the same model carry the same name in the list; the tip tells them apart
// by what the user can check on the device or the cable: serial number and USB port.
QString scannerRowTip(const USBScanner& scanner) {
    // Without a serial number the tip is the location alone; with one, the two are joined by a
    // centred dot.
    QStringList parts;
    if (!scanner.serial.empty()) {
        parts << QStringLiteral("Serial number %1").arg(QString::fromStdString(scanner.serial));
    }
    parts << QString::fromStdString(scanner.location);
    return parts.join(QStringLiteral(" · "));
}

}  // namespace

// The product ID is written as at least four lowercase hexadecimal digits padded with zeros, so
// 0x1825 gives "07b3:1825" and 0x2a gives "07b3:002a".
QString unsupportedScannerDescription(uint16_t productID) {
    return QStringLiteral(
               "This Plustek scanner (USB ID 07b3:%1) is not supported. Lumivex drives the "
               "OpticFilm 8100 (V2, 07b3:1824).")
        .arg(productID, 4, 16, QLatin1Char('0'));
}

// The order matters: the build functions create the widgets, the connections then use those
// pointers, and the first fill at the end needs both the widgets and the controller's present
// values.
MainWindow::MainWindow(ScanController& controller, QWidget* parent)
    : QMainWindow(parent), controller_(controller) {
    setObjectName(QStringLiteral("main"));
    setWindowTitle(QStringLiteral("Lumivex"));
    setWindowIcon(uiIcon(UiIcon::application));
    setMinimumSize(kMinimumSize);
    resize(kDefaultSize);

    auto* split = new QSplitter(Qt::Horizontal, this);
    split->setChildrenCollapsible(false);
    split->addWidget(buildSidebar());
    detail_ = new QStackedWidget(split);
    noScanner_ = new PlaceholderView(UiIcon::noScanner, QStringLiteral("No Scanner"), detail_);
    noScanner_->setDescription(
        QStringLiteral("Connect your Plustek OpticFilm scanner with USB and switch it on."));
    detail_->addWidget(noScanner_);
    detail_->addWidget(buildScannerPage());
    split->addWidget(detail_);
    // Extra width goes to the detail side when the window grows, so the sidebar keeps the width
    // the user gave it.
    split->setStretchFactor(0, 0);
    split->setStretchFactor(1, 1);
    // With the default window this starts as 210 for the sidebar and 1240 - 210 = 1030 for the
    // detail.
    split->setSizes({kSidebarIdeal, kDefaultSize.width() - kSidebarIdeal});
    setCentralWidget(split);
    buildMenu();

    auto& c = controller_;
    // The rows are rebuilt before syncSelection(), so if that call changes the selected ID,
    // showSelection() already finds the new rows to mark.
    connect(&c, &ScanController::scannersChanged, this, [this] {
        showScanners();
        controller_.syncSelection();
    });
    connect(&c, &ScanController::selectedScannerIDChanged, this, &MainWindow::showSelection);
    connect(&c, &ScanController::scannerInfoChanged, this, &MainWindow::showSelection);
    connect(&c, &ScanController::settingsChanged, this, &MainWindow::showSettings);
    connect(&c, &ScanController::cropChanged, this, [this] {
        canvas_->setCrop(controller_.crop());
        inspector_->setCrop(controller_.crop());
        if (controller_.settings().autoLevels) {
            showHistogram();
        }
    });
    connect(&c, &ScanController::previewChanged, this,
            [this] { canvas_->setImage(controller_.preview()); });
    connect(&c, &ScanController::overviewChanged, this, &MainWindow::showHistogram);
    connect(&c, &ScanController::levelsChanged, this, &MainWindow::showHistogram);
    connect(&c, &ScanController::activityChanged, this, &MainWindow::showActivity);
    connect(&c, &ScanController::lastSavedChanged, this, &MainWindow::showActivity);
    connect(&c, &ScanController::canStartChanged, this, &MainWindow::showActivity);
    connect(&c, &ScanController::errorMessageChanged, this, &MainWindow::showError);
    connect(&c, &ScanController::summaryChanged, this,
            [this] { inspector_->setSummary(controller_.summary()); });
    connect(&c, &ScanController::isMultiExposureAvailableChanged, this, [this] {
        inspector_->setMultiExposureAvailable(controller_.isMultiExposureAvailable());
    });

    // An edit on the canvas returns here through cropChanged. PreviewCanvas::setCrop() drops a
    // value equal to its own, so the echo of an edit neither repaints nor goes round again.
    connect(canvas_, &PreviewCanvas::cropEdited, &c, &ScanController::setCrop);
    connect(inspector_, &InspectorView::settingsEdited, &c, &ScanController::setSettings);
    connect(inspector_, &InspectorView::selectEntireFrameClicked, &c,
            &ScanController::selectEntireFrame);
    connect(inspector_, &InspectorView::chooseFolderClicked, this,
            [this] { controller_.chooseFolder(this); });
    connect(capsule_, &StatusCapsule::cancelClicked, &c, &ScanController::cancel);
    connect(capsule_, &StatusCapsule::showInFolderClicked, &c, &ScanController::showInFolder);

    // Signals report only later changes, so what the controller already holds is read once by
    // hand. Without this the window would stay blank until something changed.
    showScanners();
    showSelection();
    showSettings();
    canvas_->setCrop(c.crop());
    inspector_->setCrop(c.crop());
    inspector_->setSummary(c.summary());
    inspector_->setMultiExposureAvailable(c.isMultiExposureAvailable());
    canvas_->setImage(c.preview());
    showHistogram();
    showActivity();
    showError();
}

MainWindow::~MainWindow() = default;

QWidget* MainWindow::buildSidebar() {
    auto* sidebar = new QWidget(this);
    sidebar->setObjectName(QStringLiteral("sidebar"));
    sidebar->setMinimumWidth(kSidebarMinimum);
    sidebar->setMaximumWidth(kSidebarMaximum);
    auto* column = new QVBoxLayout(sidebar);
    column->setContentsMargins(8, 12, 8, 8);
    column->setSpacing(4);
    auto* header = new QLabel(QStringLiteral("Devices"), sidebar);
    QFont small = header->font();
    small.setBold(true);
    small.setPointSizeF(small.pointSizeF() * 0.9);
    header->setFont(small);
    header->setForegroundRole(QPalette::PlaceholderText);
    header->setContentsMargins(6, 0, 0, 0);
    column->addWidget(header);

    scanners_ = new QListWidget(sidebar);
    scanners_->setObjectName(QStringLiteral("scannerList"));
    scanners_->setSelectionMode(QAbstractItemView::SingleSelection);
    scanners_->setFrameShape(QFrame::NoFrame);
    scanners_->setIconSize(QSize(18, 18));
    scanners_->viewport()->setAutoFillBackground(false);
    scanners_->setStyleSheet(
        QStringLiteral("QListWidget { background: transparent; }"
                       "QListWidget::item { padding: 4px 2px; }"));
    column->addWidget(scanners_, 1);
    // Only choices made by the user should arrive here, because showScanners() and showSelection()
    // block the list's signals while they change it. An emptied selection is ignored and leaves
    // the controller's choice as it is; the flag test also keeps out the "No scanners connected"
    // row, which carries no ID.
    connect(scanners_, &QListWidget::itemSelectionChanged, this, [this] {
        const QList<QListWidgetItem*> chosen = scanners_->selectedItems();
        if (!chosen.isEmpty() && chosen.front()->flags().testFlag(Qt::ItemIsSelectable)) {
            controller_.setSelectedScannerID(chosen.front()->data(Qt::UserRole).toULongLong());
        }
    });
    return sidebar;
}

// Creates canvas_, unsupported_, capsule_ and inspector_, and the command bar's buttons through
// buildCommandBar(). It has to run before the constructor connects or fills any of them.
QWidget* MainWindow::buildScannerPage() {
    scannerPage_ = new QWidget(this);
    auto* row = new QHBoxLayout(scannerPage_);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);

    auto* middle = new QWidget(scannerPage_);
    auto* column = new QVBoxLayout(middle);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    canvasArea_ = new QWidget(middle);
    canvasArea_->setObjectName(QStringLiteral("canvasArea"));
    auto* areaLayout = new QVBoxLayout(canvasArea_);
    areaLayout->setContentsMargins(0, 0, 0, 0);
    canvasStack_ = new QStackedWidget(canvasArea_);
    canvas_ = new PreviewCanvas(canvasStack_);
    unsupported_ =
        new PlaceholderView(UiIcon::warning, QStringLiteral("Scanner Not Supported"), canvasStack_);
    canvasStack_->addWidget(canvas_);
    canvasStack_->addWidget(unsupported_);
    areaLayout->addWidget(canvasStack_);
    // The status line floats over the preview, outside the layout, placed on every resize.
    capsule_ = new StatusCapsule(canvasArea_);
    // Two events can misplace the capsule: its area changes size, or its own contents ask for a
    // new layout. Both are caught in eventFilter(), and the filters are installed only after both
    // widgets exist.
    canvasArea_->installEventFilter(this);
    capsule_->installEventFilter(this);

    auto* divider = new QFrame(middle);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    column->addWidget(canvasArea_, 1);
    column->addWidget(divider);
    column->addWidget(buildCommandBar());

    inspector_ = new InspectorView(scannerPage_);
    // Never narrower than its form needs, so no control is cut off at the window's edge.
    const int inspectorMinimum = std::min(
        std::max(kInspectorMinimum, inspector_->minimumSizeHint().width()), kInspectorMaximum);
    // If the form asks for 380, the minimum becomes 380 and the ideal rises from 352 to 380. A
    // request of 450 is held at 420, so the minimum can't pass the maximum set below.
    const int inspectorIdeal = std::max(kInspectorIdeal, inspectorMinimum);
    inspector_->setMinimumWidth(inspectorMinimum);
    inspector_->setMaximumWidth(kInspectorMaximum);

    auto* split = new QSplitter(Qt::Horizontal, scannerPage_);
    split->setChildrenCollapsible(false);
    split->addWidget(middle);
    split->addWidget(inspector_);
    split->setStretchFactor(0, 1);
    split->setStretchFactor(1, 0);
    // With an ideal inspector width of 352 the middle starts at 1240 - 210 - 352 = 678. Later
    // width changes go to the middle, which alone has a stretch factor.
    split->setSizes({kDefaultSize.width() - kSidebarIdeal - inspectorIdeal, inspectorIdeal});
    row->addWidget(split);
    return scannerPage_;
}

QWidget* MainWindow::buildCommandBar() {
    auto* bar = new QWidget(this);
    bar->setObjectName(QStringLiteral("commandBar"));
    bar->setAutoFillBackground(true);
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(16, 10, 16, 10);
    row->setSpacing(12);
    detailsButton_ = new QPushButton(QStringLiteral("Hide Details"), bar);
    overviewButton_ = new QPushButton(QStringLiteral("Overview"), bar);
    overviewButton_->setToolTip(QStringLiteral("Overview (Ctrl+Shift+O)"));
    scanButton_ = new QPushButton(QStringLiteral("Scan"), bar);
    // Outside a QDialog the default flag doesn't route Return to the button from other widgets,
    // which is why the shortcuts further down are needed.
    scanButton_->setDefault(true);
    for (QPushButton* button : {detailsButton_, overviewButton_, scanButton_}) {
        button->setAutoDefault(false);
        button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    }
    row->addWidget(detailsButton_);
    row->addStretch(1);
    row->addWidget(overviewButton_);
    row->addWidget(scanButton_);

    connect(detailsButton_, &QPushButton::clicked, this,
            [this] { setDetailsShown(!detailsShown()); });
    connect(overviewButton_, &QPushButton::clicked, &controller_, &ScanController::takeOverview);
    connect(scanButton_, &QPushButton::clicked, &controller_, &ScanController::startScan);

    // "Scan" is the window's default button: Return presses it, but only while it can be
    // pressed.
    for (int key : {Qt::Key_Return, Qt::Key_Enter}) {
        auto* shortcut = new QShortcut(QKeySequence(key), this);
        connect(shortcut, &QShortcut::activated, this, [this] {
            // isVisible() is false while the "No Scanner" page covers the command bar, so Return
            // does nothing there even if the button is enabled.
            if (scanButton_->isEnabled() && scanButton_->isVisible()) {
                scanButton_->click();
            }
        });
    }
    return bar;
}

// The menu actions call the same controller slots as the buttons. showActivity() enables and
// disables both together, so a new way to start or cancel a scan has to be added there as well.
void MainWindow::buildMenu() {
    QMenu* menu = menuBar()->addMenu(QStringLiteral("&Scan"));
    overviewAction_ = menu->addAction(QStringLiteral("Overview"));
    overviewAction_->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_O));
    scanAction_ = menu->addAction(QStringLiteral("Scan"));
    scanAction_->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_S));
    menu->addSeparator();
    cancelAction_ = menu->addAction(QStringLiteral("Cancel"));
    cancelAction_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Period));
    menu->addSeparator();
    showLogAction_ = menu->addAction(QStringLiteral("Show Scanner Log"));
    menu->addSeparator();
    QAction* quit = menu->addAction(QStringLiteral("Quit"));
    quit->setShortcut(QKeySequence::Quit);
    quit->setMenuRole(QAction::QuitRole);

    connect(overviewAction_, &QAction::triggered, &controller_, &ScanController::takeOverview);
    connect(scanAction_, &QAction::triggered, &controller_, &ScanController::startScan);
    connect(cancelAction_, &QAction::triggered, &controller_, &ScanController::cancel);
    connect(showLogAction_, &QAction::triggered, this, &MainWindow::openScannerLog);
    // Quitting goes through close() rather than ending the application directly, so that
    // closeEvent() can hold it back while a job runs.
    connect(quit, &QAction::triggered, this, &QWidget::close);
}

// The outer stack is asked first because canvasStack_ keeps its last page while it is covered:
// after an unsupported scanner is unplugged it can still stand on unsupported_ although "No
// Scanner" is what the user sees.
const PlaceholderView* MainWindow::shownPlaceholder() const {
    if (detail_->currentWidget() == noScanner_) {
        return noScanner_;
    }
    return canvasStack_->currentWidget() == unsupported_ ? unsupported_ : nullptr;
}

bool MainWindow::detailsShown() const {
    // isHidden() tells whether the inspector itself was hidden. isVisible() would also be false
    // before the window is shown or while the "No Scanner" page is in front, and the details
    // button would then toggle the wrong way.
    return !inspector_->isHidden();
}

void MainWindow::setDetailsShown(bool shown) {
    inspector_->setVisible(shown);
    detailsButton_->setText(shown ? QStringLiteral("Hide Details")
                                  : QStringLiteral("Show Details"));
}

void MainWindow::showScanners() {
    // Clearing and refilling must not look like a choice by the user, which would be sent to the
    // controller as a new selected ID.
    const QSignalBlocker blocker(scanners_);
    scanners_->clear();
    const std::vector<USBScanner>& listed = controller_.scanners();
    if (listed.empty()) {
        auto* empty = new QListWidgetItem(QStringLiteral("No scanners connected"), scanners_);
        // Without flags the row can't be selected or focused, and the selection handler relies on
        // that to tell it from a scanner.
        empty->setFlags(Qt::NoItemFlags);
        empty->setForeground(palette().color(QPalette::PlaceholderText));
    }
    for (const USBScanner& scanner : listed) {
        auto* item = new QListWidgetItem(uiIcon(UiIcon::scannerRow),
                                         QString::fromStdString(displayName(scanner)), scanners_);
        item->setData(Qt::UserRole, QVariant::fromValue<qulonglong>(scanner.id));
        item->setToolTip(scannerRowTip(scanner));
    }
    // clear() dropped the marked row along with the old items, so the selection is applied again
    // to the new ones. The blocker inside showSelection() nests: when it ends, it restores the
    // blocked state set here.
    showSelection();
}

// Chooses between three states: no listed scanner shows noScanner_, a scanner with info shows the
// canvas, and a scanner without info shows unsupported_. The window title follows the same choice.
void MainWindow::showSelection() {
    const std::optional<uint64_t> id = controller_.selectedScannerID();
    const USBScanner* selected = findListed(controller_.scanners(), id);
    {
        // The blocker covers only the marking of the row. Without it setSelected() would fire
        // itemSelectionChanged and call back into the controller in the middle of a redraw.
        const QSignalBlocker blocker(scanners_);
        scanners_->clearSelection();
        for (int row = 0; row < scanners_->count(); ++row) {
            QListWidgetItem* item = scanners_->item(row);
            // Reading *id is valid here because findListed() returns a scanner only when the ID
            // has a value; the test of selected must stay in front.
            if (selected && item->data(Qt::UserRole).toULongLong() == *id) {
                item->setSelected(true);
                scanners_->setCurrentItem(item);
            }
        }
    }
    if (!selected) {
        detail_->setCurrentWidget(noScanner_);
        setWindowTitle(QStringLiteral("Lumivex"));
        return;
    }
    detail_->setCurrentWidget(scannerPage_);
    const std::optional<ScannerInfo>& info = controller_.scannerInfo();
    if (info) {
        canvasStack_->setCurrentWidget(canvas_);
        // The aspect is width over height, so a frame of 36 by 24 gives 1.5. The canvas ignores a
        // result that is zero, negative or not a number and keeps its previous one.
        canvas_->setPlaceholderAspect(info->frameWidthMM / info->frameHeightMM);
        setWindowTitle(QString::fromStdString(info->model));
    } else {
        unsupported_->setDescription(unsupportedScannerDescription(selected->productID));
        canvasStack_->setCurrentWidget(unsupported_);
        setWindowTitle(QString::fromStdString(displayName(*selected)));
    }
    inspector_->setScannerInfo(info);
    placeCapsule();
}

void MainWindow::showSettings() {
    const ScanSettings& settings = controller_.settings();
    canvas_->setOrientation(settings.orientation);
    inspector_->setSettings(settings);
}

// Serves the activity, last saved and can-start signals alike, working out the whole state each
// time instead of tracking which part changed.
void MainWindow::showActivity() {
    const std::optional<Activity>& activity = controller_.activity();
    std::optional<ShownActivity> shown;
    if (activity) {
        shown = ShownActivity{QString::fromStdString(activity->message), activity->progress};
    }
    std::optional<QString> saved;
    // The controller's empty string becomes "no value" for the capsule, so it doesn't have to tell
    // an empty name from a missing one.
    if (!controller_.lastSaved().isEmpty()) {
        saved = controller_.lastSaved();
    }
    capsule_->setState(shown, saved);
    placeCapsule();

    const bool idle = !activity.has_value();
    // Locking the canvas also ends a drag in progress, so the selection can't be moved by the
    // mouse once an activity has begun.
    canvas_->setEditable(idle);
    inspector_->setBusy(!idle);
    // Starting and cancelling are not simple opposites: Cancel follows the presence of an
    // activity, while the start controls follow canStart(), so both can be disabled at once.
    const bool canStart = controller_.canStart();
    for (QPushButton* button : {overviewButton_, scanButton_}) {
        button->setEnabled(canStart);
    }
    overviewAction_->setEnabled(canStart);
    scanAction_->setEnabled(canStart);
    cancelAction_->setEnabled(!idle);
}

void MainWindow::showHistogram() {
    HistogramView* histogram = inspector_->histogram();
    const std::optional<GrayImage>& overview = controller_.overview();
    // Without an overview there are no pixels to count, so bars and level marks are both cleared;
    // otherwise those of an earlier picture would remain.
    if (!overview) {
        histogram->setHistogram({});
        histogram->setLevels(std::nullopt);
        return;
    }
    const NormRect crop = normalizedRect(controller_.crop());
    // The inset is a share of the selection, not of the picture. A selection from 0.2 to 0.7 is
    // 0.5 wide, loses 0.015 on each side and is measured from 0.215 to 0.685.
    const double insetX = (crop.x2 - crop.x1) * kLevelsInset;
    const double insetY = (crop.y2 - crop.y1) * kLevelsInset;
    const NormRect measured{crop.x1 + insetX, crop.y1 + insetY, crop.x2 - insetX, crop.y2 - insetY};
    histogram->setHistogram(grayHistogram(*overview, measured, HistogramView::kBins));
    histogram->setLevels(controller_.levels());
}

// Keeps at most one alert. A new message replaces the text of the open one, and an empty message
// closes it.
void MainWindow::showError() {
    const QString message = controller_.errorMessage();
    if (message.isEmpty()) {
        if (errorAlert_) {
            errorAlert_->close();
        }
        return;
    }
    if (errorAlert_) {
        errorAlert_->setInformativeText(message);
        return;
    }
    errorAlert_ = new QMessageBox(QMessageBox::Warning, QStringLiteral("Scan Failed"),
                                  QStringLiteral("Scan Failed"), QMessageBox::Ok, this);
    errorAlert_->setInformativeText(message);
    // Qt sizes message boxes to their shortest lines; driver messages read better wider.
    errorAlert_->setStyleSheet(
        QStringLiteral("QLabel#qt_msgbox_label { font-weight: bold; } "
                       "QLabel#qt_msgbox_informativelabel { min-width: 340px; }"));
    // Closing deletes the box, and errorAlert_, being a QPointer, then becomes null by itself.
    // That is what lets the next error create a new alert.
    errorAlert_->setAttribute(Qt::WA_DeleteOnClose);
    errorAlert_->setWindowModality(Qt::WindowModal);
    // However the alert goes away — OK, Escape, closing it — the message is dismissed.
    connect(errorAlert_, &QMessageBox::finished, this,
            [this] { controller_.setErrorMessage(QString()); });
    // open() returns at once, unlike exec(), so controller signals go on being handled by the
    // normal event loop while the alert is up.
    errorAlert_->open();
}

// Can be called at any time: it does nothing before the capsule exists or while it is hidden.
// Otherwise it fits the capsule to its contents, limits it to the area, centres it and brings it
// to the front.
void MainWindow::placeCapsule() {
    if (!capsule_ || capsule_->isHidden()) {
        return;
    }
    capsule_->adjustSize();
    const QSize area = canvasArea_->size();
    const QSize size = capsule_->size().boundedTo(area);
    // The capsule's own margin holds its shadow; the 14 points are measured from the drawn
    // capsule.
    const int below = StatusCapsule::kShadowRoom + 1;
    // In an area 800 wide a capsule 300 wide starts at x = 250. The bottom edge of the widget lies
    // 14 above the area's edge, moved down again by the shadow margin.
    capsule_->setGeometry((area.width() - size.width()) / 2,
                          area.height() - size.height() - kCapsuleBottomSpace + below, size.width(),
                          size.height());
    capsule_->raise();
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
    if ((watched == canvasArea_ && event->type() == QEvent::Resize) ||
        (watched == capsule_ && event->type() == QEvent::LayoutRequest)) {
        placeCapsule();
    }
    // The event is passed on after placing the capsule, so the watched widgets still handle their
    // own resize and layout.
    return QMainWindow::eventFilter(watched, event);
}

void MainWindow::resizeEvent(QResizeEvent* event) {
    QMainWindow::resizeEvent(event);
    placeCapsule();
}

void MainWindow::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    // Show events come again when the window is hidden and shown once more; the flag keeps the
    // monitor from being started twice.
    if (!firstShown_) {
        firstShown_ = true;
        // Scanners are followed from the moment the window is first on screen.
        controller_.monitor().start();
    }
}

// Runs twice in a confirmed quit: first it refuses and asks, then, once quitApproved_ is set, it
// accepts without looking at the job again.
void MainWindow::closeEvent(QCloseEvent* event) {
    // Processing that runs after the scanner was released does not hold the window.
    if (quitApproved_ || !controller_.jobRunning()) {
        event->accept();
        return;
    }
    event->ignore();
    askBeforeQuitting();
}

void MainWindow::askBeforeQuitting() {
    // A second attempt to close while the question is open only brings it forward, so no two
    // confirmations can register the callback side by side.
    if (quitConfirmation_) {
        quitConfirmation_->raise();
        return;
    }
    quitConfirmation_ =
        new QMessageBox(QMessageBox::Warning, QStringLiteral("Lumivex"),
                        QString::fromUtf8(kQuitQuestion), QMessageBox::NoButton, this);
    quitConfirmation_->setInformativeText(QString::fromUtf8(kQuitExplanation));
    quitConfirmation_->setStyleSheet(
        QStringLiteral("QLabel#qt_msgbox_label { font-weight: bold; } "
                       "QLabel#qt_msgbox_informativelabel { min-width: 340px; }"));
    QPushButton* keep =
        quitConfirmation_->addButton(QStringLiteral("Keep Scanning"), QMessageBox::RejectRole);
    QPushButton* stop = quitConfirmation_->addButton(QStringLiteral("Stop Scan and Quit"),
                                                     QMessageBox::DestructiveRole);
    // Return and Escape both lead to "Keep Scanning", so stopping the scan takes a deliberate
    // choice of the other button.
    quitConfirmation_->setDefaultButton(keep);
    quitConfirmation_->setEscapeButton(keep);
    quitConfirmation_->setAttribute(Qt::WA_DeleteOnClose);
    quitConfirmation_->setWindowModality(Qt::WindowModal);
    connect(quitConfirmation_, &QMessageBox::buttonClicked, this,
            [this, stop](QAbstractButton* clicked) {
                if (clicked != stop) {
                    return;
                }
                // The window closes only once the job has parked the carriage and released
                // the scanner; the controller runs this after the job has ended, returned or
                // failed.
                controller_.whenScannerReleased([window = QPointer<MainWindow>(this)] {
                    if (window) {
                        window->quitApproved_ = true;
                        window->close();
                    }
                });
                controller_.cancel();
            });
    quitConfirmation_->open();
}

void MainWindow::openScannerLog() {
    const std::filesystem::path log = scannerLogPath();
    std::error_code error;
    // The overload with an error code reports failure as false instead of throwing, so a log that
    // is missing or can't be checked simply opens nothing.
    if (std::filesystem::exists(log, error)) {
        QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(log.string())));
    }
}

}  // namespace lumivex
