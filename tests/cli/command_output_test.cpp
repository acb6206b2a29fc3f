// What the command line prints: the stable JSON keys that scripts rely on,
// tables that line up, and the small pieces (dates, state lines, progress).
#include "library/cli/command_output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>

#include "library/cli/terminal_output.h"

namespace kestrel::cli {
namespace {

using nlohmann::json;

// Local time and the locale of dates are pinned so that tables and state
// lines read the same everywhere.
class OutputTest : public ::testing::Test {
public:
    // setenv alone need not reach the C library's time functions, so tzset makes them read TZ
    // again. The two machines below are built before this runs, which is harmless because their
    // dates are fixed numbers and not local times.
    void SetUp() override {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        ::setenv("LC_ALL", "en_US.UTF-8", 1);
    }
    void TearDown() override { ::unsetenv("LC_ALL"); }
    // ICU puts a narrow no-break space before AM and PM.
    static std::string plainSpaces(std::string text) {
        // U+202F takes three bytes in UTF-8, hence the length 3. A plain space takes its place, so
        // the search can start over from the front and ends once no such character is left.
        for (std::size_t at; (at = text.find("\u202F")) != std::string::npos;) text.replace(at, 3, " ");
        return text;
    }

    // The id is dereferenced without a check, so it must be a well-formed UUID. The closing 2, 4
    // and 32 are the CPU count, the memory in GiB and the disk in GiB, and the expected tables and
    // JSON repeat them.
    static Machine machine(const char* id, std::string name, GuestOS os = GuestOS::linux) {
        auto m = Machine::make(*UUID::parse(id), std::move(name), os, GuestArchitecture::arm64, 2, 4, 32);
        // Date counts seconds from the start of 2001 in UTC, not from 1970: 978307200 + 800000000
        // = 1778307200 in Unix time, which is the moment named here.
        m.createdAt = Date{800000000};  // 2026-05-09 06:13:20 UTC
        return m;
    }
    const Machine ubuntu = machine("0D5B1F3C-1111-4222-8333-944455556666", "Ubuntu");
    // The lambda runs at once, so the machine can be filled in step by step and still end up
    // const. It needs no capture because machine() is static.
    const Machine studio = [] {
        auto m = machine("E621E1F8-C36C-41A3-9B2A-6B1C9F3A8A5D", "Studio PC \u00E9t\u00E9", GuestOS::windows);
        m.architecture = GuestArchitecture::x86_64;
        m.memoryGiB = 8;
        m.diskGiB = 64;
        m.forwards = {PortForward{*UUID::parse("11111111-2222-4333-8444-555555555555"), 8080, 80}};
        m.usbDevices = {{0x5ac, 0x12a8, "iPhone"}};
        m.driversPath = "/isos/virtio-win.iso";
        m.lastOpened = Date{800000060};
        return m;
    }();
};

TEST_F(OutputTest, ListJSONHasOneObjectPerMachineWithStableKeys) {
    // The text is parsed before it is compared, so neither key order nor white space matters,
    // while the order of the machines does.
    const auto document = json::parse(listJSON({{&ubuntu, RunState::saved}, {&studio, RunState::stopping}}));
    ASSERT_EQ(document.size(), 2u);
    // Comparing the whole object means that an extra key fails the test just as a missing or
    // renamed one does. The state is the wording shown to people, not the name of the enum value.
    EXPECT_EQ(document[0], json({{"id", "0D5B1F3C-1111-4222-8333-944455556666"},
                                 {"name", "Ubuntu"},
                                 {"os", "linux"},
                                 {"architecture", "arm64"},
                                 {"state", "Saved session"},
                                 {"cpuCount", 2},
                                 {"memoryGiB", 4},
                                 {"diskGiB", 32}}));
    EXPECT_EQ(document[1]["state"], "Shutting down");
    EXPECT_EQ(document[1]["name"], "Studio PC \u00E9t\u00E9");
    // No machines gives an empty array rather than null or empty text, so a script can loop over
    // the result without a special case.
    EXPECT_EQ(json::parse(listJSON({})), json::array());
}

TEST_F(OutputTest, ListTextLinesUpByCharacters) {
    // The name with accents has 13 characters but 15 bytes. The column is 13 + 2 = 15 characters
    // wide, so "Ubuntu" gets 9 spaces; counting bytes would push the columns out of line. The last
    // column has no padding, so a row ends right after its text.
    EXPECT_EQ(listText({{&ubuntu, RunState::running}, {&studio, RunState::stopped}}),
              "NAME           ID                                    SYSTEM   ARCH    STATE    CPUS  MEMORY  DISK\n"
              "Ubuntu         0D5B1F3C-1111-4222-8333-944455556666  Linux    arm64   Running  2     4 GB    32 GB\n"
              "Studio PC \u00E9t\u00E9  E621E1F8-C36C-41A3-9B2A-6B1C9F3A8A5D  Windows  x86_64  Stopped  2     8 GB    "
              "64 GB\n");
    // Without machines even the heading is left out.
    EXPECT_EQ(listText({}), "");
}

TEST_F(OutputTest, ShowJSONCarriesEverySettingTheStateAndTheSnapshots) {
    // The values go by position: machine, state, whether a session is saved, snapshots, bundle
    // path and display socket. The machine is passed by address, so it has to outlive the detail.
    MachineDetail detail{&studio, RunState::running, true, {}, "/root/X.kestrelvm", "/tmp/krl-1/vnc.sock"};
    detail.snapshots = {MachineSnapshot{*UUID::parse("AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE"), studio.id,
                                        "Before restoring May 9", Date{800000120}}};
    const auto document = json::parse(showJSON(detail));
    // contains() is also true for a key whose value is null. A setting without a value must
    // therefore still be written, as installerPath is below.
    for (const char* key : {"schemaVersion", "id",        "name",          "os",           "architecture",
                            "engine",        "cpuCount",  "memoryGiB",     "diskGiB",      "installerPath",
                            "installed",     "createdAt", "lastOpened",    "sharedFolder", "kestrelURL",
                            "notes",         "network",   "networkSocket", "driversPath",  "usbDevices",
                            "forwards",      "state",     "savedSession",  "bundle",       "displaySocket",
                            "snapshots"})
        EXPECT_TRUE(document.contains(key)) << key;
    EXPECT_EQ(document["state"], "Running");
    EXPECT_EQ(document["savedSession"], true);
    EXPECT_EQ(document["engine"], "QEMU");
    EXPECT_EQ(document["createdAt"], "2026-05-09T06:13:20Z");
    EXPECT_EQ(document["lastOpened"], "2026-05-09T06:14:20Z");
    EXPECT_EQ(document["installerPath"], nullptr);
    EXPECT_EQ(document["driversPath"], "/isos/virtio-win.iso");
    EXPECT_EQ(document["forwards"],
              json::parse(R"([{"id":"11111111-2222-4333-8444-555555555555","hostPort":8080,"guestPort":80}])"));
    // The id is made from the two numbers in lowercase hexadecimal, padded to four digits: 0x5ac
    // becomes 05ac and 0x12a8 stays 12a8.
    EXPECT_EQ(document["usbDevices"][0]["id"], "05ac:12a8");
    EXPECT_EQ(document["displaySocket"], "/tmp/krl-1/vnc.sock");
    EXPECT_EQ(document["snapshots"], json::parse(R"([{"id":"AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE",
        "name":"Before restoring May 9","createdAt":"2026-05-09T06:15:20Z"}])"));
}

TEST_F(OutputTest, ShowTextNamesEachSettingOnItsOwnLine) {
    // The fixture's machine is const, so the notes go into a copy.
    Machine noted = ubuntu;
    noted.notes = "first\nsecond";
    const MachineDetail detail{&noted, RunState::stopped, false, {}, "/root/U.kestrelvm", {}};
    const std::string text = plainSpaces(showText(detail));
    // Values start in column 16, after a label padded to 15 characters. The second line of a note
    // is indented by the same 15 spaces, so it can't be taken for another setting.
    for (const char* line : {"State          Stopped\n", "Saved session  no\n", "Port forwards  none\n",
                             "Notes          first\n               second\n", "Created        May 9, 2026, 6:13 AM\n",
                             "Last opened    never\n", "Snapshots      none\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\nin\n" << text;
    EXPECT_EQ(text.find("Display"), std::string::npos) << "only while a native guest runs";
    EXPECT_NE(showText({&studio, RunState::stopped, false, {}, "/b", {}}).find("127.0.0.1:8080 \u2192 guest:80"),
              std::string::npos);
}

// Tables write dates as the window does; JSON keeps ISO 8601 in UTC.
TEST_F(OutputTest, SnapshotsListTheirNamesWithTheWindowsDates) {
    const std::vector<MachineSnapshot> snapshots{
        {*UUID::parse("AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE"), ubuntu.id, "Before the driver update", Date{800000120}}};
    // The name has 24 characters, so CREATED starts 26 characters after NAME. The moment is
    // 06:15:20; the table drops the seconds and the JSON below keeps them.
    EXPECT_EQ(plainSpaces(snapshotsText(snapshots)),
              "ID                                    NAME                      CREATED\n"
              "AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE  Before the driver update  May 9, 2026, 6:15 AM\n");
    EXPECT_EQ(json::parse(snapshotsJSON(snapshots)),
              json::parse(R"([{"id":"AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE","name":"Before the driver update",
                              "createdAt":"2026-05-09T06:15:20Z"}])"));
}

TEST_F(OutputTest, IdenticalUSBDevicesAreMarkedAsTheEditorMarksThem) {
    // The first two entries differ in their registry ID alone: vendor, product, name and empty
    // serial are the same. A different registry ID must not keep them from being marked, and both
    // get the mark, not just the second.
    const std::vector<HostUSBDevice> devices{{{0x1a86, 0x7523, "USB Serial"}, 1, ""},
                                             {{0x1a86, 0x7523, "USB Serial"}, 2, ""},
                                             {{0x5ac, 0x12a8, "iPhone"}, 3, "F2LX"}};
    EXPECT_EQ(usbText(devices),
              "ID         NAME\n"
              "1a86:7523  USB Serial \u00B7 Multiple identical devices: unplug duplicates first\n"
              "1a86:7523  USB Serial \u00B7 Multiple identical devices: unplug duplicates first\n"
              "05ac:12a8  iPhone\n");
    const auto document = json::parse(usbJSON(devices));
    // The vendor and product are plain numbers here, while id carries the same pair as hexadecimal
    // text.
    EXPECT_EQ(document[2], json({{"id", "05ac:12a8"},
                                 {"vendorID", 0x5ac},
                                 {"productID", 0x12a8},
                                 {"name", "iPhone"},
                                 {"serial", "F2LX"},
                                 {"registryID", 3},
                                 {"identicalDevices", false}}));
    EXPECT_EQ(document[0]["identicalDevices"], true);
}

TEST_F(OutputTest, StateLinesAndProgressBars) {
    const auto when = std::chrono::system_clock::from_time_t(1781244799);  // 2026-06-12 06:13:19 UTC
    // The clock time is local, which is why the fixture pins the zone. Tabs separate the three
    // fields, so a script can split the line even when a name contains spaces.
    EXPECT_EQ(stateLine(when, "Ubuntu", RunState::saved), "06:13:19\tUbuntu\tSaved session\n");
    // The percentage is cut off and the bar is rounded: 0.999 gives 99% but fills ten cells, as
    // 9.99 is nearest to 10. So 100% is not shown before the work is done. Fractions outside 0 to
    // 1 are clamped: 7.0 draws as 1.0 and -1.0 as 0.0.
    const std::vector<std::pair<double, std::string>> bars{{0.0, "[----------]   0%"},   {0.5, "[#####-----]  50%"},
                                                           {0.999, "[##########]  99%"}, {1.0, "[##########] 100%"},
                                                           {7.0, "[##########] 100%"},   {-1.0, "[----------]   0%"}};
    for (const auto& [fraction, bar] : bars) EXPECT_EQ(progressBar(fraction, 10), bar) << fraction;
}

TEST_F(OutputTest, HostileNamesReachTheTerminalEscapedAndJSONExact) {
    const std::vector<std::pair<std::string, std::string>> names{
        {"\x1b[31mRed\x1b[0m", "\\x1b[31mRed\\x1b[0m"},
        {"Evil\nfake-row", "Evil\\x0afake-row"},
        {"Over\rwrite", "Over\\x0dwrite"},
        {"Tab\tbed\x7f", "Tab\\x09bed\\x7f"},
        {"\u202Egnp.exe", "\\u202egnp.exe"},
        {"a\u2066b\u200Bc\uFEFF", "a\\u2066b\\u200bc\\ufeff"},
        {"line\u2028sep\u0085", "line\\u2028sep\\u0085"},
        {"bad\xff\xc3", "bad\\xff\\xc3"},
        {"\U000E0041tag", "\\U000e0041tag"},
        {"Studio \u00E9t\u00E9 \U0001F600", "Studio \u00E9t\u00E9 \U0001F600"},  // visible: as it is
    };
    for (const auto& [name, escaped] : names) {
        SCOPED_TRACE(escaped);
        Machine m = machine("0D5B1F3C-1111-4222-8333-944455556666", name);
        m.notes = name + "\nsecond line";
        EXPECT_EQ(visible(name), escaped);
        const std::string listed = listText({{&m, RunState::running}});
        // Two spaces right after the escaped name show that the column is measured on the escaped
        // text and not on the raw name, which can be shorter.
        EXPECT_EQ(listed.substr(listed.find('\n') + 1, escaped.size() + 2), escaped + "  ");
        // The two newlines end the heading and the one row. A raw newline from "Evil\nfake-row"
        // would make three.
        EXPECT_EQ(std::count(listed.begin(), listed.end(), '\n'), 2) << "no forged rows";
        const std::string shown = showText({&m, RunState::stopped, false, {}, "/b", {}});
        EXPECT_NE(shown.find("Name           " + escaped + "\n"), std::string::npos) << shown;
        // A note is split at its newlines before it is escaped, so a name with a newline in it
        // would spread over two lines and not match this text.
        if (name.find('\n') == std::string::npos) {
            EXPECT_NE(shown.find("Notes          " + escaped + "\n               second line\n"), std::string::npos)
                << "a note keeps its lines";
        }
        // The first nine characters are the time, 00:00:00, and the tab after it.
        EXPECT_EQ(stateLine(std::chrono::system_clock::from_time_t(0), name, RunState::running).substr(9),
                  escaped + "\tRunning\n");
        // JSON text has to be valid UTF-8, so the name with the stray bytes can't come back
        // exactly and is left out.
        if (name.find('\xff') == std::string::npos) {
            EXPECT_EQ(json::parse(listJSON({{&m, RunState::running}}))[0]["name"], name) << "JSON is exact";
            EXPECT_EQ(json::parse(showJSON({&m, RunState::stopped, false, {}, "/b", {}}))["notes"], m.notes);
        }
    }
}

// What reaches errors, read back.
std::string drawn(std::FILE* errors, int readEnd) {
    // The stream may still hold the text in its own buffer, so it is flushed before the other end
    // is read.
    std::fflush(errors);
    std::string bytes;
    char chunk[4096];
    ssize_t received;
    // The read end must be non-blocking. The writer is still open, so there is no end of file; the
    // loop stops when read fails because nothing is left. A blocking descriptor would hang here.
    while ((received = ::read(readEnd, chunk, sizeof chunk)) > 0)
        bytes.append(chunk, static_cast<std::size_t>(received));
    return bytes;
}

TEST(TerminalOutputTest, AProgressBarOnlyOnATerminal) {
    int controller = -1;
    int terminal = -1;
    ASSERT_EQ(::openpty(&controller, &terminal, nullptr, nullptr, nullptr), 0);
    int pipeEnds[2];
    ASSERT_EQ(::pipe2(pipeEnds, O_NONBLOCK), 0);
    ::fcntl(controller, F_SETFL, O_NONBLOCK);
    std::FILE* out = std::tmpfile();
    // fdopen hands the descriptor to the stream, so fclose below also closes it. The two read ends
    // have no stream and are closed by hand.
    std::FILE* onTerminal = ::fdopen(terminal, "w");
    std::FILE* onPipe = ::fdopen(pipeEnds[1], "w");

    TerminalOutput shown(out, onTerminal);
    shown.progress(0.5);
    shown.progress(0.501);  // the same percentage is not drawn again
    shown.endProgress();
    const std::string bar = progressBar(0.5);
    // Ending the progress wipes the bar: back to the start of the line, as many spaces as the bar
    // is long, and back again. The bar is ASCII, so its size in bytes is its width.
    EXPECT_EQ(drawn(onTerminal, controller), "\r" + bar + "\r" + std::string(bar.size(), ' ') + "\r");

    TerminalOutput quiet(out, onPipe);
    quiet.progress(0.5);
    quiet.endProgress();
    quiet.err("Saving failed.\n");
    EXPECT_EQ(drawn(onPipe, pipeEnds[0]), "Saving failed.\n");
    quiet.err("\x1b[2J\u202Eevil is Running.\nusage: kestrel-vm run MACHINE\n");
    // The earlier call to drawn emptied the pipe, so this sees just the second message.
    EXPECT_EQ(drawn(onPipe, pipeEnds[0]), "\\x1b[2J\\u202eevil is Running.\nusage: kestrel-vm run MACHINE\n")
        << "an error's own lines stay; what a name carries is escaped";

    std::fclose(onTerminal);
    std::fclose(onPipe);
    std::fclose(out);
    ::close(controller);
    ::close(pipeEnds[0]);
}

}  // namespace
}  // namespace kestrel::cli
