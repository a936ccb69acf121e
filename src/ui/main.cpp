// lumivex-gui: the desktop application. `--virtual` lists the virtual scanner as if attached.
#include <QApplication>

#include "ui/main_window.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Lumivex"));
    QApplication::setDesktopFileName(QStringLiteral("lumivex"));
    lumivex::MainWindow window;
    window.show();
    return QApplication::exec();
}
