#pragma once
// Writing a stopped guest's memory to a file, the one path both engines use
// to save a session. Loading it back is QEMU's "-incoming" (or
// "migrate-incoming") followed by awaitIncoming (engine/qemu_process.h).
#include <QCoro/QCoroTask>
#include <filesystem>
#include <functional>
#include <string>

#include "engine/qemu_process.h"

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

}  // namespace kestrel
