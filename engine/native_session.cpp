#include "engine/native_session.h"

#include <QMetaObject>
#include <QPointer>
#include <exception>

#include "engine/hv/backend.h"

namespace kestrel {

namespace {
VMError sessionClosed() { return VMError("The virtual machine session was closed."); }
}  // namespace

NativeSession::NativeSession(hv::Configuration config)
    : vm_(config.backend->makeVirtualMachine(config)), config_(std::move(config)) {
    vm_->setDelegate(this);
}

NativeSession::~NativeSession() {
    // Ends the observation first: a progress report running on another
    // thread finishes before anything of the session goes away.
    progressObservation_.reset();
    vm_->setDelegate(nullptr);
}

QCoro::Task<> NativeSession::start() { co_await vm_->start(); }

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
        if (!self) throw sessionClosed();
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
    if (!self) throw sessionClosed();
    co_await vm_->resume();
}

QCoro::Task<> NativeSession::install(std::filesystem::path image) {
    QPointer self(this);
    installer_ = config_.backend->makeInstaller(*vm_, image);
    // The backend may report from any thread. The report is posted to the
    // session, so it reaches onProgress on the main thread and is dropped when
    // the session is gone by then.
    progressObservation_ = installer_->observeProgress([this](double fraction) {
        QMetaObject::invokeMethod(
            this,
            [this, fraction] {
                if (onProgress) onProgress(fraction);
            },
            Qt::QueuedConnection);
    });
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

void NativeSession::guestDidStop(hv::VirtualMachine&) { deliverStop(std::nullopt); }

void NativeSession::didStopWithError(hv::VirtualMachine&, const VMError& error) { deliverStop(error); }

void NativeSession::deliverStop(std::optional<VMError> error) {
    QMetaObject::invokeMethod(
        this,
        [this, error = std::move(error)] {
            if (onStop) onStop(error);
        },
        Qt::QueuedConnection);
}

}  // namespace kestrel
