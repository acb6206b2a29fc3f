#pragma once
// The QMP commands the engines send, with typed answers. Callers name a
// guest's control socket and whose words its errors use (a Monitor), and get
// enumerations and numbers back; nothing outside this unit reads QEMU's
// replies. Every exchange runs on the client's background pool with its
// framing, limits and time-outs, and fails with the error in the monitor's
// words (QMP::describe).
#include <QCoro/QCoroTask>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/qmp.h"

namespace kestrel::QMP {

// One guest's control socket and the words its errors use. A plain value:
// each call takes its own copy, so a caller may go away while one runs.
struct Monitor {
    std::string socket;
    Subject subject = Subject::vm;
    // How long one exchange may take in all.
    std::chrono::milliseconds bound = exchangeBound;
};

// QEMU's run state of the guest ("query-status").
enum class RunStatus {
    running,
    paused,
    prelaunch,      // -S before the first "cont"
    inmigrate,      // waiting for or loading an incoming migration
    postmigrate,    // stopped after sending a migration
    finishMigrate,  // stopping to finish a migration
    suspended,
    shutdown,
    internalError,  // the accelerator failed to run the guest
    guestPanicked,  // the guest reported a crash
    ioError,
    watchdog,
    other,  // any other text, or an answer without a status
};

RunStatus runStatus(std::string_view text);
// A guest QEMU has stopped for good: it will not run again in this process.
bool isFault(RunStatus status);

enum class MigrationStatus { none, setup, active, completed, failed, cancelled, other };

// The state of the current (or last) migration ("query-migrate").
struct MigrationProgress {
    MigrationStatus status = MigrationStatus::none;
    std::uint64_t transferred = 0;  // bytes written so far
    std::uint64_t remaining = 0;    // bytes of guest memory still to go
    std::uint64_t total = 0;        // bytes of guest memory in all
    std::optional<std::string> error;

    bool finished() const;
    // 0.0 to 1.0. Pages that are zero travel as a few bytes each, so the share
    // of memory already dealt with is total minus remaining, not transferred.
    double fraction() const;
};

// The answers as the client hands them over ("return" as JSON text).
RunStatus decodeStatus(const std::string& reply);
MigrationProgress decodeMigration(const std::string& reply);

QCoro::Task<RunStatus> queryStatus(Monitor monitor);
QCoro::Task<MigrationProgress> queryMigrate(Monitor monitor);
QCoro::Task<> stop(Monitor monitor);
QCoro::Task<> cont(Monitor monitor);
QCoro::Task<> systemPowerdown(Monitor monitor);
// Resets the guest's hardware at once, as the reset button of a PC.
QCoro::Task<> systemReset(Monitor monitor);
QCoro::Task<> quit(Monitor monitor);
// QEMU throttles migration to 128 MiB/s unless told otherwise; 0 lifts it.
QCoro::Task<> setMaxBandwidth(Monitor monitor, std::uint64_t bytesPerSecond);
// Migration to and from a file, as a structured channel: the file name is a
// plain JSON string there, where a "file:" address reads options after a comma.
QCoro::Task<> migrateToFile(Monitor monitor, std::filesystem::path file);
QCoro::Task<> migrateIncomingFromFile(Monitor monitor, std::filesystem::path file);
QCoro::Task<> migrateCancel(Monitor monitor);

}  // namespace kestrel::QMP
