/*
 * Runs the machine store against a temporary folder and checks what reaches the disk as well as
 * what the calls return. Tests create machines and read them back through the listing; several
 * then break a bundle or a step on purpose, to see that the right error comes out and that nothing
 * half-made stays behind. The failure and errorKind helpers each run the action they are given, so
 * a refused create or save is tried twice and must be refused alike both times.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "core/decoding_error.h"
#include "core/fault_injection.h"
#include "core/manifest_codec.h"
#include "core/vm_error.h"
#include "tests/core/store_fixture.h"

using namespace kestrel;
using namespace kestrel::testing;

namespace {

// Installs a fault hook for one scope. FaultPoints keeps the hook outside the test object, so the
// destructor puts an empty one back; otherwise the fault would carry over into later tests in the
// same process.
struct FaultHook {
    explicit FaultHook(FaultPoints::Hook hook) { FaultPoints::setHook(std::move(hook)); }
    ~FaultHook() { FaultPoints::setHook({}); }
};

}  // namespace

TEST_F(StoreTest, OpeningCreatesThePrivateRootAndListsNothing) {
    EXPECT_EQ(modeOf(root), 0700u);
    EXPECT_TRUE(store.machines().empty());
    // None of these names ends in .kestrelvm, so the listing must pass them over instead of
    // failing on them. The .create- prefix is the one later tests look for as the trace of an
    // unfinished create.
    fs::create_directories(root / "Snapshots");
    fs::create_directories(root / "Locks");
    fs::create_directories(root / ".create-1234");
    fs::create_directories(root / "stray");
    std::ofstream(root / "notes.txt") << "x";
    EXPECT_TRUE(store.machines().empty());
    MachineStore nested(temporary.path() / "a" / "b" / "c");
    EXPECT_TRUE(fs::is_directory(temporary.path() / "a" / "b" / "c"));
}

TEST_F(StoreTest, CreateMakesASparseDiskAndManifest) {
    const auto machine = linuxMachine("Sparse", 64);
    store.create(machine, host);
    const auto disk = store.file(machine.id, "Disk.img");
    // 64 GiB is 64 × 1,073,741,824 = 68,719,476,736 bytes of length, while the next check lets
    // less than 1 MiB of it take up real blocks.
    EXPECT_EQ(fs::file_size(disk), 68719476736u);
    EXPECT_LT(allocatedBytes(disk), 1u << 20);
    EXPECT_EQ(modeOf(disk), 0600u);
    EXPECT_EQ(modeOf(store.bundle(machine.id)), 0700u);
    EXPECT_EQ(decodeManifest(DurableFiles::readFile(store.file(machine.id, "machine.json"))), machine);
    EXPECT_TRUE(entriesStartingWith(root, ".create-").empty());
    EXPECT_EQ(store.machines(), std::vector<Machine>{machine});
    EXPECT_EQ(store.bundle(machine.id).filename(), machine.id.text() + ".kestrelvm");

    EXPECT_EQ(failure([&] { store.create(machine, host); }), "A machine with this identity already exists.");
    EXPECT_EQ(errorKind([&] { store.create(machine, host); }), VMError::Kind::invalid);

    // Validated against the host given, not the one the test runs on.
    auto eightCores = linuxMachine();
    eightCores.cpuCount = 8;
    const HostFacts smallHost{4, 32ULL << 30, GuestArchitecture::x86_64, false};
    EXPECT_EQ(failure([&] { store.create(eightCores, smallHost); }), "Choose between 2 and 4 CPU cores.");
    EXPECT_EQ(errorKind([&] { store.create(eightCores, smallHost); }), VMError::Kind::invalid);
    EXPECT_FALSE(fs::exists(store.bundle(eightCores.id)));
    // The same machine is accepted on the fixture's host, so the refusals above left nothing that
    // would block its identity.
    store.create(eightCores, host);
}

TEST_F(StoreTest, CreateFailingAtTheDiskLeavesNothing) {
    // The hook is asked at named steps: a non-zero errno makes that step fail, and 0 lets the
    // others go on.
    FaultHook hook([](std::string_view step) { return step == "create.disk" ? EACCES : 0; });
    const auto machine = linuxMachine();
    EXPECT_EQ(failure([&] { store.create(machine, host); }), "Could not create the virtual disk.");
    EXPECT_EQ(errorKind([&] { store.create(machine, host); }), VMError::Kind::io);
    EXPECT_TRUE(entriesStartingWith(root, ".create-").empty());
    EXPECT_FALSE(fs::exists(store.bundle(machine.id)));
}

TEST_F(StoreTest, ListingIsNewestFirstAndStable) {
    auto older = linuxMachine("Older");
    older.createdAt = Date{100};
    auto newer = linuxMachine("Newer");
    newer.createdAt = Date{300};
    auto tieA = linuxMachine("Tie A");
    tieA.createdAt = Date{200};
    auto tieB = linuxMachine("Tie B");
    tieB.createdAt = Date{200};
    for (const auto& m : {older, tieA, newer, tieB}) store.create(m, host);

    // Ties keep the directory's listing order, whatever it is.
    std::vector<std::string> listingOrder;
    // The standard leaves the iteration order open, so it is read from the same folder instead of
    // assumed. Only the two tied machines are noted.
    for (const auto& entry : fs::directory_iterator(root))
        for (const auto& m : {tieA, tieB})
            if (entry.path() == store.bundle(m.id)) listingOrder.push_back(m.name);

    const auto listed = store.machines();
    ASSERT_EQ(listed.size(), 4u);
    EXPECT_EQ(listed[0].name, "Newer");
    EXPECT_EQ(listed[1].name, listingOrder[0]);
    EXPECT_EQ(listed[2].name, listingOrder[1]);
    EXPECT_EQ(listed[3].name, "Older");
}

TEST_F(StoreTest, OneBadBundleFailsTheWholeListing) {
    const auto good = linuxMachine("Good");
    store.create(good, host);
    const auto manifest = encodeManifest(good);

    struct Case {
        const char* label;
        std::function<void(const fs::path& bundleOfOther, Machine& other)> arrange;
        std::string message;  // empty: any decoding or file error
        // Left empty where the failure is not a VMError. The next test shows what comes instead: a
        // DecodingError for bad JSON and a filesystem_error for a missing manifest.
        std::optional<VMError::Kind> kind = std::nullopt;
    };
    const std::vector<Case> cases = {
        {"lowercase directory name",
         [&](const fs::path&, Machine& other) {
             // Lowering the letters still spells the same identity, but the folder name no longer
             // equals the one the manifest's id calls for.
             std::string lower = other.id.text();
             for (auto& c : lower) c = static_cast<char>(std::tolower(c));
             fs::create_directory(root / (lower + ".kestrelvm"));
             DurableFiles::atomicWrite(root / (lower + ".kestrelvm") / "machine.json", encodeManifest(other));
         },
         "A machine bundle has a mismatched identity: ", VMError::Kind::invalid},
        {"schema 2",
         [&](const fs::path& bundle, Machine& other) {
             other.schemaVersion = 2;
             fs::create_directory(bundle);
             DurableFiles::atomicWrite(bundle / "machine.json", encodeManifest(other));
         },
         "Other was saved by a newer app. Update Kestrel VM to open it.", VMError::Kind::invalid},
        {"schema 0",
         [&](const fs::path& bundle, Machine& other) {
             // Zero is refused in the same words as 2, so the check is not just for larger
             // numbers.
             other.schemaVersion = 0;
             fs::create_directory(bundle);
             DurableFiles::atomicWrite(bundle / "machine.json", encodeManifest(other));
         },
         "Other was saved by a newer app. Update Kestrel VM to open it.", VMError::Kind::invalid},
        {"manifest missing", [&](const fs::path& bundle, Machine&) { fs::create_directory(bundle); }, ""},
        {"manifest not JSON",
         [&](const fs::path& bundle, Machine&) {
             fs::create_directory(bundle);
             std::ofstream(bundle / "machine.json") << "{";
         },
         ""},
    };
    for (const auto& c : cases) {
        Machine other = linuxMachine("Other");
        const fs::path bundle = store.bundle(other.id);
        c.arrange(bundle, other);
        const std::string message = failure([&] { store.machines(); });
        EXPECT_FALSE(message.empty()) << c.label;
        if (!c.message.empty()) {
            // A prefix is enough, because the identity message goes on after its colon with text
            // the table does not give.
            EXPECT_TRUE(message.starts_with(c.message)) << c.label << ": " << message;
        }
        EXPECT_EQ(errorKind([&] { store.machines(); }), c.kind) << c.label;
        // Clears the other bundles by extension, not by id, because the lowercase case makes a
        // folder that store.bundle(other.id) does not name. The next case then starts from one
        // good machine.
        for (const auto& entry : fs::directory_iterator(root))
            if (entry.path() != store.bundle(good.id) && entry.path().extension() == ".kestrelvm")
                fs::remove_all(entry.path());
        EXPECT_EQ(store.machines().size(), 1u) << c.label;
    }
    // Capitalised extension: not a bundle at all.
    fs::create_directory(root / (UUID::random().text() + ".KESTRELVM"));
    EXPECT_EQ(store.machines().size(), 1u);
}

TEST_F(StoreTest, AFailingBundleIsNamedWhateverTheFailure) {
    store.create(linuxMachine("Good"), host);
    const auto broken = linuxMachine("Broken");
    store.create(broken, host);
    const std::string folder = store.bundle(broken.id).filename().string();

    // Opening the file for writing empties it, so a lone brace is all that remains of the
    // manifest.
    std::ofstream(store.file(broken.id, "machine.json")) << "{";
    // The line after the listing is reached only if nothing was thrown. An exception of another
    // type passes the catch and fails the test as well.
    try {
        store.machines();
        ADD_FAILURE() << "listed";
    } catch (const DecodingError& error) {
        EXPECT_EQ(error.kind(), DecodingError::Kind::notJSON);
        EXPECT_EQ(std::string(error.what()), folder + ": The manifest is not valid JSON.");
    }

    fs::remove(store.file(broken.id, "machine.json"));
    try {
        store.machines();
        ADD_FAILURE() << "listed";
    } catch (const fs::filesystem_error& error) {
        EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
        // A filesystem_error's what() may carry library text around the message, so this searches
        // for the part that matters. The code check above shows that the cause survives having the
        // folder's name added.
        EXPECT_NE(std::string(error.what()).find(folder + ": Could not read the manifest"), std::string::npos)
            << error.what();
    }
}

TEST_F(StoreTest, SaveRewritesTheManifestOnlyWhileTheBundleExists) {
    auto machine = linuxMachine("Before");
    store.create(machine, host);
    machine.name = "After";
    machine.lastOpened = Date::now();
    store.save(machine);
    EXPECT_EQ(store.machines().front(), machine);
    EXPECT_TRUE(entriesStartingWith(store.bundle(machine.id), ".machine.json.tmp").empty());

    // Notes whose manifest would pass the bound the library reads within are
    // refused: the machine keeps its last manifest and the library lists.
    const std::string tooLong =
        "This machine's settings take more than 1 MiB, more than Kestrel VM keeps. Shorten its notes, then try again.";
    Machine noted = machine;
    // 600 << 10 is 614,400 newlines, which is under 1 MiB as plain text. At two bytes each they
    // take 1,228,800, over the bound of 1,048,576, so it is the encoded size that counts.
    noted.notes = std::string(600 << 10, '\n');  // each written as two bytes
    EXPECT_EQ(failure([&] { store.save(noted); }), tooLong);
    EXPECT_EQ(store.machines().front(), machine);
    // A fresh identity, so that create cannot refuse the machine for already existing and has to
    // reach the size check.
    noted.id = UUID::random();
    EXPECT_EQ(failure([&] { store.create(noted, host); }), tooLong);
    EXPECT_EQ(store.machines().size(), 1u);

    // The folder keeps its contents under the new name, and save must fail without making a new
    // bundle in the old place.
    fs::rename(store.bundle(machine.id), root / "moved-away");
    EXPECT_EQ(failure([&] { store.save(machine); }), "The machine bundle is missing.");
    EXPECT_EQ(errorKind([&] { store.save(machine); }), VMError::Kind::io);
    EXPECT_FALSE(fs::exists(store.bundle(machine.id)));
}
