/*
 * Polls query-status until the incoming memory is loaded, QEMU has ended or time runs out. One
 * deadline, fixed at the start, limits both the questions and the sleeps between them.
 */
#include "engine/qemu_waits.h"

#include <QCoro/QCoroTimer>
#include <algorithm>
#include <exception>
#include <optional>

#include "engine/qemu_instance.h"

namespace kestrel {

namespace {

bool loaded(QMP::RunStatus status) {
    return status == QMP::RunStatus::running || status == QMP::RunStatus::paused ||
           status == QMP::RunStatus::postmigrate || QMP::isFault(status);
}

}  // namespace

QMP::Monitor Polling::within(QMP::Monitor monitor, Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // With 3 s left, a 10 s bound shrinks to 3 s; a deadline already passed still gives 1 ms,
    // never a negative bound.
    monitor.bound = std::clamp(left, std::chrono::milliseconds(1), monitor.bound);
    return monitor;
}

QCoro::Task<QEMUAnswer> awaitIncoming(QPointer<QEMUInstance> qemu, QMP::Monitor monitor, Polling polling) {
    const auto deadline = polling.deadline();
    for (;;) {
        if (!qemu || !qemu->running()) co_return QEMUAnswer{QEMUAnswer::Outcome::ended};
        std::optional<QMP::RunStatus> status;
        try {
            status = co_await QMP::queryStatus(Polling::within(monitor, deadline));
        } catch (const std::exception&) {
            // Not listening yet, or too busy to answer in time.
        }
        if (status && loaded(*status)) co_return QEMUAnswer{QEMUAnswer::Outcome::answered, *status};
        // Gives up early when the next question would fall on or after the deadline: 150 ms left
        // is less than a 200 ms interval.
        if (Polling::Clock::now() + polling.interval >= deadline) break;
        co_await QCoro::sleepFor(polling.interval);
    }
    co_return QEMUAnswer{QEMUAnswer::Outcome::silent};
}

}  // namespace kestrel
