/*
 * Polls QEMU's run status on a timer and reports a fault through a callback. Each tick starts a
 * coroutine that asks for the status and resumes with the answer; a flag keeps a second query from
 * starting meanwhile, and the timer's active state tells whether the answer still matters.
 */
#include "engine/guest_watch.h"

#include <QPointer>
#include <exception>
#include <optional>

namespace kestrel {

VMError faultError(QMP::RunStatus status, QMP::Subject subject) {
    const bool windows = subject == QMP::Subject::windows;
    if (status == QMP::RunStatus::guestPanicked)
        return VMError(windows ? "Windows crashed and QEMU stopped it. Start it again; if it keeps crashing, open its "
                                 "machine folder and check Windows.log."
                               : "The VM crashed and QEMU stopped it. Start it again; if it keeps crashing, check "
                                 "the guest's own system log.");
    return VMError(windows ? "QEMU stopped Windows after an internal error of its accelerator. Turn off hardware "
                             "acceleration in Settings, then start it again."
                           : "QEMU stopped the VM after an internal error of its accelerator. Turn off hardware "
                             "acceleration in Settings, then start it again.");
}

GuestWatch::GuestWatch(QMP::Monitor monitor, std::function<void(QMP::RunStatus)> onFault, QObject* parent,
                       std::chrono::milliseconds interval)
    : QObject(parent), monitor_(std::move(monitor)), onFault_(std::move(onFault)) {
    timer_.setInterval(interval);
    connect(&timer_, &QTimer::timeout, this, [this] {
        // A look still waiting for its answer (QEMU busy) is not doubled up.
        if (!looking_) look();
    });
}

void GuestWatch::start() { timer_.start(); }

void GuestWatch::stop() { timer_.stop(); }

// A failed query leaves status empty, which counts as no news, so polling goes on.
QCoro::Task<> GuestWatch::look() {
    QPointer self(this);
    looking_ = true;
    std::optional<QMP::RunStatus> status;
    try {
        status = co_await QMP::queryStatus(monitor_);
    } catch (const std::exception&) {
        // Busy, or ending: the next look or the process's end will tell.
    }
    // The watch may have been destroyed during the wait, so no member may be touched before this
    // test.
    if (!self) co_return;
    looking_ = false;
    // An inactive timer means stop() was called during the wait, so the late answer is dropped.
    if (!status || !QMP::isFault(*status) || !timer_.isActive()) co_return;
    // Stopped before the callback, so active() is already false inside it.
    timer_.stop();
    onFault_(*status);
}

}  // namespace kestrel
