// The dispatcher and the commands: how they name machines and snapshots,
// those that read the library, those that work on a machine at rest, and the
// lifecycle commands.
#include "library/cli/commands.h"

#include <QCoro/QCoroTask>
#include <QMetaObject>
#include <QPointer>
#include <algorithm>
#include <cctype>
#include <utility>

#include "core/machine_defaults.h"
#include "core/vm_error.h"
#include "engine/hv/backend.h"
#include "library/cli/command_main.h"
#include "library/cli/command_output.h"
#include "library/mac_guests.h"
#include "library/machine_edits.h"
#include "library/new_machine.h"
#include "library/vm_library.h"

namespace kestrel::cli {

namespace fs = std::filesystem;

namespace {

// Refusals list at most this many candidates, then how many more there are.
constexpr std::size_t listedCandidates = 10;
// A shorter reference is never taken as the start of an id: "a1b" can match only as a name.
constexpr std::size_t shortestPrefix = 4;

// The length test comes first because std::equal would otherwise read past the end of text. The
// characters are unsigned because toupper is undefined for negative values.
bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
    return prefix.size() <= text.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(),
                      [](unsigned char a, unsigned char b) { return std::toupper(a) == std::toupper(b); });
}

// With 12 items, ten are listed as name and id, followed by " and 2 more".
template <typename Item>
std::string candidates(const std::vector<const Item*>& items) {
    std::string text;
    for (std::size_t index = 0; index < items.size() && index < listedCandidates; ++index)
        text += (index ? ", " : "") + items[index]->name + " (" + items[index]->id.text() + ")";
    if (items.size() > listedCandidates) text += " and " + std::to_string(items.size() - listedCandidates) + " more";
    return text;
}

