#include "engine/qemu_waits.h"

#include <QCoro/QCoroTimer>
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

QCoro::Task<QEMUAnswer> awaitIncoming(QPointer<QEMUInstance> qemu, QMP::Monitor monitor, Polling polling) {
    for (int attempt = 1; attempt <= polling.attempts; ++attempt) {
        if (!qemu || !qemu->running()) co_return QEMUAnswer{QEMUAnswer::Outcome::ended};
        std::optional<QMP::RunStatus> status;
        try {
            status = co_await QMP::queryStatus(monitor);
        } catch (const std::exception&) {
            // Not listening yet, or too busy to answer in time.
        }
        if (status && loaded(*status)) co_return QEMUAnswer{QEMUAnswer::Outcome::answered, *status};
        if (attempt < polling.attempts) co_await QCoro::sleepFor(polling.interval);
    }
    co_return QEMUAnswer{QEMUAnswer::Outcome::silent};
}

}  // namespace kestrel
