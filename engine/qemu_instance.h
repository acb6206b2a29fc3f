#pragma once
// One running QEMU, whichever engine drives it: its private runtime folder,
// the process (launched here, or found again after an earlier Kestrel process
// launched it), the one readiness rule, a persistent QMP connection on which
// QEMU reports run-state changes as they happen (whoever caused them: the
// controller, QEMU's own window or monitor, the guest), the force stop that
// always ends it, and what its end means.
//
// Commands go to the control socket ("qmp.sock", one exchange each, see
// qmp_commands.h); events arrive on a second monitor ("events.sock") that is
// kept open for the life of the process, so no status is polled.
//
// A record in the runtime folder ("guest.json") names the machine, the
// engine, the process by pid and start time, and the sockets, so that the
// next instance on the same storage root can reattach to a guest that
// outlived the process that launched it.
#include <sys/types.h>

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/vm_error.h"
#include "engine/qemu_waits.h"
#include "engine/qmp_commands.h"

class QSocketNotifier;

namespace kestrel {

class ChildProcess;
struct QEMUTools;

namespace RuntimeFiles {
inline constexpr const char* guestRecord = "guest.json";
}  // namespace RuntimeFiles

// What a runtime folder says about the guest in it.
struct GuestRecord {
    std::string machine;         // the machine's id
    std::string engine;          // "native" or "windows"
    std::filesystem::path root;  // the storage root the machine belongs to
    std::int64_t pid = 0;
    std::uint64_t startTime = 0;  // field 22 of /proc/<pid>/stat: pid and start time name one process
    std::filesystem::path runtime;
};

// Who a guest is, for its record, and the descriptor of its machine's lease,
// which its QEMU inherits (-1: none).
struct GuestIdentity {
    std::string machine;
    std::string engine;
    std::filesystem::path root;
    int lease = -1;
};

// The start time of a living process, from /proc/<pid>/stat; none when no
// such process lives.
std::optional<std::uint64_t> processStartTime(std::int64_t pid);
// Whether the process the record names still lives (same pid, same start).
bool recordedProcessLives(const GuestRecord& record);
// Writes the record into its runtime folder, atomically. Throws on failure.
void writeGuestRecord(const GuestRecord& record);
// Whether the record's process lives and is its guest: the same start time,
// a QEMU (one of programs, or another QEMU system emulator: Settings may
// have changed since it started) whose command line names the record's
// runtime folder.
bool recordedGuestLives(const GuestRecord& record, const std::vector<std::filesystem::path>& programs);
// The programs a guest's process may run: the QEMU binaries of the tools and
// the bridge wrapper that runs QEMU.
std::vector<std::filesystem::path> guestPrograms(const QEMUTools& tools);
// The records in runtime folders of this user that belong to root, living
// or not. Each is read as a bundle's files are (no link, no pipe, bounded);
// one that is no record Kestrel VM wrote, or names a living process that is
// not its guest, is removed and never returned. Folders without a record are
// left alone.
std::vector<GuestRecord> guestRecords(const std::filesystem::path& root,
                                      const std::vector<std::filesystem::path>& programs);

// How a QEMU's end is to be read.
struct QEMUExit {
    bool statusKnown = true;              // false for a QEMU that another process launched
    bool crashed = false;                 // ended by a signal
    int status = 0;                       // exit status, or the signal number
    bool forced = false;                  // the host ended it (force stop)
    std::optional<QMP::RunStatus> fault;  // QEMU stopped the guest for good
    std::string shutdownReason;           // of QEMU's last SHUTDOWN event
};

enum class QEMUEnd {
    poweredOff,  // the guest, or the user in QEMU's window, ended the guest
    forced,      // the host's force stop
    fault,       // see QEMUExit::fault
    failed,      // QEMU crashed or exited with an error
};

QEMUEnd classify(const QEMUExit& exit);

class QEMUInstance : public QObject {
    Q_OBJECT

public:
    // How long a takeover waits for a QEMU that runs already. One that
    // answers at all answers its monitor within milliseconds; one that does
    // not (stopped, stuck) is shown as not answering instead of holding the
    // takeover and everything waiting behind it.
    static constexpr std::chrono::milliseconds takeoverBound{3000};

