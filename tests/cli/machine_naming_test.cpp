// Naming machines and snapshots on the command line, and the changes of
// `set` applied as the machine editor applies them.
#include <gtest/gtest.h>

#include <fstream>

#include "core/vm_error.h"
#include "library/cli/commands.h"
#include "library/machine_edits.h"
#include "tests/core/temporary_directory.h"

namespace kestrel::cli {
namespace {

namespace fs = std::filesystem;
using Field = SettingChange::Field;

// The parse result is dereferenced without a check, so the id literals passed here must be
// well-formed UUIDs.
Machine named(const char* id, std::string name, GuestOS os = GuestOS::linux) {
    return Machine::make(*UUID::parse(id), std::move(name), os, GuestArchitecture::arm64, 2, 4, 32);
}

// Returns the message of the VMError that the attempt throws, so a test can compare the whole
// sentence. When nothing is thrown it returns "(accepted)", which matches no expected message and
// shows up plainly in the failure output. Exceptions of other types pass through to GoogleTest.
std::string refusal(const std::function<void()>& attempt) {
    try {
        attempt();
    } catch (const VMError& error) {
        // A non-fatal check, because ASSERT_EQ would need a function returning void; the message
        // is still returned and compared when the kind is wrong.
        EXPECT_EQ(error.kind(), VMError::Kind::invalid);
        return error.what();
    }
    return "(accepted)";
}

TEST(MachineLookup, ExactIdThenExactNameThenAUniqueIdPrefix) {
    // The entries collide on purpose: the first two share both their name and the id start 0D5B,
    // and the fourth is named E621, which is also how the third one's id begins.
    const std::vector<Machine> machines{
        named("0D5B1F3C-1111-4222-8333-944455556666", "Ubuntu"),
        named("0D5B9999-1111-4222-8333-944455556666", "Ubuntu"),
        named("E621E1F8-C36C-41A3-9B2A-6B1C9F3A8A5D", "Studio"),
        named("AB120000-0000-4000-8000-000000000000", "E621"),  // a name that reads like a prefix
    };
    // "E621" gives index 3, not 2, because an exact name is tried before an id prefix. "0D5B9"
    // gives index 1, because its fifth character tells the two 0D5B ids apart. The lower-case
    // entries show that ids match whatever their case.
    const std::vector<std::pair<std::string, std::size_t>> found{
        {"Studio", 2}, {"e621e1f8-c36c-41a3-9b2a-6b1c9f3a8a5d", 2}, {"0d5b1f3c", 0}, {"0D5B9", 1}, {"E621", 3},
        {"AB12", 3},
    };
    // Addresses are compared, so the lookup has to return a reference into the vector it was
    // given; an equal copy would fail.
    for (const auto& [reference, index] : found)
        EXPECT_EQ(&findMachine(machines, reference), &machines[index]) << reference;

    // Both machines carry the name, so the refusal lists their full ids, the one thing that
    // separates them.
    EXPECT_EQ(refusal([&] { findMachine(machines, "Ubuntu"); }),
              "\"Ubuntu\" fits several machines: Ubuntu (0D5B1F3C-1111-4222-8333-944455556666), Ubuntu "
              "(0D5B9999-1111-4222-8333-944455556666). Name one by its id.");
    // Searching backwards from position 0 can match only at the start, so a result of 0 means
    // "begins with this text" and the list that follows stays unchecked.
    EXPECT_EQ(refusal([&] { findMachine(machines, "0D5B"); }).rfind("\"0D5B\" fits several machines: ", 0), 0u);
    // Two ids begin with 0D5, yet the answer is "no machine" and not "several": a prefix that is
    // too short is not looked up among the ids at all.
    EXPECT_EQ(
        refusal([&] { findMachine(machines, "0D5"); }).rfind("There is no machine \"0D5\". Candidates: Ubuntu", 0), 0u)
        << "a prefix needs four characters";
    // With an empty list there are no candidates to name, so the sentence ends differently.
    EXPECT_EQ(refusal([&] { findMachine({}, "Ubuntu"); }),
              "There is no machine \"Ubuntu\". The library has no machines.");

    std::vector<Machine> many;
    // Twelve candidates with "and 2 more" means that ten are written out. The shared id does no
    // harm, since "X" matches neither a name nor an id.
    for (int i = 0; i < 12; ++i) many.push_back(named("0D5B1F3C-1111-4222-8333-944455556666", "M"));
    EXPECT_NE(refusal([&] { findMachine(many, "X"); }).find(" and 2 more."), std::string::npos);
}

TEST(MachineLookup, SnapshotsByNameOrId) {
    const UUID machine = UUID::random();
    // Both snapshots have the same name, so the name alone must be refused and an id prefix must
    // settle it.
    const std::vector<MachineSnapshot> snapshots{
        {*UUID::parse("AAAA0000-0000-4000-8000-000000000000"), machine, "Dec 15, 2026, 5:41 AM", Date{1}},
        {*UUID::parse("BBBB0000-0000-4000-8000-000000000000"), machine, "Dec 15, 2026, 5:41 AM", Date{2}},
    };
    EXPECT_EQ(findSnapshot(snapshots, "bbbb").id, snapshots[1].id);
    EXPECT_EQ(refusal([&] {
                  findSnapshot(snapshots, "Dec 15, 2026, 5:41 AM");
              }).rfind("\"Dec 15, 2026, 5:41 AM\" fits several snapshots: ", 0),
              0u);
    EXPECT_EQ(refusal([&] { findSnapshot({}, "x"); }), "There is no snapshot \"x\". This machine has no snapshots.");
}

// Builds one change with its field set and lets the caller fill in the values that field uses. The
// test before the call matters: calling an empty std::function throws std::bad_function_call.
SettingChange change(Field field, const std::function<void(SettingChange&)>& fill = {}) {
    SettingChange result;
    result.field = field;
    if (fill) fill(result);
    return result;
}

TEST(MachineEdits, ChangesApplyInOrderAsTheEditorAppliesThem) {
    testing::TemporaryDirectory directory;
    const fs::path iso = directory.path() / "virtio.iso";
    // The temporary stream is destroyed at the end of the statement, so the file exists and is
    // closed before the drivers change refers to it.
    std::ofstream(iso) << "iso";
    Machine windows = named("E621E1F8-C36C-41A3-9B2A-6B1C9F3A8A5D", "Lab", GuestOS::windows);
    windows.installerPath = "/isos/win.iso";
    // This device is on the machine from the start, so the later add of the same pair meets an
    // entry that already exists.
    windows.usbDevices = {{0x5ac, 0x12a8, "iPhone"}};
    const std::vector<HostUSBDevice> host{{{0x1a86, 0x7523, "USB Serial"}, 7, ""}};

    // The order of the list decides the result: port 2222 is added and then removed, which leaves
    // 8080 alone. A change without a text, as for the installer, clears the value.
    applyChanges(
        windows,
        {change(Field::addForward,
                [](auto& c) {
                    c.number = 8080;
                    c.guestPort = 80;
                }),
         change(Field::addForward,
                [](auto& c) {
                    c.number = 2222;
                    c.guestPort = 22;
                }),
         change(Field::removeForward, [](auto& c) { c.number = 2222; }), change(Field::installer),
         change(Field::drivers, [&](auto& c) { c.text = iso.string(); }),
         change(Field::addUSB,
                [](auto& c) {
                    c.usb = {0x1a86, 0x7523, ""};
                }),
         change(Field::addUSB,
                [](auto& c) {
                    // No host device has this pair, so there is no name to take over and the entry
                    // is named after its numbers, "dead:beef".
                    c.usb = {0xdead, 0xbeef, ""};
                }),
         change(Field::addUSB,
                [](auto& c) {
                    c.usb = {0x5ac, 0x12a8, "Again"};
                }),
         change(Field::removeUSB,
                [](auto& c) {
                    // The name is left empty although the stored one is not: a device is removed
                    // by its vendor and product numbers.
                    c.usb = {0x5ac, 0x12a8, ""};
                }),
         change(Field::url, [](auto& c) { c.text = ""; }), change(Field::notes, [](auto& c) { c.text = "n"; })},
        host);
    ASSERT_EQ(windows.forwards.size(), 1u);
    EXPECT_EQ(windows.forwards[0].hostPort, 8080);
    EXPECT_EQ(windows.installerPath, std::nullopt);
    EXPECT_EQ(windows.driversPath, iso.string());
    // The name "USB Serial" comes from the host list, since the change itself carried an empty
    // one. No entry for 0x5ac, 0x12a8 is left after the add and the remove.
    EXPECT_EQ(windows.usbDevices,
              (std::vector<USBSelection>{{0x1a86, 0x7523, "USB Serial"}, {0xdead, 0xbeef, "dead:beef"}}));
    // An empty text becomes no value at all, not a stored empty string.
    EXPECT_EQ(windows.kestrelURL, std::nullopt);
    EXPECT_EQ(windows.notes, "n");

    // Leaving shared internet drops the forwards, and coming back does not
    // bring them back.
    applyChanges(windows,
                 {change(Field::network, [](auto& c) { c.network = VMNetwork::offline; }),
                  change(Field::network, [](auto& c) { c.network = VMNetwork::shared; })},
                 host);
    EXPECT_TRUE(windows.forwards.empty());
}

TEST(MachineEdits, ChangesTheEditorWouldNotOfferAreRefused) {
    Machine windows = named("E621E1F8-C36C-41A3-9B2A-6B1C9F3A8A5D", "Lab", GuestOS::windows);
    windows.network = VMNetwork::offline;
    Machine linux = named("0D5B1F3C-1111-4222-8333-944455556666", "Ubuntu");
    // Every case holds a pointer to its machine and one change, applied alone, so the expected
    // message can come from that change only. The Windows machine is offline, which is what makes
    // its forward fail.
    const std::vector<std::tuple<Machine*, SettingChange, std::string>> cases{
        {&windows,
         change(Field::addForward,
                [](auto& c) {
                    c.number = 8080;
                    c.guestPort = 80;
                }),
         "Port forwards need the network \"Shared internet (NAT)\"."},
        {&windows, change(Field::share, [](auto& c) { c.text = "/srv"; }),
         "Only Linux machines get a read-only host folder."},
        {&linux, change(Field::share, [](auto& c) { c.text = "/no/such/folder"; }),
         "There is no readable folder at /no/such/folder."},
        {&linux, change(Field::installer, [](auto& c) { c.text = "/no/such.iso"; }),
         "There is no readable file at /no/such.iso."},
    };
    // The lambda captures structured bindings, which needs C++20.
    for (const auto& [machine, refused, message] : cases)
        EXPECT_EQ(refusal([&] { applyChanges(*machine, {refused}, {}); }), message);
}

}  // namespace
}  // namespace kestrel::cli
