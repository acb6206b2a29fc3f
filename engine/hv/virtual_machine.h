#pragma once
// One virtual machine of a backend. Everything happens on the thread that
// created it (the main thread): operations are coroutines that suspend until
// the backend has finished, and the stopped signal tells of every end, an
// explicit stop() included (without an error).
#include <QCoro/QCoroTask>
#include <QObject>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/vm_error.h"
#include "engine/qemu_instance.h"
#include "engine/session.h"  // the stop report's meta-type, declared once with the session's

namespace kestrel::hv {

enum class State { stopped, running, paused, error, starting, pausing, resuming, stopping, saving, restoring };

std::string_view name(State state);

class VirtualMachine : public QObject {
    Q_OBJECT

public:
    ~VirtualMachine() override = default;

    State state() const { return state_; }
    bool canStart() const { return state_ == State::stopped || state_ == State::error; }
    bool canPause() const { return state_ == State::running; }
    bool canResume() const { return state_ == State::paused; }
    bool canStop() const { return state_ == State::running || state_ == State::paused; }
    bool canRequestStop() const { return state_ == State::running; }

    virtual QCoro::Task<> start() = 0;
    virtual QCoro::Task<> pause() = 0;
    virtual QCoro::Task<> resume() = 0;
    // Ends the machine at once, like pulling the power.
    virtual QCoro::Task<> stop() = 0;
    // Asks the guest to shut down; completes once the request is delivered.
    virtual QCoro::Task<> requestStop() = 0;
    // Resets a running machine at once, as its reset button: the guest boots
    // again without shutting down.
    virtual QCoro::Task<> reset() = 0;
    // Writes the memory and device state of a paused machine to the file.
    virtual QCoro::Task<> saveMachineState(std::filesystem::path file) = 0;
    // Loads a stopped machine from a saved file; it ends up paused.
    virtual QCoro::Task<> restoreMachineState(std::filesystem::path file) = 0;

    // Takes over a guest an earlier process launched (see GuestRecord).
    virtual QCoro::Task<> attach(GuestRecord record);
    // Who the guest is, for its record, and the lease its process holds.
    virtual void identify(GuestIdentity) {}
    // Whether the guest's process answered when last asked (see Session).
    virtual bool answering() const { return true; }

    // The Unix socket of the machine's VNC display; empty when it has none.
    virtual std::filesystem::path displaySocket() const { return {}; }

signals:
    void stateChanged();
    // QEMU paused or resumed the guest without an operation of this
    // machine's asking (its own window or monitor, the guest).
    void pauseReported(bool paused);
    // The machine ended: with no error when the guest shut itself down or
    // the host stopped it, else with what ended it. Emitted from within the
    // backend's report; a receiver that may destroy the machine acts in an
    // event of its own.
    void stopped(std::optional<kestrel::VMError> error);
    // The completed fraction, 0.0 to 1.0, of a state save in progress.
    void saveProgress(double fraction);

protected:
    void setState(State state);
    void reportGuestStop();
    void reportStopWithError(const VMError& error);
    void reportSaveProgress(double fraction);
    // The error every operation throws when the state does not allow it.
    [[noreturn]] void refuse(std::string_view operation) const;

private:
    State state_ = State::stopped;
};

}  // namespace kestrel::hv
