// The command line's words as typed requests, and the usage errors that stop
// a command before anything runs.
#include "library/cli/command_line.h"

#include <gtest/gtest.h>

#include <functional>

#include "library/control_request.h"

namespace kestrel::cli {
namespace {

namespace fs = std::filesystem;
using Field = SettingChange::Field;

// A made-up working folder that need not exist. Relative paths are expected to be joined to it as
// text, so "debian.iso" becomes /home/me/work/debian.iso.
const fs::path here = "/home/me/work";

// For words that must be valid. A usage error is recorded as a failure with its message, and the
// empty invocation returned then lets the test go on to its other cases.
Invocation parsed(const std::vector<std::string>& words) {
    auto result = parseInvocation(words, here);
    if (auto* error = std::get_if<UsageError>(&result)) {
        ADD_FAILURE() << "usage error: " << error->message;
        return {};
    }
    return std::get<Invocation>(result);
}

// Builds an expected invocation from the defaults. Since invocations are compared whole, every
// field that a case does not set is expected to have kept its default.
Invocation with(Command command, const std::function<void(Invocation&)>& change = {}) {
    Invocation invocation;
    invocation.command = command;
    if (change) change(invocation);
    return invocation;
}

// The same for one change of the set command: a field without a fill expects neither text nor
// number.
SettingChange change(Field field, const std::function<void(SettingChange&)>& fill = {}) {
    SettingChange result;
    result.field = field;
    if (fill) fill(result);
    return result;
}

// Whole invocations are compared, so an option that lands in the wrong field, or sets a second
// one, fails its row as surely as an option that is ignored.
TEST(CommandLine, EveryCommandReadsItsOperandsAndOptions) {
    const std::vector<std::pair<std::vector<std::string>, Invocation>> cases{
        {{"list"}, with(Command::list)},
        {{"list", "--json"}, with(Command::list, [](auto& i) { i.json = true; })},
        {{"show", "Ubuntu", "--json"},
         with(Command::show,
              [](auto& i) {
                  i.machine = "Ubuntu";
                  i.json = true;
              })},
        {{"create", "--os", "linux"}, with(Command::create, [](auto& i) { i.os = GuestOS::linux; })},
        {{"create", "--installer", "debian.iso"},
         with(Command::create, [](auto& i) { i.installer = "/home/me/work/debian.iso"; })},
        {{"create", "--os", "linux", "--disk-image", "cloud.qcow2"},
         with(Command::create,
              [](auto& i) {
                  i.os = GuestOS::linux;
                  // Paths of disk images are made absolute against the working folder, just like
                  // those of installers.
                  i.diskImage = "/home/me/work/cloud.qcow2";
              })},
        {{"create", "--installer", "debian.iso", "--express", "--user", "ada", "--password-file", "-"},
         with(Command::create,
              [](auto& i) {
                  i.installer = "/home/me/work/debian.iso";
                  i.express = true;
                  i.user = "ada";
                  // The "-" stays as it is and is not joined to the working folder, unlike the
                  // installer's path in the same command.
                  i.passwordFile = "-";
              })},
        {{"clone", "Ubuntu", "--name", "Ubuntu copy"},
         with(Command::clone,
              [](auto& i) {
                  i.machine = "Ubuntu";
                  i.name = "Ubuntu copy";
              })},
        {{"create", "--os=windows", "--name", "Lab PC", "--arch", "x86", "--cpus", "2", "--memory", "+4", "--disk",
          "64", "--installer", "isos/win.iso"},
         with(Command::create,
              [](auto& i) {
                  // This row mixes both ways to give a value, "--os=windows" and "--name" followed
                  // by its value. "+4" shows that a plus sign is accepted and leaves plain 4.
                  i.os = GuestOS::windows;
                  i.name = "Lab PC";
                  i.architecture = GuestArchitecture::x86;
                  i.cpus = 2;
                  i.memory = 4;
                  i.disk = 64;
                  i.installer = "/home/me/work/isos/win.iso";
              })},
        {{"run", "Ubuntu"}, with(Command::run, [](auto& i) { i.machine = "Ubuntu"; })},
        {{"run", "--headless", "Win", "--on-signal", "save"},
         with(Command::run,
              [](auto& i) {
                  // The flag stands before the machine's name and another option after it:
                  // operands are found wherever the options leave them.
                  i.machine = "Win";
                  i.headless = true;
                  i.onSignal = OnSignal::save;
              })},
        {{"stop", "Win", "--force"},
         with(Command::stop,
              [](auto& i) {
                  i.machine = "Win";
                  i.force = true;
              })},
        {{"pause", "A"}, with(Command::pause, [](auto& i) { i.machine = "A"; })},
        {{"resume", "A"}, with(Command::resume, [](auto& i) { i.machine = "A"; })},
        {{"save", "A"}, with(Command::save, [](auto& i) { i.machine = "A"; })},
        {{"clear-session", "A"}, with(Command::clearSession, [](auto& i) { i.machine = "A"; })},
        {{"snapshot", "A"}, with(Command::snapshot, [](auto& i) { i.machine = "A"; })},
        {{"snapshot", "A", "--name", "Before the update"},
         with(Command::snapshot,
              [](auto& i) {
                  i.machine = "A";
                  i.name = "Before the update";
              })},
        {{"delete-snapshot", "A", "Before the update"},
         with(Command::deleteSnapshot,
              [](auto& i) {
                  i.machine = "A";
                  i.snapshot = "Before the update";
              })},
        {{"delete-snapshot", "--yes", "A", "F3C1"},
         with(Command::deleteSnapshot,
              [](auto& i) {
                  // With --yes taken out, the two words left are read in order, first the machine
                  // and then the snapshot.
                  i.machine = "A";
                  i.snapshot = "F3C1";
                  i.yes = true;
              })},
        {{"help", "delete-snapshot"}, with(Command::help, [](auto& i) { i.topic = "delete-snapshot"; })},
        {{"snapshots", "A", "--json"},
         with(Command::snapshots,
              [](auto& i) {
                  i.machine = "A";
                  i.json = true;
              })},
        {{"restore", "A", "Before restoring x"},
         with(Command::restore,
              [](auto& i) {
                  i.machine = "A";
                  i.snapshot = "Before restoring x";
              })},
        {{"delete", "A", "--yes"},
         with(Command::deleteMachine,
              [](auto& i) {
                  i.machine = "A";
                  i.yes = true;
              })},
        {{"usb", "--json"}, with(Command::usb, [](auto& i) { i.json = true; })},
        {{"check-tools", "x86_64"},
         with(Command::checkTools, [](auto& i) { i.architecture = GuestArchitecture::x86_64; })},
        {{"--help"}, with(Command::help)},
    };
    for (const auto& [words, expected] : cases) {
        // The first two words name the failing row. The size is checked because "--help" stands
        // alone and has no second word.
        SCOPED_TRACE(words.front() + (words.size() > 1 ? " " + words[1] : ""));
        EXPECT_EQ(parsed(words), expected);
    }
}

TEST(CommandLine, SetReadsEachFieldWithItsOperation) {
    // Each word is split at its first operator, so "name=Lab = 2" keeps "Lab = 2" and "notes=a=b"
    // keeps "a=b". An empty value is accepted. The count -3 passes as well: parsing asks for a
    // whole number, not for a sensible one.
    const auto invocation =
        parsed({"set", "Win", "name=Lab = 2", "cpus=-3", "memory=8", "installer=", "network=offline",
                "socket=/run/vde2/lab.ctl", "drivers=virtio.iso", "share=/srv/share", "url=", "notes=a=b",
                "forward+=8080:80", "forward-=2222", "usb+=05AC:12a8:iPhone Cable", "usb+=1a86:7523", "usb-=5ac:12a8"});
    // In the order in which the words were given; repeated fields such as the two usb+= stay
    // separate changes.
    const std::vector<SettingChange> expected{
        change(Field::name, [](auto& c) { c.text = "Lab = 2"; }),
        change(Field::cpus, [](auto& c) { c.number = -3; }),
        change(Field::memory, [](auto& c) { c.number = 8; }),
        change(Field::installer),
        change(Field::network, [](auto& c) { c.network = VMNetwork::offline; }),
        change(Field::socket, [](auto& c) { c.text = "/run/vde2/lab.ctl"; }),
        change(Field::drivers, [](auto& c) { c.text = "/home/me/work/virtio.iso"; }),
        change(Field::share, [](auto& c) { c.text = "/srv/share"; }),
        change(Field::url),
        change(Field::notes, [](auto& c) { c.text = "a=b"; }),
        change(Field::addForward,
               [](auto& c) {
                   // The host's port goes into number and the guest's into guestPort. Removing a
                   // forward names the host's port alone, so its guestPort keeps the default.
                   c.number = 8080;
                   c.guestPort = 80;
               }),
        change(Field::removeForward, [](auto& c) { c.number = 2222; }),
        change(Field::addUSB,
               [](auto& c) {
                   // The ids are hexadecimal in either case and may drop leading zeros: "05AC"
                   // here and "5ac" in the removal below both give 0x5ac. The name is whatever
                   // follows the second colon, spaces included.
                   c.usb = {0x5ac, 0x12a8, "iPhone Cable"};
               }),
        change(Field::addUSB,
               [](auto& c) {
                   c.usb = {0x1a86, 0x7523, ""};
               }),
        change(Field::removeUSB,
               [](auto& c) {
                   c.usb = {0x5ac, 0x12a8, ""};
               }),
    };
    EXPECT_EQ(invocation.machine, "Win");
    // Asserted before the loop, which indexes both lists and would read past the end of a shorter
    // one.
    ASSERT_EQ(invocation.changes.size(), expected.size());
    for (std::size_t index = 0; index < expected.size(); ++index)
        EXPECT_EQ(invocation.changes[index], expected[index]) << "change " << index;
}

TEST(CommandLine, UsageErrorsSayWhatIsWrongAndHowTheCommandIsUsed) {
    // Each row breaks one rule, and its message is compared word for word. The twenty nines do not
    // fit into 64 bits, and " 8" has a leading space; both are refused as numbers rather than cut
    // down to something close.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
        {{"frob"}, "Unknown command \"frob\"."},
        {{"list", "--all"}, "Unknown option \"--all\" for list."},
        {{"list", "extra"}, "Unexpected argument \"extra\"."},
        {{"show"}, "show needs a MACHINE."},
        {{"restore", "A"}, "restore needs a MACHINE and a SNAPSHOT."},
        {{"create"}, "create needs --os macOS, windows or linux, or an installation medium to recognise."},
        {{"create", "--os", "linux", "--installer", "a.iso", "--disk-image", "b.img"},
         "create takes --installer or --disk-image, not both."},
        {{"create", "--installer", "a.iso", "--express", "--user", "ada"},
         "--express needs --installer, --user and --password-file."},
        {{"create", "--installer", "a.iso", "--user", "ada"}, "--user and --password-file go with --express."},
        {{"clone", "A"}, "clone needs --name NEW."},
        {{"create", "--os", "beos"}, "\"--os\" takes macOS, windows or linux, not \"beos\"."},
        {{"create", "--os", "linux", "--cpus", "four"}, "\"--cpus\" takes a whole number, not \"four\"."},
        {{"create", "--os", "linux", "--memory", "99999999999999999999"},
         "\"--memory\" takes a whole number, not \"99999999999999999999\"."},
        {{"create", "--os", "linux", "--disk", " 8"}, "\"--disk\" takes a whole number, not \" 8\"."},
        {{"create", "--os"}, "The option \"--os\" needs a value."},
        {{"stop", "A", "--force=yes"}, "The option \"--force\" takes no value."},
        {{"run", "A", "--on-signal", "kill"}, "\"--on-signal\" takes shutdown or save, not \"kill\"."},
        {{"check-tools", "x86"}, "check-tools takes arm64 or x86_64, not \"x86\"."},
        {{"set", "A"}, "set needs a MACHINE and at least one FIELD=VALUE."},
        {{"set", "A", "colour=red"}, "Unknown field \"colour\"."},
        {{"set", "A", "cpus"}, "Expected FIELD=VALUE, not \"cpus\"."},
        {{"set", "A", "name+=x"}, "The field \"name\" is set with =."},
        {{"set", "A", "forward=8080:80"}, "Add with forward+= and remove with forward-=, not \"forward=\"."},
        {{"set", "A", "cpus=2.5"}, "\"cpus=\" takes a whole number, not \"2.5\"."},
        {{"set", "A", "network=wifi"}, "\"network=\" takes shared, offline or bridgedSocket, not \"wifi\"."},
        {{"set", "A", "forward+=8080"}, "\"forward+=\" takes HOST:GUEST ports, for example 8080:80, not \"8080\"."},
        {{"set", "A", "usb+=12345:1"},
         "\"usb+=\" takes VVVV:PPPP[:NAME] in hexadecimal, for example 05ac:12a8, not \"12345:1\"."},
        {{"set", "A", "usb-=05ac:12a8:Phone"},
         "\"usb-=\" takes VVVV:PPPP in hexadecimal, for example 05ac:12a8, not \"05ac:12a8:Phone\"."},
    };
    for (const auto& [words, message] : cases) {
        auto result = parseInvocation(words, here);
        // Checked before std::get, which throws when the result is an invocation instead.
        ASSERT_TRUE(std::holds_alternative<UsageError>(result)) << message;
        const auto& error = std::get<UsageError>(result);
        EXPECT_EQ(error.message, message);
        // The hint is held to its form alone, a usage line without a line break, so usage texts
        // can change without touching this table.
        EXPECT_TRUE(error.hint.starts_with("usage: kestrel-vm")) << error.hint;
        EXPECT_EQ(error.hint.find('\n'), std::string::npos) << "the hint is one line";
    }
    // Once the command is known, the hint is that command's own usage and not the general one.
    EXPECT_EQ(std::get<UsageError>(parseInvocation({"set", "A", "x"}, here)).hint.rfind("usage: kestrel-vm set", 0),
              0u);
}

TEST(CommandLine, SharedOptionsStandAnywhereAndTheFirstDataRootCounts) {
    // The words are what remains after the shared options have been taken out. An empty root means
    // that none was given, which leaves the choice of a default to the caller.
    struct Case {
        std::vector<std::string> arguments;
        std::optional<fs::path> root;
        std::vector<std::string> words;
        bool verify = false;
    };
    // In the third case --data-root stands on both sides of --json: "/a" is kept, "/b" is dropped,
    // and "list --json" is left as the command. In the last, "../x" climbs from /home/me/work to
    // /home/me/x.
    const std::vector<Case> cases{
        {{}, std::nullopt, {}},
        {{"--data-root", "lab"}, "/home/me/work/lab", {}},
        {{"list", "--data-root", "/a", "--json", "--data-root", "/b"}, "/a", {"list", "--json"}},
        {{"--verify-native", "--data-root", "../x"}, "/home/me/x", {}, true},
    };
    for (const auto& example : cases) {
        auto result = parseCommandLine(example.arguments, here);
        ASSERT_TRUE(std::holds_alternative<CommandLine>(result));
        const auto& line = std::get<CommandLine>(result);
        EXPECT_EQ(line.dataRoot, example.root);
        EXPECT_EQ(line.words, example.words);
        EXPECT_EQ(line.verifyNative, example.verify);
        // Without words there is no invocation, and that is no error: the command line may still
        // carry a root or the self-test.
        EXPECT_EQ(line.invocation.has_value(), !example.words.empty());
    }
}

// --version alone; an image alone is for the window (the desktop's "Open
// with"); anything else that is no command stays a usage error.
TEST(CommandLine, VersionAndAnInstallationImageStandAlone) {
    // A usage error makes std::get throw, which GoogleTest reports as a failure of this test.
    const auto line = [](const std::vector<std::string>& arguments) {
        return std::get<CommandLine>(parseCommandLine(arguments, here));
    };
    EXPECT_TRUE(line({"--version"}).version);
    EXPECT_FALSE(line({"--version"}).invocation);
    EXPECT_EQ(versionLine(), std::string("kestrel-vm ") + KESTREL_VERSION + "\n");
    // The test creates none of these files, so the words alone decide. The ending .iso counts in
    // capitals too, and a word with a slash is taken for a path even without an ending.
    for (const auto& [word, image] :
         std::vector<std::pair<std::string, fs::path>>{{"/isos/debian.iso", "/isos/debian.iso"},
                                                       {"Win11.ISO", "/home/me/work/Win11.ISO"},
                                                       {"../media/installer", "/home/me/media/installer"}}) {
        // A shared option beside the image does not stop it from standing alone.
        const auto opened = line({"--data-root", "/lab", word});
        EXPECT_EQ(opened.installer, image) << word;
        EXPECT_FALSE(opened.invocation) << word;
        EXPECT_EQ(opened.dataRoot, fs::path("/lab"));
    }
    // An unknown plain word, --version together with a command, two images at once, and an ending
    // that merely begins like .iso.
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"frob"}, {"--version", "list"}, {"/isos/a.iso", "/isos/b.iso"}, {"list.iso2"}})
        EXPECT_TRUE(std::holds_alternative<UsageError>(parseCommandLine(arguments, here))) << arguments.front();
}

