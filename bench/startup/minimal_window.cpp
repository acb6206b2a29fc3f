// The yardstick of the startup benchmark: a Qt Widgets program that shows an
// empty main window of the application's size. Usage: minimal_window FD
#include <QMainWindow>
#include <cstdlib>

#include "bench/startup/first_frame.h"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const int fd = std::atoi(argv[1]);
    QApplication application(argc, argv);
    QMainWindow window;
    window.resize(1240, 820);
    kestrel::bench::FirstFrame frame(window, fd);
    window.show();
    return QApplication::exec();
}
