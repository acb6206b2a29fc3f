/*
 * Turns machines, snapshots, USB devices and run states into the strings a command prints, as
 * aligned tables and label lines for people or as indented JSON for programs. The text builders
 * pass names through visible() and collect rows for table(), which measures and pads the columns.
 * The JSON builders keep names as they are and leave bad bytes to dump(). The snapshot helpers
 * serve both the snapshot listing and the details of one machine, so a changed column or key shows
 * in both. Nothing is kept between calls, and the caller does the writing.
 */
#include "library/cli/command_output.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>
#include <nlohmann/json.hpp>

#include "library/date_text.h"

namespace kestrel::cli {

namespace {

using JSON = nlohmann::json;

// The false keeps non-ASCII names readable instead of writing them as escapes. With the library's
// default error handler one bad byte would throw and lose the whole listing.
std::string dump(const JSON& document) {
    // Paths and names may hold bytes that are not UTF-8: replaced, never fatal.
    return document.dump(2, ' ', false, JSON::error_handler_t::replace) + "\n";
}

// Columns line up by user-perceived characters; plain ASCII needs no
// segmentation, which keeps long listings cheap.
std::size_t width(const std::string& text) {
    // Taken as unsigned char because a plain char may be signed: bytes from 0x80 up would then be
    // negative and pass as ASCII.
    const bool ascii = std::all_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x80; });
    return ascii ? text.size() : characterCount(text);
}

// Works in two passes, since a cell can only be padded once the widest cell of its column is
// known. The header counts as a row, so a column is at least as wide as its title.
std::string table(const std::vector<std::vector<std::string>>& rows) {
    if (rows.size() <= 1) return {};  // a header alone says nothing
    std::vector<std::size_t> widths;
    for (const auto& row : rows) {
        // Rows may differ in length: the list of widths only grows, and a new column starts at
        // zero.
        widths.resize(std::max(widths.size(), row.size()));
        for (std::size_t column = 0; column < row.size(); ++column)
            widths[column] = std::max(widths[column], width(row[column]));
    }
    std::string text;
    for (const auto& row : rows) {
        for (std::size_t column = 0; column < row.size(); ++column) {
            text += row[column];
            // Two spaces separate the columns: in a column 7 wide, a cell of 3 gets 7 - 3 + 2 = 6
            // spaces. The last cell of a row is not padded, so lines do not end in blanks.
            if (column + 1 < row.size()) text += std::string(widths[column] - width(row[column]) + 2, ' ');
        }
        text += "\n";
    }
    return text;
}

std::string gigabytes(std::int64_t value) { return std::to_string(value) + " GB"; }

std::string formatted(Date date, const char* format, bool utc) {
    // Rounds down rather than towards zero, so that times before 1970 fall in the right second:
    // -0.5 becomes -1, where a bare cast would give 0.
    const auto seconds = static_cast<std::time_t>(std::floor(date.sinceUnixEpoch()));
    std::tm parts{};
    if (utc)
        ::gmtime_r(&seconds, &parts);
    else
        ::localtime_r(&seconds, &parts);
    char text[64];
    std::strftime(text, sizeof text, format, &parts);
    return text;
}

JSON snapshotJSON(const MachineSnapshot& snapshot) {
    return {{"id", snapshot.id.text()}, {"name", snapshot.name}, {"createdAt", isoDate(snapshot.createdAt)}};
}

std::string forwardText(const PortForward& forward) {
    return "127.0.0.1:" + std::to_string(forward.hostPort) + " \u2192 guest:" + std::to_string(forward.guestPort);
}

std::string joined(const std::vector<std::string>& items, const std::string& separator) {
    std::string text;
    for (const auto& item : items) text += (text.empty() ? "" : separator) + item;
    return text;
}

// Every line after the first starts with `columns` spaces (or every line,
// with `first`).
std::string indented(const std::string& text, std::size_t columns, bool first) {
    // Spaces are added only once a character follows, so empty text stays empty and a final
    // newline is not followed by blanks: "a\nb\n" with 2 columns and first set becomes "  a\n
    // b\n".
    std::string result;
    bool lineStart = first;
    for (char c : text) {
        if (lineStart) result.append(columns, ' ');
        result.push_back(c);
        lineStart = c == '\n';
    }
    return result;
}

// Absent and empty values both read "none" here, while the JSON keeps them apart as null and "".
std::string orNone(const std::optional<std::string>& value) { return value && !value->empty() ? *value : "none"; }

}  // namespace

// The Z in the format is literal text, so it is true only because UTC is asked for.
std::string isoDate(Date date) { return formatted(date, "%Y-%m-%dT%H:%M:%SZ", true); }
std::string localDate(Date date) { return abbreviatedDateTime(date); }

