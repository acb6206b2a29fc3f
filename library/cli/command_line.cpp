/*
 * Turns the program's arguments into a typed CommandLine, or into a UsageError that is returned as
 * a value together with the usage line to print. Parsing has two stages: the options that belong
 * to no command are taken out first, then the remaining words are matched against one table of
 * commands, which decides the options allowed. Option values and settings are converted on the
 * way, and the first mistake ends the parse. The help texts are built from the same table, so what
 * is accepted and what is described stay together. Paths are made absolute as text only, without
 * looking at the disk.
 */
#include "library/cli/command_line.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <limits>
#include <utility>

#include "core/hex_number.h"

namespace kestrel::cli {

namespace fs = std::filesystem;

namespace {

// In a command's table the name is compared exactly with what the user typed before any "=". The
// general options are only printed from their list, which is why a name there can carry its
// placeholder, as in "--data-root DIR". takesValue decides whether the parser consumes the
// following word.
struct Option {
    std::string_view name;
    bool takesValue;
    std::string_view meaning;  // one sentence for help
};

// The usage text is also read as data: help looks in it for the word MACHINE and for the name of
// each option's value. Rewording it can therefore change the help output.
struct CommandSpec {
    Command command;
    std::string_view usage;
    std::string_view summary;  // what the command does, in a sentence or two
    std::vector<Option> options;
};

constexpr std::string_view machineOperand =
    "MACHINE is a machine's name, its id, or the first four or more characters of its id.";

// Built on the first call and kept for the whole run, so references into it stay valid. The order
// of the rows is the order in the help and usage texts. An option added to a row also needs a line
// in applyOption, because the table only admits its name; without that line it would be accepted
// and have no effect.
const std::vector<CommandSpec>& commands() {
    static const std::vector<CommandSpec> table{
        {Command::help,
         "kestrel-vm help [COMMAND]",
         "Lists the commands, or describes one COMMAND and each of its options.",
         {}},
        {Command::list,
         "kestrel-vm [--data-root DIR] list [--json]",
         "Lists the machines of the library with their system, state, processors, memory and disk.",
         {{"--json", false, "Prints the list as JSON, with dates in ISO 8601."}}},
        {Command::show,
         "kestrel-vm show MACHINE [--json]",
         "Shows every setting of one machine, its state, its saved session and its snapshots.",
         {{"--json", false, "Prints the machine as JSON, with dates in ISO 8601."}}},
        {Command::create,
         "kestrel-vm create [--os macOS|windows|linux] [--name N] [--arch arm64|x86_64|x86] [--cpus N] [--memory GB] "
         "[--disk GB] [--installer PATH | --disk-image PATH] [--user NAME --password-file FILE|- --express]",
         "Creates a machine with the new machine sheet's defaults for what is left out and prints its id. A "
         "recognised installation medium gives the system, name and sizes.",
         {{"--os", true, "The guest system: macOS, windows or linux; may be left out when the medium is recognised."},
          {"--name", true, "The machine's name, 1 to 100 characters."},
          {"--arch", true, "The guest architecture: arm64, x86_64, or x86 for the 32-bit Windows profile."},
          {"--cpus", true, "The number of virtual processors."},
          {"--memory", true, "The guest's memory in GB."},
          {"--disk", true, "The size of the sparse disk in GB."},
          {"--installer", true, "The installation image (ISO, or IPSW for macOS) to attach."},
          {"--disk-image", true, "An existing disk image (qcow2, VMDK, VDI, VHDX or raw) to copy in as the disk."},
          {"--express", false, "Installs the recognised system unattended."},
          {"--user", true, "The user account an express installation makes."},
          {"--password-file", true, "The file holding that user's password, or - for standard input."}}},
        {Command::set,
         "kestrel-vm set MACHINE FIELD=VALUE... (name, cpus, memory, installer, network, socket, drivers, share, url, "
         "notes, forward+=HOST:GUEST, forward-=HOST, usb+=VVVV:PPPP[:NAME], usb-=VVVV:PPPP)",
         "Changes settings of a stopped machine: each FIELD=VALUE sets one field, an empty path ejects or removes "
         "it, forward+= and usb+= add, forward-= and usb-= remove.",
         {}},
        {Command::run,
         "kestrel-vm run MACHINE [--headless] [--on-signal save|shutdown]",
         "Starts or resumes a machine and stays in the foreground until it stops; when a Kestrel VM window or "
         "another run already serves the library, that one runs it.",
         {{"--headless", false, "Runs a Windows machine without QEMU's window, for sessions without a desktop."},
          {"--on-signal", true,
           "What an interrupt or termination signal does to the machine: save its memory (the default) or shut "
           "it down."}}},
        {Command::stop,
         "kestrel-vm stop MACHINE [--force]",
         "Asks a running machine to shut down, as its power button does.",
         {{"--force", false, "Ends the machine at once; unsaved work inside it may be lost."}}},
        {Command::pause, "kestrel-vm pause MACHINE", "Pauses a running machine, keeping its memory.", {}},
        {Command::resume, "kestrel-vm resume MACHINE", "Lets a paused machine run again.", {}},
        {Command::save,
         "kestrel-vm save MACHINE",
         "Saves a running or paused machine's memory to disk and stops it; run resumes it later.",
         {}},
        {Command::clearSession,
         "kestrel-vm clear-session MACHINE",
         "Discards a machine's saved memory, so that it boots afresh next time.",
         {}},
        {Command::snapshot,
         "kestrel-vm snapshot MACHINE [--name NAME]",
         "Copies a stopped machine's disk, firmware, settings and saved session into a new snapshot and prints "
         "its id and name.",
         {{"--name", true,
           "The snapshot's name, 1 to 100 characters; without it the snapshot is named after the "
           "date and time."}}},
        {Command::snapshots,
         "kestrel-vm snapshots MACHINE [--json]",
         "Lists a machine's snapshots, newest first, with their ids, names and dates.",
         {{"--json", false, "Prints the list as JSON, with dates in ISO 8601."}}},
        {Command::restore,
         "kestrel-vm restore MACHINE SNAPSHOT",
         "Returns a stopped machine to a snapshot, named by its name or id, after taking a safety snapshot of its "
         "present state.",
         {}},
        {Command::deleteSnapshot,
         "kestrel-vm delete-snapshot MACHINE SNAPSHOT [--yes]",
         "Moves one snapshot of a stopped machine, named by its name or id, to the Trash, after asking on the "
         "terminal.",
         {{"--yes", false, "Moves it without asking; needed when there is no terminal to ask on."}}},
        {Command::deleteMachine,
         "kestrel-vm delete MACHINE [--yes]",
         "Moves a stopped machine, its disk, saved memory and all its snapshots to the Trash, after asking on the "
         "terminal.",
         {{"--yes", false, "Moves it without asking; needed when there is no terminal to ask on."}}},
        {Command::clone,
         "kestrel-vm clone MACHINE --name NEW",
         "Copies a stopped machine into a new one with its own id and MAC address, without its snapshots or saved "
         "session, and prints the new machine's id.",
         {{"--name", true, "The new machine's name, 1 to 100 characters."}}},
        {Command::usb,
         "kestrel-vm usb [--json]",
         "Lists the USB devices attached to this computer, with the ids that set MACHINE usb+= takes.",
         {{"--json", false, "Prints the list as JSON."}}},
        {Command::checkTools,
         "kestrel-vm check-tools arm64|x86_64",
         "Checks that QEMU, swtpm and the firmware files for the architecture are where Settings point.",
         {}},
        {Command::checkLibrary,
         "kestrel-vm check-library [--clean] [--json]",
         "Lists what interrupted work left in the library, with the space it takes.",
         {{"--clean", false,
           "Moves those leftovers to the Trash, except where a machine is in use or may still be at work."},
          {"--json", false, "Prints the list as JSON."}}},
    };
    return table;
}

// The options every command shares.
constexpr Option generalOptions[] = {
    {"--data-root DIR", true, "Works on the library in DIR instead of the default one."},
    {"--verify-native", false, "Runs the native engine's self-test and prints its report."},
    {"--version", false, "Prints the version of kestrel-vm."},
};

// Goes with errors found before a command is known, when no single command's usage line fits.
constexpr std::string_view generalUsage =
    "usage: kestrel-vm [--data-root DIR] COMMAND [ARGUMENTS]; \"kestrel-vm help\" lists the commands";

// Pairs the message with the usage line of the command at hand, so the user sees the right syntax
// beside the mistake.
UsageError refusal(const CommandSpec& spec, std::string message) {
    return UsageError{std::move(message), "usage: " + std::string(spec.usage)};
}

std::string inQuotes(std::string_view text) { return "\"" + std::string(text) + "\""; }

// A file the desktop hands over ("Exec=kestrel-vm %f"), not a mistyped command.
bool looksLikeImage(std::string_view word) {
    // The name of a command wins over a file of the same name, and a word with a leading dash is
    // left to be reported as a mistake.
    if (word.empty() || word.starts_with("-") || commandNamed(word)) return false;
    // Takes the last four characters, or the whole word when it is shorter, since substr would
    // throw on a start beyond the end.
    std::string ending(word.substr(word.size() >= 4 ? word.size() - 4 : 0));
    // The unsigned char matters: tolower is undefined for negative values, which bytes outside
    // ASCII can have as plain char.
    std::transform(ending.begin(), ending.end(), ending.begin(), [](unsigned char c) { return std::tolower(c); });
    // A slash anywhere is enough, whatever the ending, so "./disk.img" counts as a file while a
    // bare "disk.img" does not. "Setup.ISO" counts because its ending was lowered first.
    return word.find('/') != std::string_view::npos || ending == ".iso";
}

std::string absolute(const std::string& path, const fs::path& workingDirectory) {
    // An empty path has a meaning of its own, to eject or remove, and joining it to the working
    // directory would turn it into that directory.
    if (path.empty()) return path;
    const fs::path given(path);
    // Purely textual: with /srv/vm as the working directory, "../a.iso" becomes "/srv/a.iso".
    // Symbolic links are not resolved and the file need not exist.
    return (given.is_absolute() ? given : workingDirectory / given).lexically_normal().string();
}

template <typename Enum>
std::optional<Enum> choice(std::string_view text) {
    return fromRaw<Enum>(text);
}

// "VVVV:PPPP" and, when allowed, ":NAME" after it.
std::optional<USBSelection> parseUSB(std::string_view text, bool withName) {
    const auto first = text.find(':');
    if (first == std::string_view::npos) return std::nullopt;
    // Only the first two colons separate, so a name may contain colons itself.
    const auto second = text.find(':', first + 1);
    // Refuses a name where none is allowed instead of dropping it.
    if (second != std::string_view::npos && !withName) return std::nullopt;
    const auto vendor = parseHex(text.substr(0, first), 4);
    // In "05ac:12a8:Phone" the colons are at 4 and 9, so the product is the 9 - 4 - 1 = 4
    // characters from position 5. Without a second colon it is everything after the first.
    const auto product =
        parseHex(text.substr(first + 1, second == std::string_view::npos ? text.npos : second - first - 1), 4);
    if (!vendor || !product) return std::nullopt;
    USBSelection selection{*vendor, *product, {}};
    if (second != std::string_view::npos) selection.name = std::string(text.substr(second + 1));
    return selection;
}

// Reads one FIELD=VALUE word of the set command into a typed change. Whether the change suits the
// machine is not decided here; only the form of the word and its value is.
std::variant<SettingChange, UsageError> parseChange(const CommandSpec& spec, std::string_view word,
                                                    const fs::path& workingDirectory) {
    using Field = SettingChange::Field;
    // Splits at the first "=", so the value may contain more of them: "notes=a=b" sets the notes
    // to "a=b". An empty field name is refused here, which also makes the call of back() below
    // valid.
    const auto equals = word.find('=');
    if (equals == std::string_view::npos || equals == 0)
        return refusal(spec, "Expected FIELD=VALUE, not " + inQuotes(word) + ".");
    // For "forward+=8080:80" the part before the "=" is "forward+"; its last character becomes the
    // operation, leaving "forward" as the field and "8080:80" as the value.
    char operation = '=';
    std::string_view field = word.substr(0, equals);
    if (field.back() == '+' || field.back() == '-') {
        operation = field.back();
        field.remove_suffix(1);
    }
    const std::string value(word.substr(equals + 1));
    // Puts the field back together with its operator, so that a message quotes "forward+=" as the
    // user typed it.
    const std::string spelled = std::string(field) + (operation == '=' ? "=" : std::string(1, operation) + "=");
    auto bad = [&](std::string_view expected) {
        return refusal(spec, inQuotes(spelled) + " takes " + std::string(expected) + ", not " + inQuotes(value) + ".");
    };

    SettingChange change;
    // These two settings hold several entries, so they are changed one entry at a time and a plain
    // "=" is refused.
    if (field == "forward" || field == "usb") {
        if (operation == '=')
            return refusal(spec, "Add with " + std::string(field) + "+= and remove with " + std::string(field) +
                                     "-=, not " + inQuotes(std::string(field) + "=") + ".");
        const bool add = operation == '+';
        if (field == "forward") {
            change.field = add ? Field::addForward : Field::removeForward;
            if (add) {
                const auto colon = value.find(':');
                // Without a colon both numbers stay empty, so the one test below covers a missing
                // colon as well as a bad number on either side.
                const auto host = colon == std::string::npos ? std::nullopt : parseInteger(value.substr(0, colon));
                const auto guest = colon == std::string::npos ? std::nullopt : parseInteger(value.substr(colon + 1));
                if (!host || !guest) return bad("HOST:GUEST ports, for example 8080:80");
                change.number = *host;
                change.guestPort = *guest;
            } else {
                // The host port alone names the forward to remove; the guest port is not asked
                // for.
                const auto host = parseInteger(value);
                if (!host) return bad("the host port of a forward, for example 8080");
                change.number = *host;
            }
        } else {
            change.field = add ? Field::addUSB : Field::removeUSB;
            // A name is accepted only when adding. "usb-=05ac:12a8:Phone" is refused, as a device
            // is removed by its two ids alone.
            const auto selection = parseUSB(value, add);
            if (!selection)
                return bad(add ? "VVVV:PPPP[:NAME] in hexadecimal, for example 05ac:12a8"
                               : "VVVV:PPPP in hexadecimal, for example 05ac:12a8");
            change.usb = *selection;
        }
        return change;
    }

    // Maps the fields that hold a single value to their enumerators. A field listed here without a
    // case in the switch below is stored as plain text.
    struct Plain {
        std::string_view name;
        Field field;
    };
    static constexpr std::array plain{
        Plain{"name", Field::name},           Plain{"cpus", Field::cpus},       Plain{"memory", Field::memory},
        Plain{"installer", Field::installer}, Plain{"network", Field::network}, Plain{"socket", Field::socket},
        Plain{"drivers", Field::drivers},     Plain{"share", Field::share},     Plain{"url", Field::url},
        Plain{"notes", Field::notes},
    };
    const auto found = std::find_if(plain.begin(), plain.end(), [&](const Plain& p) { return p.name == field; });
    if (found == plain.end()) return refusal(spec, "Unknown field " + inQuotes(field) + ".");
    // Checked after the lookup, so "colour+=x" is reported as an unknown field and "name+=x" as a
    // wrong operator.
    if (operation != '=') return refusal(spec, "The field " + inQuotes(field) + " is set with =.");
    change.field = found->field;
    switch (change.field) {
        case Field::cpus:
        case Field::memory: {
            const auto number = parseInteger(value);
            if (!number) return bad("a whole number");
            change.number = *number;
            break;
        }
        case Field::network: {
            const auto network = choice<VMNetwork>(value);
            if (!network) return bad("shared, offline or bridgedSocket");
            change.network = *network;
            break;
        }
        case Field::installer:
        case Field::drivers:
        case Field::share:
            // Relative paths are settled against the caller's working directory now, so the change
            // no longer depends on it. An empty value passes through unchanged.
            change.text = absolute(value, workingDirectory);
            break;
        // The name, socket, url and notes are taken as typed, empty text included. The socket is
        // not made absolute, unlike the paths above.
        default:
            change.text = value;
            break;
    }
    return change;
}

// Typed values of the options; the command's table of options has already admitted their names.
std::optional<UsageError> applyOption(const CommandSpec& spec, Invocation& invocation, std::string_view name,
                                      const std::string& value, const fs::path& workingDirectory) {
    // An error is this function's only result: an empty optional means that the option was
    // applied.
    auto bad = [&](std::string_view expected) {
        return refusal(spec, inQuotes(name) + " takes " + std::string(expected) + ", not " + inQuotes(value) + ".");
    };
    // Assigns the target only after the whole value has parsed, so a refused number leaves the
    // invocation's field as it was.
    auto number = [&](std::optional<std::int64_t>& target) -> std::optional<UsageError> {
        const auto parsed = parseInteger(value);
        if (!parsed) return bad("a whole number");
        target = parsed;
        return std::nullopt;
    };
    // The tests are independent, and a name matches at most one of them. An option given twice is
    // applied twice, so the last one counts: "--cpus 2 --cpus 4" leaves 4.
    if (name == "--json") invocation.json = true;
    if (name == "--force") invocation.force = true;
    if (name == "--yes") invocation.yes = true;
    if (name == "--headless") invocation.headless = true;
    if (name == "--clean") invocation.clean = true;
    // When the option is absent, the invocation keeps its own default.
    if (name == "--on-signal") {
        if (value == "shutdown")
            invocation.onSignal = OnSignal::shutdown;
        else if (value == "save")
            invocation.onSignal = OnSignal::save;
        else
            return bad("shutdown or save");
    }
    if (name == "--os") {
        const auto os = choice<GuestOS>(value);
        if (!os) return bad("macOS, windows or linux");
        invocation.os = *os;
    }
    if (name == "--arch") {
        const auto architecture = choice<GuestArchitecture>(value);
        if (!architecture) return bad("arm64, x86_64 or x86");
        invocation.architecture = *architecture;
    }
    if (name == "--name") invocation.name = value;
    if (name == "--installer") invocation.installer = absolute(value, workingDirectory);
    if (name == "--disk-image") invocation.diskImage = absolute(value, workingDirectory);
    if (name == "--express") invocation.express = true;
    if (name == "--user") invocation.user = value;
    // A lone "-" means standard input and has to stay as it is; absolute() would make it a file of
    // that name in the working directory.
    if (name == "--password-file") invocation.passwordFile = value == "-" ? value : absolute(value, workingDirectory);
    if (name == "--cpus") return number(invocation.cpus);
    if (name == "--memory") return number(invocation.memory);
    if (name == "--disk") return number(invocation.disk);
    return std::nullopt;
}

}  // namespace

namespace {

// One option a line, its sentences lined up.
std::string optionLines(const std::vector<std::pair<std::string, std::string_view>>& options) {
    // The first pass finds the longest name, so that every sentence starts two blanks after it.
    std::size_t width = 0;
    for (const auto& [name, meaning] : options) width = std::max(width, name.size());
    std::string text;
    for (const auto& [name, meaning] : options)
        text += "  " + name + std::string(width - name.size() + 2, ' ') + std::string(meaning) + "\n";
    return text;
}

}  // namespace

std::string versionLine() { return std::string("kestrel-vm ") + KESTREL_VERSION + "\n"; }

std::string usage() {
    std::string text;
    for (const auto& spec : commands()) text += "usage: " + std::string(spec.usage) + "\n";
    return text;
}

std::string help() {
    std::string text =
        "Kestrel VM keeps a library of virtual machines and runs them.\n"
        "usage: kestrel-vm [--data-root DIR] COMMAND [ARGUMENTS]\n"
        "Without a command, kestrel-vm opens the Kestrel VM window.\n\nCommands:\n";
    std::size_t width = 0;
    // Only the command names set the width; the usage lines are left to the help of a single
    // command.
    for (const auto& spec : commands()) width = std::max(width, commandName(spec.command).size());
    for (const auto& spec : commands())
        text += "  " + std::string(commandName(spec.command)) +
                std::string(width - commandName(spec.command).size() + 2, ' ') + std::string(spec.summary) + "\n";
    text += "\nOptions of every command:\n";
    std::vector<std::pair<std::string, std::string_view>> shared;
    // These names already include the placeholder for their value, so nothing is appended as it is
    // for a command's own options.
    for (const auto& option : generalOptions) shared.emplace_back(option.name, option.meaning);
    text += optionLines(shared);
    text += "\n\"kestrel-vm help COMMAND\" describes a command and its options.\n";
    return text;
}

namespace {

// What the usage line calls an option's value ("--cpus N", "--installer
// PATH"), so that the option's own line calls it the same.
std::string placeholder(const CommandSpec& spec, const Option& option) {
    // The blank at the end keeps "--disk" from matching inside "--disk-image", and makes sure that
    // a value follows.
    const std::string key = std::string(option.name) + " ";
    const std::size_t at = spec.usage.find(key);
    if (at == std::string_view::npos) return "VALUE";
    const std::size_t begin = at + key.size();
    // The value's name ends at a blank or a closing bracket: "[--disk GB]" gives "GB", and
    // "--password-file FILE|- --express" gives "FILE|-".
    const std::size_t end = spec.usage.find_first_of(" ]", begin);
    return std::string(spec.usage.substr(begin, end == std::string_view::npos ? end : end - begin));
}

}  // namespace

// Returns nothing for a name that is not in the table, leaving it to the caller to report that.
std::optional<std::string> help(std::string_view command) {
    const auto found = std::find_if(commands().begin(), commands().end(),
                                    [&](const CommandSpec& spec) { return commandName(spec.command) == command; });
    if (found == commands().end()) return std::nullopt;
    std::string text = "usage: " + std::string(found->usage) + "\n" + std::string(found->summary) + "\n";
    // Relies on the usage line spelling the operand in capitals, so commands such as list or usb
    // do not get the sentence about naming a machine.
    const bool namesMachine = found->usage.find("MACHINE") != std::string_view::npos;
    if (namesMachine) text += std::string(machineOperand) + "\n";
    if (!found->options.empty()) {
        std::vector<std::pair<std::string, std::string_view>> own;
        for (const auto& option : found->options)
            own.emplace_back(std::string(option.name) + (option.takesValue ? " " + placeholder(*found, option) : ""),
                             option.meaning);
        text += "\nOptions:\n" + optionLines(own);
    }
    return text;
}

// Covers the commands that act on a machine already started. run is not among them, nor are the
// commands that work on a stopped machine.
bool drivesAGuest(Command command) {
    return command == Command::stop || command == Command::pause || command == Command::resume ||
           command == Command::save;
}

// Goes through fixed stages: find the command, sort the remaining words into options and operands,
// check the number of operands, check rules between options, then store the operands. The later
// stages index the operands without further tests because the count has been checked by then.
std::variant<Invocation, UsageError> parseInvocation(const std::vector<std::string>& words,
                                                     const fs::path& workingDirectory) {
    if (words.empty()) return UsageError{"No command given.", std::string(generalUsage)};
    // Adds up the bytes of the words alone, without the blanks between them.
    std::size_t length = 0;
    for (const auto& word : words) length += word.size();
    if (length > commandLimit)
        return UsageError{"The command is longer than 1 MiB. Shorten its values, for example a long note.",
                          std::string(generalUsage)};
    // Both spellings stand for the help command, so "--help list" works like "help list". This
    // holds for the first word only: "list --help" is refused as an unknown option.
    const std::string_view name =
        words.front() == "--help" || words.front() == "-h" ? std::string_view("help") : std::string_view(words.front());
    const auto found = std::find_if(commands().begin(), commands().end(),
                                    [&](const CommandSpec& spec) { return commandName(spec.command) == name; });
    if (found == commands().end())
        return UsageError{"Unknown command " + inQuotes(name) + ".", std::string(generalUsage)};
    const CommandSpec& spec = *found;

    Invocation invocation;
    invocation.command = spec.command;
    std::vector<std::string> operands;
    bool sawOS = false;
    // Options and operands may be mixed in any order; the operands keep the order among themselves
    // in which they were typed.
    for (std::size_t index = 1; index < words.size(); ++index) {
        const std::string& word = words[index];
        // Once set has its MACHINE, each further word is a change, even one that begins with two
        // dashes. Such a word then gets the message about FIELD=VALUE instead of one about an
        // unknown option.
        const bool change = spec.command == Command::set && !operands.empty();
        if (!word.starts_with("--") || change) {
            operands.push_back(word);
            continue;
        }
        const auto equals = word.find('=');
        // Without an "=" the position is npos, and substr then yields the whole word.
        const std::string_view optionName = std::string_view(word).substr(0, equals);
        const auto option = std::find_if(spec.options.begin(), spec.options.end(),
                                         [&](const Option& o) { return o.name == optionName; });
        if (option == spec.options.end())
            return refusal(spec, "Unknown option " + inQuotes(optionName) + " for " +
                                     std::string(commandName(spec.command)) + ".");
        std::string value;
        if (option->takesValue) {
            // "--cpus=4" and "--cpus 4" mean the same. A value that itself begins with two dashes
            // can be given only in the first form, because in the second it is taken for the next
            // option.
            if (equals != std::string::npos) {
                value = word.substr(equals + 1);
            } else if (index + 1 < words.size() && !words[index + 1].starts_with("--")) {
                // Advancing the index here keeps the value from being read again as an operand. A
                // lone "-" passes the test above, which --password-file needs.
                value = words[++index];
            } else {
                return refusal(spec, "The option " + inQuotes(optionName) + " needs a value.");
            }
        } else if (equals != std::string::npos) {
            return refusal(spec, "The option " + inQuotes(optionName) + " takes no value.");
        }
        // Remembers that the option was given at all, for the check on create further down.
        if (optionName == "--os") sawOS = true;
        if (auto error = applyOption(spec, invocation, optionName, value, workingDirectory)) return *error;
    }

    // Operands: MACHINE first for every command that names one.
    std::size_t wanted = 0;
    // Completes the sentence "restore needs ..." when operands are missing, so it has to be set
    // wherever wanted is above zero.
    std::string_view missing;
    // wanted is the exact number of operands, except for set, where it is the least. A command
    // without a case of its own is treated as taking one MACHINE.
    switch (spec.command) {
        case Command::help:
            // help checks its operand and returns from here, since its topic is optional and
            // neither the count below nor the storing as a machine applies to it.
            if (operands.size() > 1) return refusal(spec, "Unexpected argument " + inQuotes(operands[1]) + ".");
            if (!operands.empty()) {
                if (!commandNamed(operands[0])) return refusal(spec, "Unknown command " + inQuotes(operands[0]) + ".");
                invocation.topic = operands[0];
            }
            return invocation;
        // wanted stays 0 for these, so the first operand is refused as unexpected.
        case Command::list:
        case Command::create:
        case Command::usb:
        case Command::checkLibrary:
            break;
        case Command::restore:
        case Command::deleteSnapshot:
            wanted = 2;
            missing = "a MACHINE and a SNAPSHOT";
            break;
        case Command::checkTools:
            wanted = 1;
            missing = "an architecture: arm64 or x86_64";
            break;
        case Command::set:
            wanted = 2;
            missing = "a MACHINE and at least one FIELD=VALUE";
            break;
        default:
            wanted = 1;
            missing = "a MACHINE";
            break;
    }
    if (operands.size() < wanted)
        return refusal(spec, std::string(commandName(spec.command)) + " needs " + std::string(missing) + ".");
    // operands[wanted] is the first one too many: for "pause a b" wanted is 1, and "b" is named in
    // the message.
    if (operands.size() > wanted && spec.command != Command::set)
        return refusal(spec, "Unexpected argument " + inQuotes(operands[wanted]) + ".");
    if (spec.command == Command::create) {
        const bool media = invocation.installer || invocation.diskImage;
        // The system may be left out only when there is a medium to recognise it from, whether an
        // installer or a disk image.
        if (!sawOS && !media)
            return refusal(spec, "create needs --os macOS, windows or linux, or an installation medium to recognise.");
        if (invocation.installer && invocation.diskImage)
            return refusal(spec, "create takes --installer or --disk-image, not both.");
        // An unattended installation needs all three, and a disk image cannot stand in for the
        // installer.
        if (invocation.express && (!invocation.installer || !invocation.user || !invocation.passwordFile))
            return refusal(spec, "--express needs --installer, --user and --password-file.");
        // An account without --express would have no use, so it is refused rather than silently
        // ignored.
        if (!invocation.express && (invocation.user || invocation.passwordFile))
            return refusal(spec, "--user and --password-file go with --express.");
    }
    // The name is an option in the table, where nothing marks it as required, so that is enforced
    // here.
    if (spec.command == Command::clone && !invocation.name) return refusal(spec, "clone needs --name NEW.");

    if (spec.command == Command::checkTools) {
        // The operand of this command is an architecture, so it returns before the line below
        // would store it as a machine. x86 is a valid architecture elsewhere but is refused here.
        const auto architecture = choice<GuestArchitecture>(operands[0]);
        if (!architecture || *architecture == GuestArchitecture::x86)
            return refusal(spec, "check-tools takes arm64 or x86_64, not " + inQuotes(operands[0]) + ".");
        invocation.architecture = *architecture;
        return invocation;
    }
    if (!operands.empty()) invocation.machine = operands[0];
    if (spec.command == Command::restore || spec.command == Command::deleteSnapshot) invocation.snapshot = operands[1];
    if (spec.command == Command::set) {
        // Starts at 1, after the MACHINE. Changes are kept in the order typed, and a field named
        // twice gives two entries. One bad change refuses the whole command, so no partial list is
        // returned.
        for (std::size_t index = 1; index < operands.size(); ++index) {
            auto change = parseChange(spec, operands[index], workingDirectory);
            if (auto* error = std::get_if<UsageError>(&change)) return *error;
            invocation.changes.push_back(std::get<SettingChange>(change));
        }
    }
    return invocation;
}

// Separates the general options from the words of the command and settles which kind of start was
// asked for: version, self-test, no command, an image to open, or a command. Only the last kind
// fills in the invocation.
std::variant<CommandLine, UsageError> parseCommandLine(const std::vector<std::string>& arguments,
                                                       const fs::path& workingDirectory) {
    CommandLine line;
    bool rootSeen = false;
    // The general options are recognised at any position, also after the command and among its
    // operands, so parseInvocation does not see them.
    for (std::size_t index = 0; index < arguments.size(); ++index) {
        const std::string& word = arguments[index];
        if (word == "--verify-native") {
            line.verifyNative = true;
        } else if (word == "--data-root") {
            // A missing value is refused rather than ignored: the default
            // library is never worked on by accident.
            if (index + 1 >= arguments.size() || arguments[index + 1].starts_with("--") || arguments[index + 1].empty())
                return UsageError{"The option \"--data-root\" needs a value.", std::string(generalUsage)};
            // The first one counts; later ones and their values are skipped.
            if (!rootSeen) line.dataRoot = fs::path(absolute(arguments[index + 1], workingDirectory));
            // Skips the value, which would otherwise be taken for a command word. This happens for
            // repeated options too.
            ++index;
            rootSeen = true;
        } else {
            line.words.push_back(word);
        }
    }
    // Counts only as the first word left after the general options. It is tested before the
    // self-test, so a line that asks for both comes back with both flags set.
    if (!line.words.empty() && line.words.front() == "--version") {
        if (line.words.size() > 1)
            return UsageError{"Unexpected argument " + inQuotes(line.words[1]) + ".", std::string(generalUsage)};
        line.version = true;
        return line;
    }
    // With the self-test the remaining words are not parsed, so a mistake in them goes unreported.
    if (line.words.empty() || line.verifyNative) return line;
    // Only a word standing alone is taken for a file; with a second word beside it, the first is
    // looked up as a command.
    if (line.words.size() == 1 && looksLikeImage(line.words.front())) {
        line.installer = fs::path(absolute(line.words.front(), workingDirectory));
        // Leaves no command words beside the installer, as the path is no command.
        line.words.clear();
        return line;
    }
    auto invocation = parseInvocation(line.words, workingDirectory);
    // The error lives inside the local variant, so it is copied out by the return. Past this line
    // the variant is known to hold an Invocation, and std::get cannot throw.
    if (auto* error = std::get_if<UsageError>(&invocation)) return *error;
    line.invocation = std::get<Invocation>(invocation);
    return line;
}

}  // namespace kestrel::cli
