/*
 * Stacks an icon, a bold title and a dimmed, wrapping explanation in one column; the title is
 * fixed at construction, while the explanation starts empty and can be replaced at any time.
 */
#include "ui/placeholder_view.h"

#include <QLabel>
#include <QVBoxLayout>

namespace lumivex {

PlaceholderView::PlaceholderView(UiIcon icon, const QString& title, QWidget* parent)
    : QWidget(parent) {
    auto* image = new QLabel(this);
    image->setPixmap(uiIcon(icon).pixmap(48, 48));
    image->setAlignment(Qt::AlignCenter);
    title_ = new QLabel(title, this);
    QFont large = title_->font();
    large.setPointSizeF(large.pointSizeF() * 1.4);
    large.setBold(true);
    title_->setFont(large);
    title_->setAlignment(Qt::AlignCenter);
    description_ = new QLabel(this);
    description_->setWordWrap(true);
    description_->setAlignment(Qt::AlignCenter);
    description_->setForegroundRole(QPalette::PlaceholderText);
    // Plain text keeps Qt from guessing the format, so characters such as "<" in a description
    // appear as written.
    description_->setTextFormat(Qt::PlainText);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(40, 24, 40, 24);
    // This stretch and the equal one at the end share the spare height, which keeps the group
    // centred vertically.
    column->addStretch(1);
    column->addWidget(image);
    column->addSpacing(6);
    column->addWidget(title_);
    column->addWidget(description_);
    column->addStretch(1);
}

void PlaceholderView::setDescription(const QString& description) {
    description_->setText(description);
}

QString PlaceholderView::title() const {
    return title_->text();
}

QString PlaceholderView::description() const {
    return description_->text();
}

}  // namespace lumivex