// Help names every command with a sentence, and describes each option of a
// command in one.
TEST(CommandLine, HelpDescribesEveryCommandAndEachOfItsOptions) {
    const std::string all = help();
    // Written out by hand, so a new command is covered only once its name is added here.
    for (const char* name :
         {"list",   "show", "create",        "set",           "run",       "stop",    "pause",
          "resume", "save", "clear-session", "snapshot",      "snapshots", "restore", "delete-snapshot",
          "delete", "usb",  "check-tools",   "check-library", "clone",     "help"}) {
        SCOPED_TRACE(name);
        const auto command = commandNamed(name);
        ASSERT_TRUE(command);
        // The line break, the two spaces and the space after the name pin a whole entry. Without
        // them "snapshot" would also be found inside "snapshots" or "delete-snapshot".
        EXPECT_NE(all.find(std::string("\n  ") + name + " "), std::string::npos);
        const auto one = help(name);
        ASSERT_TRUE(one);
        EXPECT_EQ(one->rfind("usage: kestrel-vm ", 0), 0u);
        // Each option the usage line shows has its own line with a sentence,
        // its value called as the usage line calls it.
        const std::string usageLine = one->substr(0, one->find('\n'));
        // Goes through the usage line from one "--" to the next. The search resumes two characters
        // on, past the dashes just found.
        for (std::size_t at = usageLine.find("--"); at != std::string::npos; at = usageLine.find("--", at + 2)) {
            // An option's name ends at a space, a closing bracket, an equals sign or a bar. If it
            // ends the line, end is npos and substr simply takes the rest.
            const std::size_t end = usageLine.find_first_of(" ]=|", at);
            std::string option = usageLine.substr(at, end - at);
            // This option is shared by the commands, so it is not looked for among a command's
            // own.
            if (option == "--data-root") continue;
            // Adds the name of the value when one follows. "[--name NEW]" gives "--name NEW",
            // while in "[--json]" the bracket ends the option and nothing is added. A space
            // followed by "[" starts the next optional part and not a value. The test for npos
            // must come first, because the line is indexed with end.
            if (end != std::string::npos && usageLine[end] == ' ' && usageLine[end + 1] != '[')
                option += " " + usageLine.substr(end + 1, usageLine.find_first_of(" ]", end + 1) - end - 1);
            const auto described = one->find("\n  " + option + " ");
            ASSERT_NE(described, std::string::npos) << option;
            // Cuts out the one line that was found. The search for its end starts one further on,
            // since the match itself begins with a line break. A description that runs on to a
            // second line would fail the check for the full stop.
            const std::string sentence = one->substr(described, one->find('\n', described + 1) - described);
            EXPECT_EQ(sentence.back(), '.') << sentence;
        }
    }
    EXPECT_NE(all.find("--version"), std::string::npos);
    EXPECT_FALSE(help("frob"));
    // Asking for help on an unknown command gives the same message as trying to run it.
    const auto unknown = parseInvocation({"help", "frob"}, here);
    ASSERT_TRUE(std::holds_alternative<UsageError>(unknown));
    EXPECT_EQ(std::get<UsageError>(unknown).message, "Unknown command \"frob\".");
}

