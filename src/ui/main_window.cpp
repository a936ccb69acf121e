#include "ui/main_window.h"

#include "ui/icons.h"

namespace lumivex {

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent) {
    setObjectName(QStringLiteral("main"));
    setWindowTitle(QStringLiteral("Lumivex"));
    setWindowIcon(uiIcon(UiIcon::application));
    setMinimumSize(kMinimumSize);
    resize(kDefaultSize);
}

}  // namespace lumivex
