/*
 * Turns the text a user typed into a machine or snapshot, and errors into a line on standard error
 * with the failure status. One lookup template serves both kinds and throws when a reference fits
 * nothing or too much; resolve catches that, so a command has just a null to test. ProgressRelay
 * ties a subscription to the library's change signal to a scope.
 */
#include "library/cli/commands_support.h"

#include <algorithm>
#include <cctype>

#include "core/vm_error.h"
#include "library/vm_library.h"

namespace kestrel::cli {

namespace {

// Refusals list at most this many candidates, then how many more there are.
constexpr std::size_t listedCandidates = 10;
constexpr std::size_t shortestPrefix = 4;

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
    // The size test must come first: std::equal reads as many characters from text as prefix has.
    return prefix.size() <= text.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(),
                      [](unsigned char a, unsigned char b) { return std::toupper(a) == std::toupper(b); });
}

template <typename Item>
std::string candidates(const std::vector<const Item*>& items) {
    std::string text;
    for (std::size_t index = 0; index < items.size() && index < listedCandidates; ++index)
        text += (index ? ", " : "") + items[index]->name + " (" + items[index]->id.text() + ")";
    if (items.size() > listedCandidates) text += " and " + std::to_string(items.size() - listedCandidates) + " more";
    return text;
}

// The result refers into items, so the vector must outlive it. A full id beats a name, and a name
// beats an id prefix: "abcd" picks the item of that name even if another's id starts with abcd,
// while "abc" is too short to count as a prefix.
template <typename Item>
const Item& find(const std::vector<Item>& items, std::string_view reference, const std::string& kind,
                 const std::string& emptyText) {
    std::vector<const Item*> byName;
    std::vector<const Item*> byPrefix;
    for (const auto& item : items) {
        const std::string id = item.id.text();
        if (id.size() == reference.size() && startsWithIgnoringCase(id, reference)) return item;
        if (item.name == reference) byName.push_back(&item);
        if (reference.size() >= shortestPrefix && startsWithIgnoringCase(id, reference)) byPrefix.push_back(&item);
    }
    // Prefix matches count only if no name matched, so two items sharing a name stay ambiguous.
    const auto& matches = byName.empty() ? byPrefix : byName;
    if (matches.size() == 1) return *matches.front();
    const std::string quoted = "\"" + std::string(reference) + "\"";
    if (matches.size() > 1)
        throw VMError(quoted + " fits several " + kind + "s: " + candidates(matches) + ". Name one by its id.",
                      VMError::Kind::invalid);
    std::vector<const Item*> all;
    for (const auto& item : items) all.push_back(&item);
    throw VMError("There is no " + kind + " " + quoted + ". " +
                      (all.empty() ? emptyText : "Candidates: " + candidates(all) + "."),
                  VMError::Kind::invalid);
}

}  // namespace

const Machine& findMachine(const std::vector<Machine>& machines, std::string_view reference) {
    return find(machines, reference, "machine", "The library has no machines.");
}

const MachineSnapshot& findSnapshot(const std::vector<MachineSnapshot>& snapshots, std::string_view reference) {
    return find(snapshots, reference, "snapshot", "This machine has no snapshots.");
}

// The pointer leads into the library's machine list; executeLifecycle copies the machine before it
// awaits anything.
const Machine* resolve(VMLibrary& library, const std::string& reference, CommandOutput& output) {
    try {
        return &findMachine(library.machines(), reference);
    } catch (const std::exception& error) {
        failure(output, error.what());
        return nullptr;
    }
}

int failure(CommandOutput& output, const std::string& message) {
    output.err(message + "\n");
    return exitFailure;
}

int failure(CommandOutput& output, std::exception_ptr error) { return failure(output, describe(error)); }

// The lambda keeps references to library and output, so both must outlive the relay; the id is
// copied.
ProgressRelay::ProgressRelay(VMLibrary& library, const Uuid& id, CommandOutput& output) : output_(output) {
    connection_ =
        QObject::connect(&library, &VMLibrary::machineChanged, &library, [&library, id, &output](const Uuid& changed) {
            if (changed != id) return;
            if (const auto found = library.progress().find(id); found != library.progress().end())
                output.progress(found->second);
        });
}

ProgressRelay::~ProgressRelay() {
    // Disconnecting first keeps a late change from printing progress after the line has ended.
    QObject::disconnect(connection_);
    output_.endProgress();
}

}  // namespace kestrel::cli