TEST(CommandLine, AnOptionWithoutItsValueIsAUsageErrorWhereverItStands) {
    // A following word that starts with "--" is not taken as the value, so "--data-root --json
    // list" does not pick a folder called "--json". An empty value is refused as well. It matters
    // most for delete: falling back to the default root there could remove a machine from the
    // wrong library.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
        {{"delete", "X", "--yes", "--data-root"}, "The option \"--data-root\" needs a value."},
        {{"--data-root", "--json", "list"}, "The option \"--data-root\" needs a value."},
        {{"--data-root", "", "list"}, "The option \"--data-root\" needs a value."},
        {{"list", "--data-root", "/a", "--data-root"}, "The option \"--data-root\" needs a value."},
        {{"create", "--name", "--os", "linux"}, "The option \"--name\" needs a value."},
        {{"create", "--os", "linux", "--installer"}, "The option \"--installer\" needs a value."},
        {{"run", "A", "--on-signal", "--headless"}, "The option \"--on-signal\" needs a value."},
    };
    for (const auto& [arguments, message] : cases) {
        auto result = parseCommandLine(arguments, here);
        ASSERT_TRUE(std::holds_alternative<UsageError>(result)) << message;
        EXPECT_EQ(std::get<UsageError>(result).message, message);
    }
    // A value that starts with "--" is given with "=".
    EXPECT_EQ(parsed({"create", "--os", "linux", "--name=--lab"}).name, "--lab");
}

