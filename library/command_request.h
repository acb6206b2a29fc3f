#pragma once
// A kestrel-vm command as asked: the command line fills it, in the calling
// process or in a client that hands it to the instance serving the storage
// root, which runs it on its own controller. Where the command's output goes,
// and the exit statuses it ends with.
#include <QCoro/QCoroTask>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/machine.h"
#include "library/machine_edits.h"

namespace kestrel {

enum class Command {
    help,
    list,
    show,
    create,
    set,
    run,
    stop,
    pause,
    resume,
    save,
    clearSession,
    snapshot,
    snapshots,
    restore,
    deleteSnapshot,
    deleteMachine,
    usb,
    checkTools,
    checkLibrary,
    clone,
};

// What a foreground instance does with a machine when it is asked to end.
enum class OnSignal { shutdown, save };

struct Invocation {
    Command command = Command::help;
    std::string machine;   // MACHINE
    std::string snapshot;  // SNAPSHOT of restore and delete-snapshot
    std::string topic;     // the COMMAND help describes; empty for all
    bool json = false;
    bool force = false;     // stop
    bool yes = false;       // delete, delete-snapshot
    bool headless = false;  // run
    bool clean = false;     // check-library
    OnSignal onSignal = OnSignal::save;
    // create: none when the installation medium is to tell.
    std::optional<GuestOS> os;
    std::optional<std::string> name;  // create, snapshot, clone
    // create: this computer's own when left out; check-tools: always given.
    std::optional<GuestArchitecture> architecture;
    std::optional<std::int64_t> cpus;
    std::optional<std::int64_t> memory;
    std::optional<std::int64_t> disk;
    std::optional<std::string> installer;
    std::optional<std::string> diskImage;  // an existing disk to import (absolute)
    // An express installation: the user's login name, and where the password
    // is read from ("-" for standard input). The client reads the password
    // before the command goes anywhere: only in memory, never in the words.
    bool express = false;
    std::optional<std::string> user;
    std::optional<std::string> passwordFile;
    std::optional<std::string> password;
    // set
    std::vector<SettingChange> changes;

    bool operator==(const Invocation&) const = default;
};

// A command's name as typed ("clear-session"), and the command of a name.
std::string_view commandName(Command command);
std::optional<Command> commandNamed(std::string_view name);

inline constexpr int exitSuccess = 0;
inline constexpr int exitFailure = 1;
inline constexpr int exitUsage = 2;

// Where a command's output goes: this process's terminal, or a client.
class CommandOutput {
public:
    virtual ~CommandOutput() = default;
    virtual void out(const std::string& text) = 0;
    virtual void err(const std::string& text) = 0;
    // A long operation's completed fraction; shown only on a terminal.
    virtual void progress(double fraction) = 0;
    virtual void endProgress() = 0;
};

// Text for a terminal, as it is except what a terminal would act on or not
// show: control characters, bidi controls and other invisible formatting
// characters, written as escapes (\x1b, \u202e), and bytes that are not
// UTF-8 (\xff). A name can then neither recolour nor reorder nor forge lines.
// With lines, line breaks stay (a note's lines). JSON needs none of this:
// it is exact.
std::string visible(std::string_view text, bool lines = false);

// Prints the message on standard error, made visible; returns the failure
// status.
int failure(CommandOutput& output, const std::string& message);

// Runs a command to its end and gives its exit status; what the instance
// does with each command a client hands it.
using CommandRunner = std::function<QCoro::Task<int>(Invocation invocation, std::shared_ptr<CommandOutput> output)>;

}  // namespace kestrel
