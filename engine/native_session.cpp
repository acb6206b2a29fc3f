#include "engine/native_session.h"

#include <QMetaObject>
#include <QPointer>
#include <exception>

#include "engine/hv/backend.h"

namespace kestrel {

template <typename Notify>
void NativeSession::post(Notify notify) {
    QMetaObject::invokeMethod(this, std::move(notify), Qt::QueuedConnection);
}

NativeSession::NativeSession(hv::Configuration config, QObject* parent)
    : Session(parent), vm_(config.backend->makeVirtualMachine(config)), config_(std::move(config)) {
    // The owner typically discards the session when it hears of the stop, so
    // the report must not reach it inside the backend's own call.
    connect(vm_.get(), &hv::VirtualMachine::stopped, this,
            [this](std::optional<VMError> error) { post([this, error] { emit stopped(error); }); });
    connect(vm_.get(), &hv::VirtualMachine::pauseReported, this,
            [this](bool paused) { post([this, paused] { emit pauseReported(paused); }); });
    connect(vm_.get(), &hv::VirtualMachine::saveProgress, this,
            [this](double fraction) { post([this, fraction] { emit progress(fraction); }); });
}

NativeSession::~NativeSession() {
    // Ends the observation first: a progress report running on another
    // thread finishes before anything of the session goes away.
    progressObservation_.reset();
    // The machine may report its end while it goes; nobody hears of it.
    vm_->disconnect(this);
}

QCoro::Task<> NativeSession::start(std::optional<std::filesystem::path> savedMemory) {
    if (savedMemory)
        co_await restoreSession(*savedMemory);
    else
        co_await vm_->start();
}

QCoro::Task<> NativeSession::attach(GuestRecord record) { co_await vm_->attach(std::move(record)); }

QCoro::Task<> NativeSession::pause() { co_await vm_->pause(); }

QCoro::Task<> NativeSession::resume() { co_await vm_->resume(); }

QCoro::Task<> NativeSession::forceStop() { co_await vm_->stop(); }

QCoro::Task<> NativeSession::shutdown() { co_await vm_->requestStop(); }

QCoro::Task<> NativeSession::saveSession(std::filesystem::path file) {
    config_.validateSaveRestoreSupport();
    QPointer self(this);
    const bool wasRunning = vm_->state() == hv::State::running;
    if (wasRunning) {
        co_await vm_->pause();
        if (!self) throw closedSessionError();
    }
    std::exception_ptr failure;
    try {
        co_await vm_->saveMachineState(file);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) co_return;
    if (wasRunning && self) {
        try {
            co_await vm_->resume();  // a failed save leaves the guest as it was
        } catch (const std::exception&) {
        }
    }
    std::rethrow_exception(failure);
}

QCoro::Task<> NativeSession::restoreSession(std::filesystem::path file) {
    QPointer self(this);
    co_await vm_->restoreMachineState(file);
    if (!self) throw closedSessionError();
    co_await vm_->resume();
}

QCoro::Task<> NativeSession::install(std::filesystem::path image) {
    QPointer self(this);
    installer_ = config_.backend->makeInstaller(*vm_, image);
    // The backend may report from any thread. The report is posted to the
    // session, so progress is emitted on the session's thread and dropped
    // when the session is gone by then.
    progressObservation_ =
        installer_->observeProgress([this](double fraction) { post([this, fraction] { emit progress(fraction); }); });
    std::exception_ptr failure;
    try {
        co_await installer_->install();
    } catch (...) {
        failure = std::current_exception();
    }
    if (self) {
        progressObservation_.reset();
        installer_.reset();
    }
    if (failure) std::rethrow_exception(failure);
}

}  // namespace kestrel
