#pragma once
// Waiting on a launched QEMU for a saved memory to be loaded: the wait polls
// the guest's status within the engine's bounds and stops as soon as the
// process has ended. The bounds and the answer are also those of the QEMU
// instance's readiness rule.
#include <QCoro/QCoroTask>
#include <QPointer>
#include <chrono>

#include "engine/qmp_commands.h"

namespace kestrel {

class QEMUInstance;

// How long in all a wait asks QEMU (wall-clock time, whatever each question
// costs: a QEMU that does not answer holds each one until its own bound), and
// how far apart the questions are.
struct Polling {
    std::chrono::milliseconds bound{0};
    std::chrono::milliseconds interval{200};

    using Clock = std::chrono::steady_clock;
    Clock::time_point deadline() const { return Clock::now() + bound; }
    // The monitor for one question asked before deadline: its exchange ends
    // with the wait at the latest.
    static QMP::Monitor within(QMP::Monitor monitor, Clock::time_point deadline);
};

struct QEMUAnswer {
    enum class Outcome { answered, ended, silent } outcome = Outcome::silent;
    QMP::RunStatus status = QMP::RunStatus::other;  // when answered
};

// Waits until QEMU has loaded a saved memory (the "-incoming" option, or
// "migrate-incoming"): answered once the guest is running, paused or
// postmigrate, or QEMU has stopped it for good (QMP::isFault). Any other
// status, and a status QEMU is too busy to give, counts as still loading.
QCoro::Task<QEMUAnswer> awaitIncoming(QPointer<QEMUInstance> qemu, QMP::Monitor monitor, Polling polling);

}  // namespace kestrel
