/*
 * Turns typed calls into QMP exchanges and QEMU's JSON replies into enumerations and numbers. Each
 * command coroutine goes through call(), which runs one exchange and rewords client failures for
 * the monitor's subject. The two queries pass the reply text on to pure decoders, which read
 * missing or unfamiliar fields as defaults; the other commands drop the reply, so returning
 * without an exception is their only sign of success.
 */
#include "engine/qmp_commands.h"

#include <algorithm>
#include <exception>
#include <utility>

namespace kestrel::QMP {

namespace {

// One exchange, its client failures in the monitor's words.
QCoro::Task<std::string> call(Monitor monitor, std::string name, nlohmann::json arguments = nlohmann::json::object()) {
    std::exception_ptr failure;
    try {
        co_return co_await command(monitor.socket, std::move(name), std::move(arguments), monitor.bound);
    } catch (const Error& error) {
        // Only the client's own Error is reworded. QEMU's refusal, a plain VMError, and a JSON
        // parse error pass through unchanged. The rethrow below is reached only with failure set,
        // since success returns inside the try.
        failure = std::make_exception_ptr(describe(error, monitor.subject));
    }
    std::rethrow_exception(failure);
}

// Shared by migrateToFile and migrateIncomingFromFile, so both sides describe the file alike: one
// "main" channel, starting at offset 0. A change here affects saving and loading together.
nlohmann::json fileChannels(const std::filesystem::path& file) {
    nlohmann::json address = nlohmann::json::object();
    address["transport"] = "file";
    address["filename"] = file.string();
    address["offset"] = 0;
    nlohmann::json channel = nlohmann::json::object();
    channel["channel-type"] = "main";
    channel["addr"] = std::move(address);
    nlohmann::json arguments = nlohmann::json::object();
    arguments["channels"] = nlohmann::json::array({std::move(channel)});
    return arguments;
}

// A missing, negative, fractional or non-numeric value reads as 0. The parser stores non-negative
// integers as unsigned, so ordinary counts pass the test.
std::uint64_t count(const nlohmann::json& object, const char* key) {
    const auto value = object.find(key);
    return value != object.end() && value->is_number_unsigned() ? value->get<std::uint64_t>() : 0;
}

// The late phases "device" and "pre-switchover" count as active, because the migration is still
// under way. Unlisted text, such as "cancelling", becomes other, which finished() does not take
// for an end.
MigrationStatus migrationStatus(std::string_view text) {
    if (text == "setup") return MigrationStatus::setup;
    if (text == "active" || text == "device" || text == "pre-switchover") return MigrationStatus::active;
    if (text == "completed") return MigrationStatus::completed;
    if (text == "failed") return MigrationStatus::failed;
    if (text == "cancelled") return MigrationStatus::cancelled;
    return MigrationStatus::other;
}

}  // namespace

// Matches the whole text exactly, case included. An unknown state gives other instead of an error,
// and awaitIncoming then keeps polling.
RunStatus runStatus(std::string_view text) {
    static constexpr std::pair<std::string_view, RunStatus> names[] = {
        {"running", RunStatus::running},
        {"paused", RunStatus::paused},
        {"prelaunch", RunStatus::prelaunch},
        {"inmigrate", RunStatus::inmigrate},
        {"postmigrate", RunStatus::postmigrate},
        {"finish-migrate", RunStatus::finishMigrate},
        {"suspended", RunStatus::suspended},
        {"shutdown", RunStatus::shutdown},
        {"internal-error", RunStatus::internalError},
        {"guest-panicked", RunStatus::guestPanicked},
        {"io-error", RunStatus::ioError},
        {"watchdog", RunStatus::watchdog},
    };
    for (const auto& [name, status] : names)
        if (name == text) return status;
    return RunStatus::other;
}

bool isFault(RunStatus status) { return status == RunStatus::internalError || status == RunStatus::guestPanicked; }

// A status of none is unfinished too, so a loop on this alone would not end if no migration was
// ever started.
bool MigrationProgress::finished() const {
    return status == MigrationStatus::completed || status == MigrationStatus::failed ||
           status == MigrationStatus::cancelled;
}

double MigrationProgress::fraction() const {
    // Completion is decided before the counts are looked at, so it gives 1.0 even when the reply
    // had no "ram" object.
    if (status == MigrationStatus::completed) return 1.0;
    if (status != MigrationStatus::active || total == 0) return 0.0;
    // The min keeps the unsigned subtraction from wrapping: total 1000 with remaining 250 gives
    // 0.75, and remaining 1200 gives 0.0.
    return static_cast<double>(total - std::min(remaining, total)) / static_cast<double>(total);
}

RunStatus decodeStatus(const std::string& reply) {
    const auto answer = nlohmann::json::parse(reply);
    // Valid JSON of another shape gives other, while text that is not JSON throws from parse
    // above.
    if (!answer.is_object()) return RunStatus::other;
    const auto status = answer.find("status");
    return status != answer.end() && status->is_string() ? runStatus(status->get<std::string>()) : RunStatus::other;
}

MigrationProgress decodeMigration(const std::string& reply) {
    const auto answer = nlohmann::json::parse(reply);
    MigrationProgress progress;
    // An empty object also leaves the defaults in place: status none, zero counts and no error.
    if (!answer.is_object()) return progress;
    if (const auto status = answer.find("status"); status != answer.end() && status->is_string())
        progress.status = migrationStatus(status->get<std::string>());
    if (const auto ram = answer.find("ram"); ram != answer.end() && ram->is_object()) {
        progress.transferred = count(*ram, "transferred");
        progress.remaining = count(*ram, "remaining");
        progress.total = count(*ram, "total");
    }
    if (const auto error = answer.find("error-desc"); error != answer.end() && error->is_string())
        progress.error = error->get<std::string>();
    return progress;
}

QCoro::Task<RunStatus> queryStatus(Monitor monitor) {
    const std::string reply = co_await call(std::move(monitor), "query-status");
    co_return decodeStatus(reply);
}

QCoro::Task<MigrationProgress> queryMigrate(Monitor monitor) {
    const std::string reply = co_await call(std::move(monitor), "query-migrate");
    co_return decodeMigration(reply);
}

QCoro::Task<> stop(Monitor monitor) { co_await call(std::move(monitor), "stop"); }

QCoro::Task<> cont(Monitor monitor) { co_await call(std::move(monitor), "cont"); }

// Returns once QEMU has accepted the request; the guest shuts down later, if it responds at all.
QCoro::Task<> systemPowerdown(Monitor monitor) { co_await call(std::move(monitor), "system_powerdown"); }

QCoro::Task<> systemReset(Monitor monitor) { co_await call(std::move(monitor), "system_reset"); }

QCoro::Task<> quit(Monitor monitor) { co_await call(std::move(monitor), "quit"); }

QCoro::Task<> setMaxBandwidth(Monitor monitor, std::uint64_t bytesPerSecond) {
    nlohmann::json arguments = nlohmann::json::object();
    arguments["max-bandwidth"] = bytesPerSecond;
    co_await call(std::move(monitor), "migrate-set-parameters", std::move(arguments));
}

// QEMU answers when the migration has started, not when the file is complete. Follow it with
// queryMigrate until finished(), then check the status.
QCoro::Task<> migrateToFile(Monitor monitor, std::filesystem::path file) {
    nlohmann::json arguments = fileChannels(file);
    co_await call(std::move(monitor), "migrate", std::move(arguments));
}

// Needs a QEMU launched with "-incoming defer". Loading continues after the answer, which is what
// awaitIncoming waits for.
QCoro::Task<> migrateIncomingFromFile(Monitor monitor, std::filesystem::path file) {
    nlohmann::json arguments = fileChannels(file);
    co_await call(std::move(monitor), "migrate-incoming", std::move(arguments));
}

QCoro::Task<> migrateCancel(Monitor monitor) { co_await call(std::move(monitor), "migrate_cancel"); }

}  // namespace kestrel::QMP
