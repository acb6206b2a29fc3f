#pragma once
// One virtual machine of a backend. Everything happens on the thread that
// created it (the main thread): operations are coroutines that suspend until
// the backend has finished, and the delegate hears of stops the host did not
// ask for. An explicit stop() is not reported to the delegate.
#include <QCoro/QCoroTask>
#include <QObject>
#include <filesystem>
#include <string_view>

#include "core/vm_error.h"

namespace kestrel::hv {

enum class State { stopped, running, paused, error, starting, pausing, resuming, stopping, saving, restoring };

std::string_view name(State state);

class VirtualMachine;

class VirtualMachineDelegate {
public:
    virtual ~VirtualMachineDelegate() = default;
    // The guest shut itself down.
    virtual void guestDidStop(VirtualMachine& vm) = 0;
    // The machine ended for any other reason than a host request.
    virtual void didStopWithError(VirtualMachine& vm, const VMError& error) = 0;
};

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

    // Not owned; the delegate must outlive the machine or be cleared.
    void setDelegate(VirtualMachineDelegate* delegate) { delegate_ = delegate; }

    virtual QCoro::Task<> start() = 0;
    virtual QCoro::Task<> pause() = 0;
    virtual QCoro::Task<> resume() = 0;
    // Ends the machine at once, like pulling the power.
    virtual QCoro::Task<> stop() = 0;
    // Asks the guest to shut down; completes once the request is delivered.
    virtual QCoro::Task<> requestStop() = 0;
    // Writes the memory and device state of a paused machine to the file.
    virtual QCoro::Task<> saveMachineState(std::filesystem::path file) = 0;
    // Loads a stopped machine from a saved file; it ends up paused.
    virtual QCoro::Task<> restoreMachineState(std::filesystem::path file) = 0;

    // The Unix socket of the machine's VNC display; empty when it has none.
    virtual std::filesystem::path displaySocket() const { return {}; }

signals:
    void stateChanged();

protected:
    void setState(State state);
    void reportGuestStop();
    void reportStopWithError(const VMError& error);
    // The error every operation throws when the state does not allow it.
    [[noreturn]] void refuse(std::string_view operation) const;

private:
    State state_ = State::stopped;
    VirtualMachineDelegate* delegate_ = nullptr;
};

}  // namespace kestrel::hv
