#pragma once
// SIGINT, SIGTERM and SIGHUP delivered as a Qt signal on the main thread; SIGPIPE
// made harmless. The handler
// only writes the signal's number to a pipe; a notifier reads it in the
// event loop, where the program may do anything. Engine processes start with
// the default handling again (handlers do not survive exec).
#include <QObject>

class QSocketNotifier;

namespace kestrel {

class SignalPipe : public QObject {
    Q_OBJECT

public:
    // Installs the handlers; one instance per process.
    explicit SignalPipe(QObject* parent = nullptr);
    // Restores the default handling.
    ~SignalPipe() override;

signals:
    void received(int signal);

private:
    QSocketNotifier* notifier_;
};

}  // namespace kestrel
