#pragma once
// The command line of kestrel-vm, read into typed requests. Pure: the same
// words give the same request in the calling process and in the instance the
// request is handed to, so that both agree on what was asked. Values that do
// not parse are usage errors here; whether a value is acceptable for the
// machine is the controller's decision later.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/machine.h"

namespace kestrel::cli {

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
    deleteMachine,
    usb,
    checkTools,
    checkLibrary,
};

// What a foreground instance does with a machine when it is asked to end.
enum class OnSignal { shutdown, save };

// One FIELD=VALUE (or FIELD+=VALUE, FIELD-=VALUE) of `set`.
struct SettingChange {
    enum class Field {
        name,
        cpus,
        memory,
        installer,  // empty ejects
        network,
        socket,
        drivers,  // empty ejects
        share,    // empty removes
        url,      // empty removes
        notes,
        addForward,
        removeForward,
        addUSB,
        removeUSB,
    };
    Field field = Field::name;
    std::string text;            // names, notes, links; paths made absolute
    std::int64_t number = 0;     // cpus, memory, a forward's host port
    std::int64_t guestPort = 0;  // addForward
    VMNetwork network = VMNetwork::shared;
    USBSelection usb;  // addUSB, removeUSB; name empty when not given

    bool operator==(const SettingChange&) const = default;
};

struct Invocation {
    Command command = Command::help;
    std::string machine;   // MACHINE
    std::string snapshot;  // SNAPSHOT of restore
    bool json = false;
    bool force = false;     // stop
    bool yes = false;       // delete
    bool headless = false;  // run
    bool clean = false;     // check-library
    OnSignal onSignal = OnSignal::save;
    // create
    GuestOS os = GuestOS::linux;
    std::optional<std::string> name;
    // create: this computer's own when left out; check-tools: always given.
    std::optional<GuestArchitecture> architecture;
    std::optional<std::int64_t> cpus;
    std::optional<std::int64_t> memory;
    std::optional<std::int64_t> disk;
    std::optional<std::string> installer;
    // set
    std::vector<SettingChange> changes;

    bool operator==(const Invocation&) const = default;
};

// The whole command line: the options every command shares, then the command.
struct CommandLine {
    std::optional<std::filesystem::path> dataRoot;  // absolute
    bool verifyNative = false;
    // The command's own words, as typed, to hand to an instance.
    std::vector<std::string> words;
    std::optional<Invocation> invocation;  // none: no command was given
};

struct UsageError {
    std::string message;
    std::string hint;  // one line: how the command is used
    bool operator==(const UsageError&) const = default;
};

// arguments without the program name. Relative paths resolve against
// workingDirectory. "--data-root DIR" and "--verify-native" may stand
// anywhere; the first "--data-root" counts. An option that takes a value is a
// usage error without one, wherever it stands: at the end, or followed by
// another option (a value that starts with "--" is written "--name=VALUE").
std::variant<CommandLine, UsageError> parseCommandLine(const std::vector<std::string>& arguments,
                                                       const std::filesystem::path& workingDirectory);

// A command's own words (the first is the command).
std::variant<Invocation, UsageError> parseInvocation(const std::vector<std::string>& words,
                                                     const std::filesystem::path& workingDirectory);

// Every command's usage, one line each.
std::string usage();

// A command's name as typed ("clear-session"), and the command of a name.
std::string_view commandName(Command command);
std::optional<Command> commandNamed(std::string_view name);

// Bytes of a command's words together. The bound is the same wherever the
// command runs: checked where the words are read, before a request is made.
inline constexpr std::size_t commandLimit = 1024 * 1024;

// A signed decimal integer: an optional "+" or "-" and digits only, no
// spaces; overflow fails.
std::optional<std::int64_t> parseInteger(std::string_view text);

}  // namespace kestrel::cli
