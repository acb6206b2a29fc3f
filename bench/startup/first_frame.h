#pragma once
// Tells the benchmark, through a pipe, when a window has painted its first
// frame, then ends the program. Both programs of the startup benchmark use
// it the same way.
#include <unistd.h>

#include <QApplication>
#include <QEvent>
#include <QObject>
#include <QTimer>
#include <QWidget>

namespace kestrel::bench {

class FirstFrame : public QObject {
public:
    FirstFrame(QWidget& window, int fd) : fd_(fd) { window.installEventFilter(this); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint && !seen_) {
            seen_ = true;
            // Reported once the paint in progress (the whole window) is done.
            QTimer::singleShot(0, this, [this] {
                const char done = 1;
                if (::write(fd_, &done, 1) != 1) ::_exit(2);
                ::close(fd_);
                QApplication::exit(0);
            });
        }
        return QObject::eventFilter(watched, event);
    }

private:
    int fd_;
    bool seen_ = false;
};

}  // namespace kestrel::bench
