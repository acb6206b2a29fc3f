#pragma once
// Tells the benchmark, through a pipe, when a window has painted its first
// frame (and, where the benchmark waits for more, once that holds too), then
// ends the program. The programs of the startup and reattach benchmarks use
// it the same way.
#include <unistd.h>

#include <QApplication>
#include <QEvent>
#include <QObject>
#include <QTimer>
#include <QWidget>
#include <functional>

namespace kestrel::bench {

class FirstFrame : public QObject {
public:
    FirstFrame(QWidget& window, int fd, std::function<bool()> alsoWaitFor = {})
        : fd_(fd), alsoWaitFor_(std::move(alsoWaitFor)) {
        window.installEventFilter(this);
    }

    // Looks again whether everything waited for holds.
    void check() {
        if (!painted_ || reported_ || (alsoWaitFor_ && !alsoWaitFor_())) return;
        reported_ = true;
        const char done = 1;
        if (::write(fd_, &done, 1) != 1) ::_exit(2);
        ::close(fd_);
        QApplication::exit(0);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint && !painted_) {
            // Looked at once the paint in progress (the whole window) is done.
            QTimer::singleShot(0, this, [this] {
                painted_ = true;
                check();
            });
        }
        return QObject::eventFilter(watched, event);
    }

private:
    int fd_;
    std::function<bool()> alsoWaitFor_;
    bool painted_ = false;
    bool reported_ = false;
};

}  // namespace kestrel::bench