TEST(CommandLine, ACommandIsBoundedTheSameWhereverItRuns) {
    // The words "set", "A" and "notes=" add 10 characters, so the first command comes to 10 below
    // the limit. Another 20 characters take the second to 10 above it.
    const std::string note(commandLimit - 20, 'n');
    EXPECT_TRUE(std::holds_alternative<Invocation>(parseInvocation({"set", "A", "notes=" + note}, here)));
    auto result = parseInvocation({"set", "A", "notes=" + note + std::string(20, 'n')}, here);
    ASSERT_TRUE(std::holds_alternative<UsageError>(result));
    EXPECT_EQ(std::get<UsageError>(result).message,
              "The command is longer than 1 MiB. Shorten its values, for example a long note.");
}

// Turns each invocation into the text of a request and back, and expects the same invocation. A
// field that one direction forgets shows up as a difference, provided that a case here gives it a
// value other than its default.
TEST(ControlRequest, ACommandTravelsWhole) {
    // Chosen for what could get lost on the way: a line break in a name, bytes that are not UTF-8,
    // a note of 70000 characters, an empty value, and changes of each kind of value.
    std::vector<Invocation> invocations{
        parsed({"create", "--os=windows", "--name", "Lab\nPC", "--arch", "x86", "--cpus", "2", "--memory", "4",
                "--disk", "64", "--installer", "isos/win.iso"}),
        parsed({"run", "--headless", "Win", "--on-signal", "save"}),
        parsed({"create", "--os", "linux", "--disk-image", "cloud.qcow2"}),
        parsed({"clone", "A", "--name", "B"}),
        parsed({"stop", "Win", "--force"}),
        parsed({"delete", "A", "--yes"}),
        parsed({"restore", "A", "Before restoring x"}),
        parsed({"snapshot", "A", "--name", "Before the update"}),
        parsed({"delete-snapshot", "A", "Before the update", "--yes"}),
        parsed({"show", "\xff\x1b[31m", "--json"}),
        parsed({"set", "Win", "name=Lab", "network=offline", "notes=" + std::string(70000, 'n'), "forward+=8080:80",
                "forward-=2222", "usb+=05AC:12a8:iPhone Cable", "usb-=5ac:12a8", "installer="}),
    };
    // An express creation as the client sends it: it has read the password,
    // which travels in its place of the file it came from.
    Invocation express =
        parsed({"create", "--installer", "debian.iso", "--express", "--user", "ada", "--password-file", "-"});
    express.password = "Horse battery 42";
    // The password takes the place of the path, so the receiver has no file left to read. The "-"
    // would mean nothing to it, being the client's own input.
    express.passwordFile.reset();
    invocations.push_back(express);
    for (const auto& invocation : invocations) {
        // Without the replace handler, dump throws on the bytes that are not UTF-8. The indent of
        // -1 keeps the request on a single line, and the line break in "Lab\nPC" is escaped inside
        // it.
        const auto line = commandRequest(invocation).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        EXPECT_EQ(line.find("directory"), std::string::npos) << "nothing about the client";
        // Read back from the text and not from the JSON object, so that whatever the text form
        // changes is part of the test.
        const auto back = requestedCommand(nlohmann::json::parse(line));
        ASSERT_TRUE(back) << line.substr(0, 200);
        // This one only has to be readable. Its bytes were exchanged for replacement characters,
        // so it cannot equal what was sent.
        if (invocation.machine == "\xff\x1b[31m") continue;  // not UTF-8: replaced on the way
        EXPECT_EQ(*back, invocation) << line.substr(0, 200);
    }
}

