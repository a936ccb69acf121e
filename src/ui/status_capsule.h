// StatusCapsule: the status line floating over the bottom of the preview — what runs now with
// a spinner or a bar and "Cancel", or after a scan the saved file with "Show in Folder".
#pragma once

#include <QString>
#include <QWidget>
#include <optional>

class QLabel;
class QProgressBar;
class QPushButton;

namespace lumivex {

class BusySpinner;

// What runs now: the status text and, for a determinate bar, the fraction done (0…1).
struct ShownActivity {
    QString message;
    std::optional<double> progress;
};

// "Scanning… 42%": the message and the whole percentage, truncated (0.999 is 99 %, not 100 %).
QString activityText(const ShownActivity& activity);

// A cancel is already under way: the job has been asked to stop and asking again does nothing.
bool isCancelling(const ShownActivity& activity);

class StatusCapsule : public QWidget {
    Q_OBJECT

  public:
    static constexpr int kProgressBarWidth = 140;
    // Room around the drawn capsule for its shadow, in points; the shadow falls one point
    // down, so the capsule's bottom edge is kShadowRoom + 1 above the widget's.
    static constexpr int kShadowRoom = 5;
    // The saved file's name is shortened in the middle beyond this width, in points.
    static constexpr int kSavedTextWidth = 320;

    explicit StatusCapsule(QWidget* parent = nullptr);

    // The capsule shows itself while there is an activity or a saved file, and hides otherwise.
    void setState(const std::optional<ShownActivity>& activity,
                  const std::optional<QString>& lastSaved);

    QLabel* messageLabel() const { return message_; }
    QProgressBar* progressBar() const { return bar_; }
    BusySpinner* spinner() const { return spinner_; }
    QPushButton* cancelButton() const { return cancel_; }
    QLabel* savedIcon() const { return savedIcon_; }
    QPushButton* showInFolderButton() const { return showInFolder_; }

  signals:
    void cancelClicked();
    void showInFolderClicked();

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QLabel* message_;
    QProgressBar* bar_;
    BusySpinner* spinner_;
    QPushButton* cancel_;
    QLabel* savedIcon_;
    QPushButton* showInFolder_;
};

// A small indeterminate spinner: an arc turning while the widget is visible.
class BusySpinner : public QWidget {
    Q_OBJECT

  public:
    explicit BusySpinner(QWidget* parent = nullptr);
    QSize sizeHint() const override { return {16, 16}; }

  protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void timerEvent(QTimerEvent* event) override;

  private:
    int angle_ = 0;
    int timer_ = 0;
};

}  // namespace lumivex
