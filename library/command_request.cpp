#include "library/command_request.h"

#include <algorithm>
#include <array>
#include <utility>

namespace kestrel {

namespace {

// Each command's name as typed, and as a client's request carries it.
constexpr std::array<std::pair<Command, std::string_view>, 19> names{{
    {Command::help, "help"},
    {Command::list, "list"},
    {Command::show, "show"},
    {Command::create, "create"},
    {Command::set, "set"},
    {Command::run, "run"},
    {Command::stop, "stop"},
    {Command::pause, "pause"},
    {Command::resume, "resume"},
    {Command::save, "save"},
    {Command::clearSession, "clear-session"},
    {Command::snapshot, "snapshot"},
    {Command::snapshots, "snapshots"},
    {Command::restore, "restore"},
    {Command::deleteSnapshot, "delete-snapshot"},
    {Command::deleteMachine, "delete"},
    {Command::usb, "usb"},
    {Command::checkTools, "check-tools"},
    {Command::checkLibrary, "check-library"},
}};

}  // namespace

std::string_view commandName(Command command) {
    const auto found =
        std::find_if(names.begin(), names.end(), [&](const auto& entry) { return entry.first == command; });
    return found != names.end() ? found->second : std::string_view();
}

std::optional<Command> commandNamed(std::string_view name) {
    const auto found =
        std::find_if(names.begin(), names.end(), [&](const auto& entry) { return entry.second == name; });
    if (found == names.end()) return std::nullopt;
    return found->first;
}

int failure(CommandOutput& output, const std::string& message) {
    output.err(message + "\n");
    return exitFailure;
}

}  // namespace kestrel