// The header and the rows below must name the same columns in the same order. With no machines
// only the header is left, and table() then returns an empty string.
std::string listText(const std::vector<MachineView>& machines) {
    std::vector<std::vector<std::string>> rows{{"NAME", "ID", "SYSTEM", "ARCH", "STATE", "CPUS", "MEMORY", "DISK"}};
    rows.reserve(machines.size() + 1);
    for (const auto& [machine, state] : machines)
        rows.push_back({visible(machine->name), machine->id.text(), std::string(title(machine->os)),
                        std::string(rawValue(machine->architecture)), std::string(rawValue(state)),
                        std::to_string(machine->cpuCount), gigabytes(machine->memoryGiB), gigabytes(machine->diskGiB)});
    return table(rows);
}

std::string listJSON(const std::vector<MachineView>& machines) {
    // Made as an array from the start, so that an empty library prints [] and not null.
    JSON list = JSON::array();
    for (const auto& [machine, state] : machines)
        list.push_back({{"id", machine->id.text()},
                        {"name", machine->name},
                        {"os", rawValue(machine->os)},
                        {"architecture", rawValue(machine->architecture)},
                        {"state", rawValue(state)},
                        {"cpuCount", machine->cpuCount},
                        {"memoryGiB", machine->memoryGiB},
                        {"diskGiB", machine->diskGiB}});
    return dump(list);
}

std::string showText(const MachineDetail& detail) {
    const Machine& m = *detail.machine;
    std::vector<std::string> forwards;
    for (const auto& forward : m.forwards) forwards.push_back(forwardText(forward));
    std::vector<std::string> devices;
    for (const auto& device : m.usbDevices) devices.push_back(visible(device.name) + " (" + device.id() + ")");
    // 15 is the width of the label column below: later lines of the notes start under the first
    // one, which follows its label and so is not indented.
    const std::string notes = indented(visible(m.notes, true), 15, false);
    auto shown = [](const std::optional<std::string>& value) {
        return value ? std::optional(visible(*value)) : std::nullopt;
    };

    std::vector<std::pair<std::string, std::string>> fields{
        {"Name", visible(m.name)},
        {"ID", m.id.text()},
        {"System", std::string(title(m.os))},
        {"Architecture", std::string(rawValue(m.architecture))},
        {"Engine", std::string(m.engine())},
        {"State", std::string(rawValue(detail.state))},
        {"Saved session", detail.savedSession ? "yes" : "no"},
        {"CPU cores", std::to_string(m.cpuCount)},
        {"Memory", gigabytes(m.memoryGiB)},
        {"Disk", gigabytes(m.diskGiB)},
        {"Installer", orNone(shown(m.installerPath))},
        {"Installed", m.installed ? "yes" : "no"},
        {"Network", std::string(title(m.network))},
        {"Bridge socket", visible(m.networkSocket)},
        {"Port forwards", forwards.empty() ? "none" : joined(forwards, "; ")},
        {"USB devices", devices.empty() ? "none" : joined(devices, "; ")},
        {"Driver ISO", orNone(shown(m.driversPath))},
        {"Shared folder", orNone(shown(m.sharedFolder))},
        {"Remote access", orNone(shown(m.kestrelURL))},
        {"Notes", notes.empty() ? "none" : notes},
        {"Created", localDate(m.createdAt)},
        {"Last opened", m.lastOpened ? localDate(*m.lastOpened) : "never"},
        {"Folder", visible(detail.bundle.string())},
    };
    // This row appears only when there is a socket path, whereas the JSON always has the key, with
    // null when there is none.
    if (!detail.displaySocket.empty()) fields.emplace_back("Display", visible(detail.displaySocket.string()));
    fields.emplace_back("Snapshots", detail.snapshots.empty() ? "none" : std::to_string(detail.snapshots.size()));

    std::string text;
    // Labels must be at most 15 ASCII characters. The subtraction is unsigned, so a longer one
    // would ask for an enormous run of spaces and throw. The longest now have 13, which leaves two
    // spaces.
    for (const auto& [label, value] : fields) text += label + std::string(15 - label.size(), ' ') + value + "\n";
    return text + indented(snapshotsText(detail.snapshots), 2, true);
}

