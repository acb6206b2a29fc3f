#pragma once
// Writing a stopped guest's memory to a file and reading it back: the one
// path both engines use for saved sessions. Loading is QEMU's "-incoming" (or
// "migrate-incoming") after prefetchSavedMemory, followed by awaitIncoming
// (engine/qemu_waits.h).
#include <QCoro/QCoroTask>
#include <filesystem>
#include <functional>
#include <string>

#include "engine/qemu_waits.h"

namespace kestrel {

// What the engine says when the migration fails without QEMU saying why, and
// when it does not finish within the engine's polls.
struct SaveMessages {
    std::string failed;
    std::string timedOut;
};

// Lifts QEMU's migration bandwidth limit (a refusal only makes the save
// slower), migrates the guest's memory into file, asks "query-migrate" until
// the migration completed, failed or was cancelled (progress hears each
// fraction), and makes the file durable before returning. On any failure it
// sends "migrate_cancel" (its outcome ignored) and throws: QEMU's description
// of a failed migration, else the engine's message, or the exchange's error.
// The guest is left as it was (stopped); what follows is the engine's call.
QCoro::Task<> saveMemory(QMP::Monitor monitor, std::filesystem::path file, Polling polling, SaveMessages messages,
                         std::function<void(double)> progress);

// Starts reading the file into the page cache on a background thread and
// returns at once. QEMU loads a saved memory in small sequential reads, each
// waiting for the disk; read ahead in parallel, a file that is no longer
// cached (a session resumed after a restart) loads several times faster.
// Failures are ignored: QEMU then reads the file itself.
void prefetchSavedMemory(const std::filesystem::path& file);

}  // namespace kestrel
