// PlaceholderView: what the window shows where there is nothing to work on — an icon, a title
// and a line of explanation, centred ("No Scanner", "Scanner Not Supported").
#pragma once

#include <QWidget>

#include "ui/icons.h"

class QLabel;

namespace lumivex {

class PlaceholderView : public QWidget {
    Q_OBJECT

  public:
    PlaceholderView(UiIcon icon, const QString& title, QWidget* parent = nullptr);

    void setDescription(const QString& description);
    QString title() const;
    QString description() const;

  private:
    QLabel* title_;
    QLabel* description_;
};

}  // namespace lumivex
