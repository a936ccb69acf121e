/*
 * Draws the rounded status panel and decides which of its parts show. setState picks the state: a
 * running activity wins over a saved file, and with neither the whole widget hides. A progress
 * value selects the bar, its absence the spinner. Button clicks leave as signals and are not acted
 * on here. Visibility also drives the spinner, whose timer runs from its show event to its hide
 * event, so setState has no timer to manage.
 */
#include "ui/status_capsule.h"

#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <cmath>

#include "ui/icons.h"

namespace lumivex {

namespace {

constexpr int kProgressSteps = 1000;

}  // namespace

QString activityText(const ShownActivity& activity) {
    QString text = activity.message;
    if (activity.progress) {
        const int percent = int(std::trunc(*activity.progress * 100));
        // The marker is filled in before the text is appended, so a "%1" inside the message itself
        // stays as it is.
        text += QStringLiteral(" %1%").arg(percent);
    }
    return text;
}

bool isCancelling(const ShownActivity& activity) {
    // The state is recognised by the message's first letters, case included, so rewording that
    // status text would leave Cancel enabled during a cancel.
    return activity.message.startsWith(QStringLiteral("Cancelling"));
}

StatusCapsule::StatusCapsule(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("statusCapsule"));
    setAttribute(Qt::WA_TranslucentBackground);

    spinner_ = new BusySpinner(this);
    bar_ = new QProgressBar(this);
    bar_->setRange(0, kProgressSteps);
    bar_->setTextVisible(false);
    bar_->setFixedWidth(kProgressBarWidth);
    bar_->setMaximumHeight(8);
    savedIcon_ = new QLabel(this);
    savedIcon_->setPixmap(uiIcon(UiIcon::saved).pixmap(16, 16));
    message_ = new QLabel(this);
    message_->setObjectName(QStringLiteral("statusMessage"));
    // A file name that happens to contain markup is shown literally instead of being rendered as
    // rich text.
    message_->setTextFormat(Qt::PlainText);
    cancel_ = new QPushButton(QStringLiteral("Cancel"), this);
    showInFolder_ = new QPushButton(QStringLiteral("Show in Folder"), this);
    for (QPushButton* button : {cancel_, showInFolder_}) {
        button->setAutoDefault(false);
        button->setFocusPolicy(Qt::TabFocus);
    }

    auto* row = new QHBoxLayout(this);
    row->setSpacing(10);
    row->setContentsMargins(14 + StatusCapsule::kShadowRoom, 8 + StatusCapsule::kShadowRoom,
                            14 + StatusCapsule::kShadowRoom, 8 + StatusCapsule::kShadowRoom);
    for (QWidget* item : std::initializer_list<QWidget*>{spinner_, bar_, savedIcon_, message_,
                                                         cancel_, showInFolder_}) {
        row->addWidget(item, 0, Qt::AlignVCenter);
    }

    connect(cancel_, &QPushButton::clicked, this, &StatusCapsule::cancelClicked);
    connect(showInFolder_, &QPushButton::clicked, this, &StatusCapsule::showInFolderClicked);
    // Touches every child, so it must come after they are all built.
    setState(std::nullopt, std::nullopt);
}

void StatusCapsule::setState(const std::optional<ShownActivity>& activity,
                             const std::optional<QString>& lastSaved) {
    const bool running = activity.has_value();
    const bool saved = !running && lastSaved.has_value();
    const bool determinate = running && activity->progress.has_value();

    spinner_->setVisible(running && !determinate);
    bar_->setVisible(determinate);
    if (determinate) {
        // 0.425 becomes step 425 of 1000. QProgressBar ignores a value outside its range, so
        // without the clamp the bar would keep its previous position.
        bar_->setValue(int(std::clamp(*activity->progress, 0.0, 1.0) * kProgressSteps));
    }
    cancel_->setVisible(running);
    // The activity is dereferenced only when running is true; the order of the two operands
    // matters.
    cancel_->setEnabled(running && !isCancelling(*activity));
    savedIcon_->setVisible(saved);
    showInFolder_->setVisible(saved);

    if (running) {
        message_->setText(activityText(*activity));
        message_->setToolTip({});
    } else if (saved) {
        const QString text = QStringLiteral("Saved “%1”").arg(QFileInfo(*lastSaved).fileName());
        // The width limit covers the whole sentence, "Saved" and the quotes included; the tooltip
        // keeps the full path.
        message_->setText(
            message_->fontMetrics().elidedText(text, Qt::ElideMiddle, kSavedTextWidth));
        message_->setToolTip(*lastSaved);
    }
    setVisible(running || saved);
    // Hidden children take no room in the layout, so the fitting size changes with the state.
    adjustSize();
}

void StatusCapsule::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF capsule =
        QRectF(rect()).adjusted(StatusCapsule::kShadowRoom, StatusCapsule::kShadowRoom - 1,
                                -StatusCapsule::kShadowRoom, -StatusCapsule::kShadowRoom - 1);
    const double radius = capsule.height() / 2;

    // Shadow: black at 15 %, a 4-point blur, one point down.
    painter.setPen(Qt::NoPen);
    // Four stacked shapes, largest first, imitate the blur: the weights 1 to 4 add up to 10,
    // giving alphas 3, 7, 11 and 15 that pile up towards the capsule. The largest reaches 4 points
    // out and so stays inside kShadowRoom.
    for (int ring = 4; ring >= 1; --ring) {
        painter.setBrush(QColor(0, 0, 0, int(255 * 0.15 * (5 - ring) / 10.0)));
        const QRectF shadow = capsule.translated(0, 1).adjusted(-ring, -ring, ring, ring);
        painter.drawRoundedRect(shadow, radius + ring, radius + ring);
    }
    // A translucent, slightly lightened panel over the picture.
    QColor panel = palette().color(QPalette::Window).lighter(104);
    panel.setAlphaF(0.94);
    painter.setBrush(panel);
    painter.setPen(QPen(QColor(0, 0, 0, 28), 0.5));
    painter.drawRoundedRect(capsule, radius, radius);
}

BusySpinner::BusySpinner(QWidget* parent) : QWidget(parent) {
    setFixedSize(16, 16);
}

void BusySpinner::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF ring = QRectF(rect()).adjusted(2, 2, -2, -2);
    QColor faint = palette().color(QPalette::WindowText);
    faint.setAlphaF(0.15);
    painter.setPen(QPen(faint, 2));
    painter.drawEllipse(ring);
    QColor strong = palette().color(QPalette::WindowText);
    strong.setAlphaF(0.7);
    painter.setPen(QPen(strong, 2, Qt::SolidLine, Qt::RoundCap));
    // Qt counts arc angles in sixteenths of a degree, anticlockwise, so the minus sign turns the
    // 100-degree arc clockwise.
    painter.drawArc(ring, -angle_ * 16, 100 * 16);
}

void BusySpinner::showEvent(QShowEvent*) {
    // Zero means no timer; the check keeps a repeated show event from starting a second one whose
    // id would be lost.
    if (timer_ == 0) {
        timer_ = startTimer(40);
    }
}

void BusySpinner::hideEvent(QHideEvent*) {
    if (timer_ != 0) {
        killTimer(timer_);
        timer_ = 0;
    }
}

void BusySpinner::timerEvent(QTimerEvent*) {
    // Twelve steps of 30 degrees at 40 ms make one turn in about half a second.
    angle_ = (angle_ + 30) % 360;
    update();
}

}  // namespace lumivex
