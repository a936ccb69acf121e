// MainWindow: the application's one window, "Lumivex".
#pragma once

#include <QMainWindow>

namespace lumivex {

class MainWindow : public QMainWindow {
    Q_OBJECT

  public:
    static constexpr QSize kDefaultSize{1240, 800};
    static constexpr QSize kMinimumSize{900, 560};

    explicit MainWindow(QWidget* parent = nullptr);
};

}  // namespace lumivex
