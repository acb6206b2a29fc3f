#pragma once
// One live guest, whichever engine runs it. The library controller drives
// every machine through this interface. Both engines run the guest in a
// QEMUInstance (engine/qemu_instance.h), which outlives the application.
//
// Everything happens on the thread that created the session (the Qt main
// thread). Operations are coroutines that suspend while the engine works and
// throw the engine's error (VMError, or the platform's) unchanged. A session
// is made for one run of a guest and discarded after it has stopped.
#include <QCoro/QCoroTask>
#include <QObject>
#include <filesystem>
#include <optional>

#include "core/vm_error.h"
#include "engine/qemu_instance.h"

namespace kestrel {

class Session : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;
    ~Session() override = default;

    // Boots the guest, or, given its saved memory, resumes it from there.
    virtual QCoro::Task<> start(std::optional<std::filesystem::path> savedMemory = std::nullopt) = 0;
    virtual QCoro::Task<> pause() = 0;
    virtual QCoro::Task<> resume() = 0;
    // Asks the guest to shut down; returns once the request is delivered.
    virtual QCoro::Task<> shutdown() = 0;
    // Resets the guest's hardware at once; it boots again.
    virtual QCoro::Task<> restart() = 0;
    // Ends the guest at once, like pulling the power; returns once it has
    // ended, and the end is reported through stopped like any other.
    virtual QCoro::Task<> forceStop() = 0;
    // Writes the guest's memory to file; the guest is left paused. A failed
    // save leaves a guest that was running running again.
    virtual QCoro::Task<> saveSession(std::filesystem::path file) = 0;

    // Whether forceStop may be called now.
    virtual bool canStop() const = 0;
    // Whether the guest's QEMU answered when last asked. One taken over that
    // does not (stopped, stuck) is left running as it is; only a force stop,
    // which then needs no answer, ends it.
    virtual bool answering() const { return true; }
    // Before start: who the guest is (its record names it, so that a later
    // instance can reattach) and the lease its QEMU keeps held.
    virtual void identify(GuestIdentity) {}
    // The guest's screen as a VNC server on a Unix socket; empty when the
    // engine shows the guest in a window of its own.
    virtual std::filesystem::path displaySocket() const { return {}; }

signals:
    // The guest ended: by itself or by a forced stop (no error), or failed
    // (the error to show).
    // Emitted on the session's thread in an event of its own, so a receiver
    // may discard the session.
    void stopped(std::optional<kestrel::VMError> error);
    // A completed fraction, 0.0 to 1.0, of long work: an installation, or a
    // memory save (QEMU's transferred / total bytes).
    void progress(double fraction);
    // QEMU paused (true) or resumed the guest on its own account or someone
    // else's (QEMU's window or monitor, the guest), not by an operation of
    // this session.
    void pauseReported(bool paused);
};

}  // namespace kestrel

Q_DECLARE_METATYPE(std::optional<kestrel::VMError>)
