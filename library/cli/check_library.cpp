/*
 * Finds the leftovers under a root once, then either lists them or, when cleaning is asked for,
 * passes that same list on to be moved to the Trash. Results go to the normal output as an aligned
 * table or as JSON, which share the per-leftover values but not the layout. The notice about a
 * linked snapshot folder and the reasons for keeping a leftover go to the error output, so the
 * JSON can still be parsed by itself.
 */
#include "library/cli/check_library.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "library/cli/command_output.h"
#include "library/leftovers.h"

namespace kestrel::cli {

namespace {

using JSON = nlohmann::json;

// The dash keeps the table's column filled for a leftover that belongs to no machine; the JSON has
// null there.
std::string machineText(const Leftover& leftover) { return leftover.machine ? leftover.machine->text() : "-"; }

JSON leftoverJSON(const Leftover& leftover) {
    return {{"kind", std::string(leftoverKindName(leftover.kind))},
            {"path", leftover.path.string()},
            {"bytes", leftover.bytes},
            {"machine", leftover.machine ? JSON(leftover.machine->text()) : JSON(nullptr)}};
}

// Works in two passes, because a column's width is known only after its longest cell has been
// seen. The four widths match the four cells of each row, so a new column has to be added in both
// places.
std::string listing(const std::vector<Leftover>& leftovers) {
    if (leftovers.empty()) return "No leftovers of interrupted work.\n";
    std::vector<std::vector<std::string>> rows{{"KIND", "SIZE", "MACHINE", "PATH"}};
    for (const Leftover& leftover : leftovers)
        rows.push_back({std::string(leftoverKindName(leftover.kind)), sizeText(leftover.bytes), machineText(leftover),
                        visible(leftover.path.string())});
    std::vector<std::size_t> widths(4, 0);
    for (const auto& row : rows)
        for (std::size_t column = 0; column < row.size(); ++column)
            widths[column] = std::max(widths[column], row[column].size());
    std::string text;
    for (const auto& row : rows) {
        for (std::size_t column = 0; column < row.size(); ++column) {
            text += row[column];
            // Pads to the widest cell plus two blanks. The last column gets none, so lines carry
            // no trailing blanks and a long path widens nothing.
            if (column + 1 < row.size()) text += std::string(widths[column] - row[column].size() + 2, ' ');
        }
        text += "\n";
    }
    const std::string count = std::to_string(leftovers.size());
    text += count + (leftovers.size() == 1 ? " leftover takes " : " leftovers take ") +
            sizeText(totalBytes(leftovers)) + ".\n";
    return text;
}

}  // namespace

std::string sizeText(std::uintmax_t bytes) {
    if (bytes < 1000) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    const char* units[] = {"kB", "MB", "GB", "TB", "PB"};
    double value = static_cast<double>(bytes) / 1000;
    std::size_t unit = 0;
    // The bound is 999.95 rather than 1000 because one decimal is printed: 999,950 bytes would
    // round to "1000.0 kB", so they move up a unit and become "1.0 MB", while 999,949 bytes stay
    // "999.9 kB". Past the last unit the number simply grows.
    while (value >= 999.95 && unit + 1 < std::size(units)) {
        value /= 1000;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return text;
}

int checkLibrary(const Invocation& invocation, const std::filesystem::path& root, CommandOutput& output) {
    const std::vector<Leftover> leftovers = findLeftovers(root);
    // Reported, never walked: what it leads to is outside the library.
    std::error_code error;
    if (std::filesystem::is_symlink(std::filesystem::symlink_status(root / "Snapshots", error)))
        output.err(visible((root / "Snapshots").string()) +
                   " is a symbolic link, so check-library does not look inside it. Put the folder itself in its "
                   "place.\n");
    if (!invocation.clean) {
        if (invocation.json) {
            JSON list = JSON::array();
            for (const Leftover& leftover : leftovers) list.push_back(leftoverJSON(leftover));
            // Paths may hold bytes that are not UTF-8, on which dump throws by default; replace
            // writes a substitute character instead.
            output.out(JSON{{"leftovers", list}, {"totalBytes", totalBytes(leftovers)}}.dump(
                           2, ' ', false, JSON::error_handler_t::replace) +
                       "\n");
        } else {
            output.out(listing(leftovers));
        }
        // Finding leftovers is not a failure: a plain listing succeeds whether or not it is empty.
        return exitSuccess;
    }
    const CleanOutcome outcome = moveLeftoversToTrash(root, leftovers);
    if (invocation.json) {
        JSON moved = JSON::array();
        for (const Leftover& leftover : outcome.moved) moved.push_back(leftoverJSON(leftover));
        JSON kept = JSON::array();
        for (const auto& [leftover, reason] : outcome.kept) {
            JSON entry = leftoverJSON(leftover);
            entry["reason"] = reason;
            kept.push_back(entry);
        }
        output.out(JSON{{"moved", moved}, {"kept", kept}}.dump(2, ' ', false, JSON::error_handler_t::replace) + "\n");
    } else {
        for (const Leftover& leftover : outcome.moved)
            output.out("Moved to the Trash: " + visible(leftover.path.string()) + " (" + sizeText(leftover.bytes) +
                       ")\n");
        if (outcome.moved.empty() && outcome.kept.empty()) output.out("No leftovers of interrupted work.\n");
    }
    // Runs in both output forms, so with JSON a reason appears in the "kept" list and here as
    // well.
    for (const auto& [leftover, reason] : outcome.kept)
        output.err("Kept " + visible(leftover.path.string()) + ": " + reason + "\n");
    // One kept leftover is enough for a failing status, even when others were moved.
    return outcome.kept.empty() ? exitSuccess : exitFailure;
}

}  // namespace kestrel::cli