    // The bounds of a force stop: after "quit", after SIGTERM, after SIGKILL.
    struct StopBounds {
        std::chrono::milliseconds quit{2000};
        std::chrono::milliseconds terminate{2000};
        std::chrono::milliseconds kill{2000};
    };

    // A QEMU to launch in runtime, which the instance owns from now on (it
    // removes the folder when it goes).
    QEMUInstance(std::string program, std::vector<std::string> arguments, std::filesystem::path runtime,
                 GuestWords subject, QObject* parent = nullptr);
    // The QEMU a record names, launched by an earlier process.
    QEMUInstance(GuestRecord record, GuestWords subject, QObject* parent = nullptr);
    // Ends a QEMU that still runs (bounded, blocking) and removes the folder.
    ~QEMUInstance() override;

    // Before launch: where QEMU's output goes (default: its last diagnostic
    // is kept) and a descriptor it inherits (the machine's lease).
    void logTo(int descriptor);
    void inherit(int descriptor);
    // Replaces QEMU's arguments before launch.
    void setArguments(const std::vector<std::string>& arguments);
    // The record written once QEMU runs; pid, start time and runtime are
    // filled in.
    void recordAs(GuestRecord record);

    // Launches QEMU and waits until it is ready: the event monitor accepts
    // and "query-status" answers, within polling's wall-clock bound. Throws
    // std::runtime_error when the program cannot start. A QEMU that ended or
    // stayed silent is the answer's outcome; a silent one is ended.
    QCoro::Task<QEMUAnswer> launch(Polling polling);
    // Connects to the recorded QEMU and asks its status, within polling's
    // bound. A silent one is left as it is, never signalled: the guest is
    // someone's work, and only a force stop ends it.
    QCoro::Task<QEMUAnswer> attach(Polling polling);

    bool running() const;
    // Whether QEMU answered its monitor when last asked. A QEMU that did not
    // answer is force stopped by signals alone; it counts as answering again
    // once its event monitor greets and its status is known.
    bool answering() const { return answering_; }
    std::int64_t processID() const;
    std::string lastDiagnostic() const;
    const std::filesystem::path& runtime() const { return runtime_; }
    QMP::Monitor monitor() const;
    // The status QEMU last reported.
    QMP::RunStatus status() const { return status_; }

    // "quit" (skipped for a QEMU that does not answer), then SIGTERM (with
    // SIGCONT, so that a stopped QEMU sees it), then SIGKILL, each waited for
    // within its bound. Returns once QEMU has
    // ended; throws when even SIGKILL did not end it in time. The end is
    // reported through ended like any other.
    QCoro::Task<> forceStop(StopBounds bounds);
    QCoro::Task<> forceStop() { return forceStop(StopBounds{}); }

signals:
    // QEMU reported a change of the guest's run state (STOP, RESUME, or the
    // status asked after them).
    void statusChanged(kestrel::QMP::RunStatus status);
    // QEMU ended; queued, so a receiver may discard the instance.
    void ended(kestrel::QEMUEnd end, const kestrel::QEMUExit& exit);

private:
    QCoro::Task<QEMUAnswer> readiness(Polling polling);
    bool connectEvents();
    void readEvents();
    void event(const QMP::Message& message);
    QCoro::Task<> lookAfterStop();
    QCoro::Task<> askAgainAfterSilence();
    void fault(QMP::RunStatus status);
    void processEnded(bool statusKnown, int status, bool crashed);
    void signal(int number);
    void closeEvents();
    QCoro::Task<bool> waitForEnd(std::chrono::milliseconds bound);

    std::filesystem::path runtime_;
    GuestWords subject_;
    ChildProcess* child_ = nullptr;  // launched here
    int pidfd_ = -1;
    QSocketNotifier* exitNotifier_ = nullptr;  // found again: the pidfd
    std::int64_t pid_ = 0;
    bool ended_ = false;
    bool answering_ = true;
    std::optional<GuestRecord> record_;

    int events_ = -1;
    QSocketNotifier* eventNotifier_ = nullptr;
    QMP::LineFraming framing_;
    bool greeted_ = false;

    QMP::RunStatus status_ = QMP::RunStatus::other;
    QEMUExit exit_;
};

}  // namespace kestrel

Q_DECLARE_METATYPE(kestrel::QEMUEnd)
Q_DECLARE_METATYPE(kestrel::QEMUExit)
