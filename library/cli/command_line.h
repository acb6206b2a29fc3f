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
#include "library/command_request.h"

namespace kestrel::cli {

using kestrel::Command;
using kestrel::commandName;
using kestrel::commandNamed;
using kestrel::Invocation;
using kestrel::OnSignal;

// The commands that drive a running guest (stop, pause, resume, save): a
// guest an earlier instance left running answers only to an instance, and a
// library that cannot be read again keeps none of them out of reach.
bool drivesAGuest(Command command);

// The whole command line: the options every command shares, then the command.
struct CommandLine {
    std::optional<std::filesystem::path> dataRoot;  // absolute
    bool verifyNative = false;
    bool version = false;  // "--version" alone
    // An installation image given alone, as the desktop's "Open with" does:
    // the window opens with it (absolute).
    std::optional<std::filesystem::path> installer;
    // The command's own words, as typed, to hand to an instance.
    std::vector<std::string> words;
    std::optional<Invocation> invocation;  // none: no command was given
};

struct UsageError {
    std::string message;
    std::string hint;  // one line: how the command is used
    bool operator==(const UsageError&) const = default;
};

// arguments without the program name. A single word that is no command but
// a path (it holds a "/" or ends in ".iso") is an installation image for the
// window. Relative paths resolve against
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
// What help prints: every command with a sentence, and the shared options;
// or one command's usage, what it does and a sentence on each option
// (nothing for an unknown command).
std::string help();
std::optional<std::string> help(std::string_view command);

// "kestrel-vm" and the project's version, as --version prints it.
std::string versionLine();

// Bytes of a command's words together. The bound is the same wherever the
// command runs: checked where the words are read, before a request is made.
inline constexpr std::size_t commandLimit = 1024 * 1024;

}  // namespace kestrel::cli
