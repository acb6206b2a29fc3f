#pragma once
// Notices a guest that QEMU has stopped for good while it should run: a
// failure of the accelerator ("internal-error", for example KVM unable to run
// the firmware) or a crash the guest reported ("guest-panicked"). QEMU keeps
// the process alive in both states, so without a look at the status the
// machine would show as running with a dead guest.
//
// The watch asks "query-status" once a second, one exchange at a time, on the
// QMP client's background pool. Polling rather than a second monitor for
// events: the Windows launch plan has exactly one control socket, and each
// exchange of the client is self-contained, consuming no events.
#include <QCoro/QCoroTask>
#include <QObject>
#include <QTimer>
#include <chrono>
#include <functional>

#include "core/vm_error.h"
#include "engine/qmp_commands.h"

namespace kestrel {

// What QEMU did and what the user can do about it, in the subject's words.
VMError faultError(QMP::RunStatus status, QMP::Subject subject);

// No Q_OBJECT: it declares no signals of its own.
class GuestWatch : public QObject {
public:
    // onFault is called once, on this object's thread, with the status found;
    // the watch has stopped by then.
    GuestWatch(QMP::Monitor monitor, std::function<void(QMP::RunStatus)> onFault, QObject* parent = nullptr,
               std::chrono::milliseconds interval = std::chrono::seconds(1));

    void start();
    void stop();
    bool active() const { return timer_.isActive(); }

private:
    QCoro::Task<> look();

    QMP::Monitor monitor_;
    std::function<void(QMP::RunStatus)> onFault_;
    QTimer timer_;
    bool looking_ = false;
};

}  // namespace kestrel
