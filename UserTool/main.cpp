#include <QApplication>
#include <QDesktopWidget>
#include <QScreen>

#include "mainwindow.h"

int main(int argc, char* argv[]) {
    QApplication a(argc, argv);
    // The window hides to the tray; closing it must not end the program.
    QApplication::setQuitOnLastWindowClosed(false);
    if (!CheckStart()) {
        MainWindow second(false);
        return 0;
    }
    MainWindow w(true);
    if (QScreen* s = QGuiApplication::primaryScreen()) w.move(s->availableGeometry().center() - w.rect().center());
    w.show();
    return a.exec();
}