std::string showJSON(const MachineDetail& detail) {
    const Machine& m = *detail.machine;
    JSON usb = JSON::array();
    for (const auto& device : m.usbDevices)
        usb.push_back({{"id", device.id()},
                       {"name", device.name},
                       {"vendorID", device.vendorID},
                       {"productID", device.productID}});
    JSON forwards = JSON::array();
    for (const auto& forward : m.forwards)
        forwards.push_back(
            {{"id", forward.id.text()}, {"hostPort", forward.hostPort}, {"guestPort", forward.guestPort}});
    JSON snapshots = JSON::array();
    for (const auto& snapshot : detail.snapshots) snapshots.push_back(snapshotJSON(snapshot));
    // An absent value becomes null instead of dropping its key, so programs can count on the same
    // keys for every machine.
    auto optional = [](const std::optional<std::string>& value) -> JSON {
        return value ? JSON(*value) : JSON(nullptr);
    };
    // Holds raw values where the text view shows titles, for example for the system. The JSON type
    // sorts its keys, so the order of these entries does not affect the output.
    const JSON document = {
        {"schemaVersion", m.schemaVersion},
        {"id", m.id.text()},
        {"name", m.name},
        {"os", rawValue(m.os)},
        {"architecture", rawValue(m.architecture)},
        {"engine", m.engine()},
        {"cpuCount", m.cpuCount},
        {"memoryGiB", m.memoryGiB},
        {"diskGiB", m.diskGiB},
        {"installerPath", optional(m.installerPath)},
        {"installed", m.installed},
        {"createdAt", isoDate(m.createdAt)},
        {"lastOpened", m.lastOpened ? JSON(isoDate(*m.lastOpened)) : JSON(nullptr)},
        {"sharedFolder", optional(m.sharedFolder)},
        {"kestrelURL", optional(m.kestrelURL)},
        {"notes", m.notes},
        {"network", rawValue(m.network)},
        {"networkSocket", m.networkSocket},
        {"driversPath", optional(m.driversPath)},
        {"usbDevices", usb},
        {"forwards", forwards},
        {"state", rawValue(detail.state)},
        {"savedSession", detail.savedSession},
        {"bundle", detail.bundle.string()},
        {"displaySocket", detail.displaySocket.empty() ? JSON(nullptr) : JSON(detail.displaySocket.string())},
        {"snapshots", snapshots},
    };
    return dump(document);
}

std::string snapshotsText(const std::vector<MachineSnapshot>& snapshots) {
    std::vector<std::vector<std::string>> rows{{"ID", "NAME", "CREATED"}};
    for (const auto& snapshot : snapshots)
        rows.push_back({snapshot.id.text(), visible(snapshot.name), localDate(snapshot.createdAt)});
    return table(rows);
}

std::string snapshotsJSON(const std::vector<MachineSnapshot>& snapshots) {
    JSON list = JSON::array();
    for (const auto& snapshot : snapshots) list.push_back(snapshotJSON(snapshot));
    return dump(list);
}

namespace {
// Counts how many devices share an id. Both callers look ids up in the list they counted, so at()
// finds an entry each time.
std::map<std::string, int> identicalCounts(const std::vector<HostUSBDevice>& devices) {
    std::map<std::string, int> counts;
    for (const auto& device : devices) ++counts[device.selection.id()];
    return counts;
}
}  // namespace

std::string usbText(const std::vector<HostUSBDevice>& devices) {
    const auto counts = identicalCounts(devices);
    std::vector<std::vector<std::string>> rows{{"ID", "NAME"}};
    for (const auto& device : devices) {
        std::string name = visible(device.selection.name);
        // Of two devices with the same id both rows carry the notice, since the id cannot tell
        // them apart.
        if (counts.at(device.selection.id()) > 1) name += " \u00B7 Multiple identical devices: unplug duplicates first";
        rows.push_back({device.selection.id(), name});
    }
    return table(rows);
}

std::string usbJSON(const std::vector<HostUSBDevice>& devices) {
    const auto counts = identicalCounts(devices);
    JSON list = JSON::array();
    for (const auto& device : devices)
        list.push_back({{"id", device.selection.id()},
                        {"vendorID", device.selection.vendorID},
                        {"productID", device.selection.productID},
                        {"name", device.selection.name},
                        {"serial", device.serial},
                        {"registryID", device.registryID},
                        {"identicalDevices", counts.at(device.selection.id()) > 1}});
    return dump(list);
}

std::string stateLine(std::chrono::system_clock::time_point when, const std::string& name, RunState state) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm parts{};
    ::localtime_r(&seconds, &parts);
    char time[16];
    std::strftime(time, sizeof time, "%H:%M:%S", &parts);
    return std::string(time) + "\t" + visible(name) + "\t" + std::string(rawValue(state)) + "\n";
}

// The bar rounds to the nearest cell but the percentage rounds down, so 100% appears only at the
// very end: 0.995 at width 30 fills lround(29.85) = 30 cells and still says 99%.
std::string progressBar(double fraction, int width) {
    fraction = std::clamp(fraction, 0.0, 1.0);
    const int filled = static_cast<int>(std::lround(fraction * width));
    const int percent = static_cast<int>(std::floor(fraction * 100));
    std::string text = "[" + std::string(filled, '#') + std::string(width - filled, '-') + "] ";
    const std::string number = std::to_string(percent);
    // The clamp keeps the number within 0 to 100, thus at most three digits, and the padding
    // cannot go negative. Every bar of one width has the same length, so a redrawn one covers the
    // last.
    return text + std::string(3 - number.size(), ' ') + number + "%";
}

}  // namespace kestrel::cli
