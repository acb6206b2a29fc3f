/*
 * Maps commands to their typed names and back, and prepares text for a terminal. Both lookups
 * search one table, so the two directions cannot disagree. failure() sends its message through
 * visible() and returns the status its caller ends with.
 */
#include "library/command_request.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <utility>

namespace kestrel {

namespace {

// Each command's name as typed, and as a client's request carries it.
constexpr std::array<std::pair<Command, std::string_view>, 20> names{{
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
    {Command::clone, "clone"},
}};

}  // namespace

std::string visible(std::string_view text, bool lines) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::string shown;
    shown.reserve(text.size());
    char escape[16];
    for (std::int32_t index = 0; index < length;) {
        const std::int32_t start = index;
        UChar32 c;
        // U8_NEXT moves index past what it read, so start to index are the bytes of this one
        // character. A negative c marks an ill-formed sequence, whose bytes are escaped one by
        // one.
        U8_NEXT(bytes, index, length, c);
        if (c < 0) {
            for (std::int32_t byte = start; byte < index; ++byte) {
                std::snprintf(escape, sizeof escape, "\\x%02x", bytes[byte]);
                shown += escape;
            }
            continue;
        }
        // With lines, the line feed alone is let through; a carriage return or a tab is still
        // escaped, as \x0d or \x09.
        const bool hidden =
            (u_iscntrl(c) && !(lines && c == '\n')) || u_charType(c) == U_FORMAT_CHAR || c == 0x2028 || c == 0x2029;
        if (!hidden) {
            shown.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(index - start)));
        } else {
            std::snprintf(escape, sizeof escape,
                          c < 0x80      ? "\\x%02x"
                          : c < 0x10000 ? "\\u%04x"
                                        : "\\U%08x",
                          static_cast<unsigned>(c));
            shown += escape;
        }
    }
    return shown;
}

std::string_view commandName(Command command) {
    const auto found =
        std::find_if(names.begin(), names.end(), [&](const auto& entry) { return entry.first == command; });
    // A command without an entry in the table gives an empty view, not an error.
    return found != names.end() ? found->second : std::string_view();
}

std::optional<Command> commandNamed(std::string_view name) {
    // The match is exact, including case: "Run" finds nothing.
    const auto found =
        std::find_if(names.begin(), names.end(), [&](const auto& entry) { return entry.second == name; });
    if (found == names.end()) return std::nullopt;
    return found->first;
}

int failure(CommandOutput& output, const std::string& message) {
    // Names in the sentence are shown as listings show them: a name cannot
    // fake lines or colours on the terminal.
    output.err(visible(message) + "\n");
    return exitFailure;
}

}  // namespace kestrel