TEST(ControlRequest, AnythingElseIsNoCommand) {
    // The starting point of the altered requests below. Each changes one thing in it, so a refusal
    // is due to that change; the last line of the test confirms that the request is accepted as it
    // stands.
    const auto good = commandRequest(parsed({"stop", "Win", "--force"}));
    // Works on a copy, so changes do not add up from one case to the next. The outer "command"
    // holds an object, and the command's name is the inner "command" of that object.
    auto changed = [&](const std::function<void(nlohmann::json&)>& change) {
        auto request = good;
        change(request["command"]);
        return request;
    };
    // The first two have the wrong shape: words with a folder, and a bare name where an object
    // belongs. The others have a wrong name, type or value, or lack the machine that stop needs. A
    // bad "os" is refused even though stop has no use for one.
    const std::vector<nlohmann::json> cases{
        nlohmann::json{{"arguments", {"list"}}, {"directory", "/"}},
        nlohmann::json{{"command", "list"}},
        changed([](auto& c) { c["command"] = "frob"; }),
        changed([](auto& c) { c["force"] = "yes"; }),
        changed([](auto& c) { c.erase("machine"); }),
        changed([](auto& c) { c["os"] = "beos"; }),
        changed([](auto& c) { c["cpus"] = 2.5; }),
        changed([](auto& c) { c["onSignal"] = "kill"; }),
        changed([](auto& c) {
            // The explicit array is needed because nlohmann's JSON may read nested braces as an
            // object. 99 is a number of the right type that stands for no field.
            c["changes"] = nlohmann::json::array({{{"field", 99}}});
        }),
    };
    for (const auto& request : cases) EXPECT_FALSE(requestedCommand(request)) << request.dump();
    EXPECT_TRUE(requestedCommand(good));
}

TEST(CommandLine, IntegersAreDecimalWithAnOptionalSignAndNoOverflow) {
    // Both ends of the 64-bit range are accepted, and one above the top gives no value instead of
    // wrapping round to a negative number. "0x10" and "1 " show that the whole text has to be a
    // number: the leading digit is not taken on its own with the rest ignored.
    const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases{
        {"0", 0},
        {"+42", 42},
        {"-7", -7},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"0x10", std::nullopt},
        {"1 ", std::nullopt},
    };
    for (const auto& [text, value] : cases) EXPECT_EQ(parseInteger(text), value) << text;
}

}  // namespace
}  // namespace kestrel::cli
