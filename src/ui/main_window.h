// MainWindow: the application's one window, "Lumivex" — the attached scanners in a sidebar,
// the preview with the status line and the command bar in the middle, the inspector on the
// right, and the "Scan" menu.
//
// It is a thin view of the ScanController: it shows the controller's properties and calls its
// actions, and keeps only whether the inspector is shown. It also guards quitting: while the
// scanner is in use it asks first, and "Stop Scan and Quit" closes the window only once the
// job has parked the carriage and released the scanner.
#pragma once

#include <QMainWindow>
#include <QMessageBox>
#include <QPointer>

class QAction;
class QLabel;
class QListWidget;
class QPushButton;
class QStackedWidget;

namespace lumivex {

class InspectorView;
class PlaceholderView;
class PreviewCanvas;
class ScanController;
class StatusCapsule;

// "This Plustek scanner (USB ID 07b3:1825) is not supported. …"
QString unsupportedScannerDescription(uint16_t productID);

class MainWindow : public QMainWindow {
    Q_OBJECT

  public:
    static constexpr QSize kDefaultSize{1240, 800};
    static constexpr QSize kMinimumSize{900, 560};

    explicit MainWindow(ScanController& controller, QWidget* parent = nullptr);
    ~MainWindow() override;

    // The parts of the window, for tests and screenshots.
    QListWidget* scannerList() const { return scanners_; }
    PreviewCanvas* canvas() const { return canvas_; }
    StatusCapsule* statusCapsule() const { return capsule_; }
    InspectorView* inspector() const { return inspector_; }
    QPushButton* detailsButton() const { return detailsButton_; }
    QPushButton* overviewButton() const { return overviewButton_; }
    QPushButton* scanButton() const { return scanButton_; }
    QAction* overviewAction() const { return overviewAction_; }
    QAction* scanAction() const { return scanAction_; }
    QAction* cancelAction() const { return cancelAction_; }
    QAction* showLogAction() const { return showLogAction_; }
    // The placeholder shown now in place of the preview or the whole detail; none when the
    // preview canvas is shown.
    const PlaceholderView* shownPlaceholder() const;
    // The open "Scan Failed" alert and quit confirmation, when shown.
    QMessageBox* errorAlert() const { return errorAlert_; }
    QMessageBox* quitConfirmation() const { return quitConfirmation_; }
    bool detailsShown() const;

  protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    QWidget* buildSidebar();
    QWidget* buildScannerPage();
    QWidget* buildCommandBar();
    void buildMenu();

    void showScanners();
    void showSelection();
    void showActivity();
    void showSettings();
    void showHistogram();
    void showError();
    void placeCapsule();
    void setDetailsShown(bool shown);
    void askBeforeQuitting();
    void openScannerLog();

    ScanController& controller_;
    bool firstShown_ = false;
    bool quitApproved_ = false;

    QListWidget* scanners_ = nullptr;
    QStackedWidget* detail_ = nullptr;
    PlaceholderView* noScanner_ = nullptr;
    QWidget* scannerPage_ = nullptr;
    QWidget* canvasArea_ = nullptr;
    QStackedWidget* canvasStack_ = nullptr;
    PreviewCanvas* canvas_ = nullptr;
    PlaceholderView* unsupported_ = nullptr;
    StatusCapsule* capsule_ = nullptr;
    InspectorView* inspector_ = nullptr;
    QPushButton* detailsButton_ = nullptr;
    QPushButton* overviewButton_ = nullptr;
    QPushButton* scanButton_ = nullptr;
    QAction* overviewAction_ = nullptr;
    QAction* scanAction_ = nullptr;
    QAction* cancelAction_ = nullptr;
    QAction* showLogAction_ = nullptr;
    QPointer<QMessageBox> errorAlert_;
    QPointer<QMessageBox> quitConfirmation_;
};

}  // namespace lumivex