// Looks for a complete id first, then an exact name, then the start of an id, ignoring case only
// in ids. The result refers into items, so it must not outlive that list; a caller that waits
// afterwards needs a copy. No match and several matches both throw, with candidates the user can
// choose from.
template <typename Item>
const Item& find(const std::vector<Item>& items, std::string_view reference, const std::string& kind,
                 const std::string& emptyText) {
    std::vector<const Item*> byName;
    std::vector<const Item*> byPrefix;
    for (const auto& item : items) {
        const std::string id = item.id.text();
        // A complete id decides at once, even if another item bears that text as its name.
        if (id.size() == reference.size() && startsWithIgnoringCase(id, reference)) return item;
        if (item.name == reference) byName.push_back(&item);
        if (reference.size() >= shortestPrefix && startsWithIgnoringCase(id, reference)) byPrefix.push_back(&item);
    }
    // Names shut out prefixes: if "beef" is one machine's name and the start of another's id, the
    // named machine is meant and nothing is ambiguous.
    const auto& matches = byName.empty() ? byPrefix : byName;
    if (matches.size() == 1) return *matches.front();
    const std::string quoted = "\"" + std::string(reference) + "\"";
    if (matches.size() > 1)
        throw VMError(quoted + " fits several " + kind + "s: " + candidates(matches) + ". Name one by its id.",
                      VMError::Kind::invalid);
    // Nothing matched, so everything there is gets offered, or emptyText when the list itself is
    // empty.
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

namespace {

using cli::failure;

int failure(CommandOutput& output, std::exception_ptr error) { return failure(output, describe(error)); }

// A command's body as it is carried out: what it throws (the refusal or
// failure of the operation it awaited, a machine it could not find) is its
// report, on standard error, with the failure status.
QCoro::Task<int> reported(QCoro::Task<int> body, std::shared_ptr<CommandOutput> output) {
    try {
        // The body has to be awaited inside the try, because that is where its exception is
        // rethrown. Returning the task unawaited would carry the exception past the catch.
        co_return co_await std::move(body);
    } catch (...) {
        co_return failure(*output, std::current_exception());
    }
}

// The machine as listed now: a copy, which outlasts the command's waits.
Machine machineNamed(VMLibrary& library, const std::string& reference) {
    return findMachine(library.machines(), reference);
}

// While it lives, the machine's progress goes to output; the progress line
// ends with it.
class ProgressRelay {
public:
    // The handler keeps output by reference, so the relay must be destroyed before the output is.
    // The id is captured by value and does not depend on the caller's machine. With the library as
    // context object, Qt also drops the connection when the library is destroyed.
    ProgressRelay(VMLibrary& library, const UUID& id, CommandOutput& output) : output_(output) {
        connection_ =
            QObject::connect(&library, &VMLibrary::machineChanged, &library,
                             [&library, id, &output](const UUID& changed, MachineChange what) {
                                 // The signal is shared by all machines and all kinds of change,
                                 // so others are filtered out here. The entry is then looked up
                                 // with find because there may be none at that moment.
                                 if (changed != id || what != MachineChange::progress) return;
                                 if (const auto found = library.progress().find(id); found != library.progress().end())
                                     output.progress(found->second);
                             });
    }
    ~ProgressRelay() {
        // Disconnected first, so that no late signal can draw progress again after the line was
        // ended.
        QObject::disconnect(connection_);
        output_.endProgress();
    }
    // A copy would disconnect and end the line a second time, and would cut off the original's
    // progress early.
    ProgressRelay(const ProgressRelay&) = delete;
    ProgressRelay& operator=(const ProgressRelay&) = delete;

private:
    QMetaObject::Connection connection_;
    CommandOutput& output_;
};

int list(const Invocation& invocation, VMLibrary& library, CommandOutput& output) {
    // The views point into the library's own list. That holds because nothing is awaited between
    // filling and printing them.
    std::vector<MachineView> views;
    views.reserve(library.machines().size());
    for (const auto& machine : library.machines()) views.push_back({&machine, library.state(machine.id)});
    output.out(invocation.json ? listJSON(views) : listText(views));
    return exitSuccess;
}

// Runs without a wait, so the pointer to the listed machine stays good until the text is built. An
// unknown name throws from findMachine and is reported by reported().
int show(const Invocation& invocation, VMLibrary& library, CommandOutput& output) {
    const Machine* machine = &findMachine(library.machines(), invocation.machine);
    MachineDetail detail;
    detail.machine = machine;
    detail.state = library.state(machine->id);
    detail.savedSession = library.hasSession(*machine);
    detail.snapshots = library.store().snapshots(machine->id);
    detail.bundle = library.store().bundle(machine->id);
    // Without a session the path stays empty, which the text view leaves out and the JSON writes
    // as null.
    if (const Session* session = library.session(machine->id)) detail.displaySocket = session->displaySocket();
    output.out(invocation.json ? showJSON(detail) : showText(detail));
    return exitSuccess;
}

int snapshots(const Invocation& invocation, VMLibrary& library, CommandOutput& output) {
    const auto list = library.store().snapshots(findMachine(library.machines(), invocation.machine).id);
    output.out(invocation.json ? snapshotsJSON(list) : snapshotsText(list));
    return exitSuccess;
}

// The new-machine sheet's defaults for what is left out, or what a
// recognised installation medium gives; validated before anything is
// written, then created through the controller as the sheet does.
QCoro::Task<int> create(Invocation invocation, CommandContext& context, std::shared_ptr<CommandOutput> output) {
    VMLibrary& library = context.library;
    const HostFacts host = library.host();
    // The library may be destroyed while the medium is being examined. The guard then turns null,
    // and the command ends without touching the library again.
    QPointer<VMLibrary> guard(&library);
    std::optional<OSDatabase::RecognisedMedium> recognised;
    // A restore image, or a create that already names macOS, is not examined, so recognised stays
    // empty and the system has to come from the invocation.
    const bool restoreImage = invocation.installer && fs::path(*invocation.installer).extension() == ".ipsw";
    if (invocation.installer && !restoreImage && invocation.os != GuestOS::macOS)
        recognised = co_await recogniseMedium(*invocation.installer);
    if (!guard) co_return exitFailure;
    if (recognised) output->err("Recognised " + recognised->summary() + ".\n");
    // From here on the system is known, either from the invocation or from the medium.
    if (!invocation.os && !(recognised && recognised->os))
        co_return failure(*output,
                          "Kestrel does not recognise this installation medium. Say which system it installs with "
                          "--os windows or --os linux.");
    if (invocation.express && !(recognised && recognised->expressInstallation))
        co_return failure(*output,
                          "This installation medium has no express installation. Create the machine "
                          "without --express and install the system yourself.");
    Machine machine;
    try {
        // Linux is only a starting value: without a system in the invocation the medium was
        // recognised, and its system replaces this one below.
        GuestOS os = invocation.os.value_or(GuestOS::linux);
        MachineDefaults defaults;
        std::string name = "My " + std::string(title(os));
        if (recognised) {
            const MediumDefaults fromMedium = mediumDefaults(*recognised, os, host, preferredCPUCount);
            os = invocation.os.value_or(fromMedium.os);
            // The medium's sizes and name fit only its own system. If the user asks for Windows on
            // a medium recognised as Linux, the general Windows defaults apply and the name starts
            // again as "My " and the system's title.
            if (os == fromMedium.os) {
                defaults = fromMedium.sizes;
                defaults.architecture = invocation.architecture.value_or(fromMedium.architecture);
                name = fromMedium.name;
            } else {
                defaults = machineDefaults(os, host, invocation.architecture);
                name = "My " + std::string(title(os));
            }
        } else {
            defaults = machineDefaults(os, host, invocation.architecture);
        }
        // Checked before the machine is made, and inside the try, so that a refusal is reported
        // like any other invalid setting.
        if (os == GuestOS::macOS) requireMacGuests(*context.backend);
        // Each value given on the command line wins over its default. Taken together they may
        // still not fit the host, which is why validation follows only now.
        machine =
            Machine::make(UUID::random(), invocation.name.value_or(name), os, defaults.architecture,
                          invocation.cpus.value_or(defaults.cpuCount), invocation.memory.value_or(defaults.memoryGiB),
                          invocation.disk.value_or(defaults.diskGiB),
                          invocation.installer ? existingFile(*invocation.installer) : std::nullopt);
        machine.validate(host.activeCPUs, host.physicalMemory);
    } catch (const std::exception& error) {
        co_return failure(*output, error.what());
    }
    // The exception is held rather than reported in the handler, so that the progress line is
    // ended on both paths before an error or the id is written.
    std::exception_ptr failed;
    try {
        NewMachineSource source;
        if (invocation.diskImage) source.diskImage = fs::path(*invocation.diskImage);
        if (invocation.express) {
            // Thrown inside the try, so it takes the same way out as a failed creation.
            if (!invocation.password)
                throw VMError("An express installation needs a password.", VMError::Kind::invalid);
            ExpressInstallation::Settings settings;
            settings.user = invocation.user.value_or("");
            settings.fullName = settings.user;
            settings.password = std::move(*invocation.password);
            settings.computerName = computerName(machine.name);
            source.express = ExpressInstallation::withDesktopLocale(std::move(settings));
            // A move leaves the optional engaged with a moved-from string. The reset empties it,
            // so the invocation holds no password while the creation is awaited.
            invocation.password.reset();
        }
        // Captures the shared pointer by value, so the output lives as long as the callback does.
        source.progress = [output](double fraction) { output->progress(fraction); };
        co_await library.create(machine, std::move(source));
    } catch (...) {
        failed = std::current_exception();
    }
    output->endProgress();
    if (failed) co_return failure(*output, failed);
    // The id goes out alone, while the notice about the medium went to err, so a script can read
    // the id directly.
    output->out(machine.id.text() + "\n");
    co_return exitSuccess;
}

QCoro::Task<int> clone(Invocation invocation, VMLibrary& library, std::shared_ptr<CommandOutput> output) {
    const Machine machine = machineNamed(library, invocation.machine);
    Machine copy;
    {
        // The block ends the relay, and with it the progress line, before the new id is written.
        // Progress is followed under the id of the machine being cloned, as the copy's id is not
        // known yet.
        ProgressRelay progress(library, machine.id, *output);
        copy = co_await library.clone(machine, invocation.name.value_or(machine.name));
    }
    output->out(copy.id.text() + "\n");
    co_return exitSuccess;
}

QCoro::Task<int> set(Invocation invocation, CommandContext& context, std::shared_ptr<CommandOutput>) {
    Machine machine = machineNamed(context.library, invocation.machine);
    // The host's USB devices are scanned only if a device is to be added without a name, since
    // other changes do not need the list.
    const bool needsHost = std::any_of(invocation.changes.begin(), invocation.changes.end(), [](const auto& c) {
        return c.field == SettingChange::Field::addUSB && c.usb.name.empty();
    });
    // Works on a copy of the machine: if one change is refused, update is not reached and none of
    // them takes effect.
    applyChanges(machine, invocation.changes, needsHost ? context.scanUSB() : std::vector<HostUSBDevice>{});
    co_await context.library.update(machine);
    co_return exitSuccess;
}

QCoro::Task<int> clearSession(Invocation invocation, VMLibrary& library, std::shared_ptr<CommandOutput>) {
    co_await library.clearSession(machineNamed(library, invocation.machine));
    co_return exitSuccess;
}

QCoro::Task<int> snapshot(Invocation invocation, VMLibrary& library, std::shared_ptr<CommandOutput> output) {
    const Machine machine = machineNamed(library, invocation.machine);
    MachineSnapshot taken;
    {
        // As in clone, the block closes the progress line before the result is printed.
        ProgressRelay progress(library, machine.id, *output);
        taken = co_await library.snapshot(machine, invocation.name);
    }
    output->out(taken.id.text() + "  " + visible(taken.name) + "\n");
    co_return exitSuccess;
}

QCoro::Task<int> restore(Invocation invocation, VMLibrary& library, std::shared_ptr<CommandOutput> output) {
    const Machine machine = machineNamed(library, invocation.machine);
    // The list of snapshots is a temporary that ends with this statement, so the one found has to
    // be copied, not kept by reference.
    const MachineSnapshot chosen = findSnapshot(library.store().snapshots(machine.id), invocation.snapshot);
    // Needs no block of its own, because nothing is printed after the restore.
    ProgressRelay progress(library, machine.id, *output);
    co_await library.restore(chosen, machine);
    co_return exitSuccess;
}

QCoro::Task<int> deleteSnapshot(Invocation invocation, VMLibrary& library, std::shared_ptr<CommandOutput>) {
    const Machine machine = machineNamed(library, invocation.machine);
    const MachineSnapshot chosen = findSnapshot(library.store().snapshots(machine.id), invocation.snapshot);
    co_await library.deleteSnapshot(chosen, machine);
    co_return exitSuccess;
}

// Does not check for a confirmation itself: dispatch has done so before it gets here, and any new
// way to this function would have to do the same.
QCoro::Task<int> deleteMachine(Invocation invocation, VMLibrary& library, std::shared_ptr<CommandOutput>) {
    co_await library.deleteMachine(machineNamed(library, invocation.machine));
    co_return exitSuccess;
}

// The lifecycle commands: run, stop, pause, resume and save. Each awaits the
// controller's operation, which completes when its outcome is known: run once
// the guest runs (or the start failed), pause and resume once the guest is
// there, a graceful stop once "Shutting down" is reached, a forced stop and
// save once the machine rests.

constexpr const char* instanceEnding =
    "This Kestrel VM instance is ending its machines. Run the machine again once it has ended.";

// The references to invocation and machine point into the frame of executeLifecycle, which awaits
// this task and so keeps them alive across the wait.
QCoro::Task<int> run(const Invocation& invocation, const Machine& machine, CommandContext& context,
                     std::shared_ptr<CommandOutput> output) {
    // An instance that is ending its machines takes on no new one. In a process that keeps no runs
    // the pointer is null, and both this test and the bookkeeping below are skipped.
    if (context.runs && context.runs->ending) co_return failure(*output, instanceEnding);
    RunOutcome outcome;
    {
        // A macOS installation reports its progress.
        ProgressRelay progress(context.library, machine.id, *output);
        outcome = co_await context.library.run(machine, RunOptions{invocation.headless, context.hasDisplay});
    }
    // A second run of a machine that is already running has started false, so try_emplace leaves
    // the earlier choice in place and stores the new one only where none was recorded.
    if (context.runs) {
        // A machine that already ran keeps what its own run asked for.
        if (outcome.started)
            context.runs->onSignal[machine.id] = invocation.onSignal;
        else
            context.runs->onSignal.try_emplace(machine.id, invocation.onSignal);
    }
    // A run that counts as done may still carry a warning, for example a
    // saved memory file that could not be removed after resuming.
    if (outcome.warning) output->err(visible(*outcome.warning) + "\n");
    co_return exitSuccess;
}

// The operation of a lifecycle command other than run.
OperationTask<> operationOf(const Invocation& invocation, const Machine& machine, VMLibrary& library) {
    // The default stands for save, the one command left once executeLifecycle has taken out run. A
    // new lifecycle command needs its own case, or it would save the session.
    switch (invocation.command) {
        case Command::stop:
            return library.stop(machine, invocation.force);
        case Command::pause:
            return library.pause(machine);
        case Command::resume:
            return library.resume(machine);
        default:
            return library.saveSession(machine);
    }
}

// Takes invocation and machine by value, so both live in this coroutine's frame until the
// operation has finished.
QCoro::Task<int> change(Invocation invocation, Machine machine, VMLibrary& library,
                        std::shared_ptr<CommandOutput> output) {
    ProgressRelay progress(library, machine.id, *output);
    co_await operationOf(invocation, machine, library);
    co_return exitSuccess;
}

QCoro::Task<int> executeLifecycle(Invocation invocation, CommandContext& context,
                                  std::shared_ptr<CommandOutput> output) {
    const Machine machine = machineNamed(context.library, invocation.machine);
    // Run only borrows the invocation, which stays in this frame; the other commands have it moved
    // into theirs.
    if (invocation.command == Command::run) co_return co_await run(invocation, machine, context, output);
    co_return co_await change(std::move(invocation), machine, context.library, output);
}

// The order matters: the library is brought up to date first, then a missing confirmation is
// refused, and only then does a command act. What is thrown on the way is turned into a message
// and a status by reported().
QCoro::Task<int> dispatch(Invocation invocation, CommandContext& context, std::shared_ptr<CommandOutput> output) {
    VMLibrary& library = context.library;
    // A serving instance re-reads machines made or changed by other
    // processes; a library made for this command has just read them.
    std::exception_ptr unread;
    try {
        // The exchange clears the flag as it reads it, so only the first command after a fresh
        // reading skips the reload and the next one reads again. Without runs the test stops early
        // and the flag stays as it was.
        if (context.runs && !std::exchange(context.justRead, false)) co_await library.reload();
    } catch (...) {
        // Kept until the command is looked at: one that drives a guest goes on if the library was
        // read before, say at revision 3, but at revision 0 there is nothing to fall back on and
        // the error is thrown again.
        unread = std::current_exception();
    }
    // A bundle that cannot be read (planted or damaged) keeps no running guest
    // out of reach: the commands that drive one go on with the machines as
    // last read. Everything else says what could not be read.
    if (unread && !(drivesAGuest(invocation.command) && library.revision() > 0)) std::rethrow_exception(unread);
    // Revision 0 means that there is no reading to work from, so the library's own error is
    // reported instead of an empty list.
    if (library.revision() == 0) co_return failure(*output, library.error().value_or(""));
    // The one check of a confirmation: the calling process asked on its
    // terminal, or could not, and then --yes is needed.
    if (const auto refusal = unconfirmedRefusal(invocation.command); refusal && !invocation.yes) {
        // Ends with the usage status, so that a caller can tell a missing --yes from an operation
        // that failed.
        output->err(std::string(*refusal));
        co_return exitUsage;
    }
    switch (invocation.command) {
        case Command::list:
            co_return list(invocation, library, *output);
        case Command::show:
            co_return show(invocation, library, *output);
        case Command::snapshots:
            co_return snapshots(invocation, library, *output);
        case Command::create:
            co_return co_await create(std::move(invocation), context, output);
        case Command::set:
            co_return co_await set(std::move(invocation), context, output);
        case Command::clone:
            co_return co_await clone(std::move(invocation), library, output);
        case Command::clearSession:
            co_return co_await clearSession(std::move(invocation), library, output);
        case Command::snapshot:
            co_return co_await snapshot(std::move(invocation), library, output);
        case Command::restore:
            co_return co_await restore(std::move(invocation), library, output);
        case Command::deleteSnapshot:
            co_return co_await deleteSnapshot(std::move(invocation), library, output);
        case Command::deleteMachine:
            co_return co_await deleteMachine(std::move(invocation), library, output);
        case Command::run:
        case Command::stop:
        case Command::pause:
        case Command::resume:
        case Command::save:
            co_return co_await executeLifecycle(std::move(invocation), context, output);
        // Help, usb and checkTools come here when execute is called directly. A client's are
        // answered in runForClient, before any reload.
        default:
            co_return executeStandalone(invocation, library.tools(), context.scanUSB, *output);
    }
}

// A client's command in the serving instance: the standalone ones need no
// library.
QCoro::Task<int> runForClient(Invocation invocation, CommandContext& context, std::shared_ptr<CommandOutput> output) {
    // Answered before execute, so these commands still work when the library cannot be read.
    if (isStandalone(invocation.command))
        co_return executeStandalone(invocation, context.library.tools(), context.scanUSB, *output);
    co_return co_await execute(std::move(invocation), context, output);
}

}  // namespace

// Must agree with the switch in executeStandalone, where a command added only here would fall to
// the default and print help.
bool isStandalone(Command command) {
    return command == Command::help || command == Command::usb || command == Command::checkTools;
}

int executeStandalone(const Invocation& invocation, const QEMUTools& tools,
                      const std::function<std::vector<HostUSBDevice>()>& scanUSB, CommandOutput& output) {
    switch (invocation.command) {
        case Command::usb: {
            const auto devices = scanUSB();
            output.out(invocation.json ? usbJSON(devices) : usbText(devices));
            return exitSuccess;
        }
        case Command::checkTools:
            // A failed check arrives as an exception and becomes the failure status with its text.
            // Without an architecture in the invocation, x86_64 is checked.
            try {
                tools.check(invocation.architecture.value_or(GuestArchitecture::x86_64));
            } catch (const std::exception& error) {
                return failure(output, error.what());
            }
            output.out(
                "Required engine and firmware files are present. Boot validation happens when you start a "
                "machine.\n");
            return exitSuccess;
        default:
            // No topic gives the general help. A topic without a text of its own gives the usage
            // instead, still with the success status.
            output.out(invocation.topic.empty() ? help() : help(invocation.topic).value_or(usage()));
            return exitSuccess;
    }
}

QCoro::Task<int> execute(Invocation invocation, CommandContext& context, std::shared_ptr<CommandOutput> output) {
    // The output is shared by both tasks, one to print and the other to report what the first
    // throws, so it is copied here and not moved. The context is passed by reference and must
    // outlive the returned task.
    return reported(dispatch(std::move(invocation), context, output), output);
}

CommandRunner commandRunner(CommandContext& context) {
    // The runner holds a reference to the context, which therefore has to outlive the runner and
    // every command it has started.
    return [&context](Invocation invocation, std::shared_ptr<CommandOutput> output) {
        return runForClient(std::move(invocation), context, std::move(output));
    };
}

}  // namespace kestrel::cli
