// Snapshot, restore and delete through the controller, with the Trash in a
// temporary XDG_DATA_HOME; the names snapshots get in a few locales.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <regex>

#include "core/bundle_files.h"
#include "library/date_text.h"
#include "library/snapshot_name.h"
#include "library_fixture.h"

namespace kestrel::testing {
namespace {

namespace fs = std::filesystem;

TEST(SnapshotNameTest, DateAbbreviatedAndTimeShortInTheLocale) {
    // 2026-12-15 16:41:05 in whatever time zone the test runs: only the shape
    // is checked, not the hour.
    const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1797352865));
    // Each pattern is anchored at both ends, so a name with anything before or after the date
    // fails. The three differ in the order of day and month, in the separators and in the 12- or
    // 24-hour clock.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"en_US", R"(^Dec 1[456], 2026, \d{1,2}:\d{2}\s[AP]M$)"},
        {"de_DE", R"(^1[456]\.12\.2026, \d{2}:\d{2}$)"},
        {"fr_FR", R"(^1[456] déc\. 2026, \d{2}:\d{2}$)"},
    };
    for (const auto& [locale, pattern] : cases) {
        const std::string name = snapshotName(when, locale);
        // ICU puts a narrow no-break space before AM/PM; \s does not match it.
        const std::string plain = std::regex_replace(name, std::regex("\xE2\x80\xAF"), " ");
        EXPECT_TRUE(std::regex_match(plain, std::regex(pattern))) << locale << ": " << name;
    }
}

// Every date the user reads, in the window and on the terminal, has the
// snapshot name's form.
TEST(SnapshotNameTest, DatesShownAreTheDatedNamesForm) {
    const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1797352865));
    // Date counts its seconds from another starting point than the system clock, so the offset is
    // subtracted to make both values the same instant.
    const Date date{1797352865.0 - Date::referenceOffset};
    // One name carries a codeset suffix, as the environment's locale names do, so both functions
    // are also compared on that form.
    for (const char* locale : {"en_US", "de_DE.UTF-8", "fr_FR"})
        EXPECT_EQ(abbreviatedDateTime(date, locale), snapshotName(when, locale)) << locale;
    // Without a locale named, the user's: LC_ALL first, as the C library reads it.
    const QByteArray previous = qgetenv("LC_ALL");
    qputenv("LC_ALL", "de_DE.UTF-8");
    EXPECT_EQ(abbreviatedDateTime(date), abbreviatedDateTime(date, "de_DE"));
    // qgetenv gives an empty array for a variable that is unset as well as for one set to nothing.
    // Both are put back as unset, which the C library treats alike for LC_ALL.
    if (previous.isEmpty())
        qunsetenv("LC_ALL");
    else
        qputenv("LC_ALL", previous);
}

// Each test gets a data home of its own, so what the library trashes lands in a temporary folder
// and can be listed by trashed(), and the Trash of whoever runs the tests is left alone.
class AtRestTest : public LibraryFixture {
public:
    TemporaryDirectory dataHome;
    // Read while the fixture is constructed, before SetUp replaces the variable. TearDown restores
    // from this copy, so a test may change the variable again in its body.
    QByteArray previousDataHome = qgetenv("XDG_DATA_HOME");

    void SetUp() override {
        // Set before the base fixture sets up, so that whatever it opens already finds the
        // temporary data home.
        qputenv("XDG_DATA_HOME", QByteArray::fromStdString(dataHome.path().string()));
        LibraryFixture::SetUp();
    }
    void TearDown() override {
        if (previousDataHome.isEmpty())
            qunsetenv("XDG_DATA_HOME");
        else
            qputenv("XDG_DATA_HOME", previousDataHome);
    }
    // Gives the file names in the Trash's files folder. The folder need not exist before something
    // has been trashed, and its absence counts as an empty Trash. Directory order is unspecified,
    // so the names are sorted to let tests compare whole lists.
    std::vector<std::string> trashed() const {
        std::vector<std::string> names;
        const fs::path files = dataHome.path() / "Trash" / "files";
        if (fs::exists(files))
            for (const auto& entry : fs::directory_iterator(files)) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(AtRestTest, SnapshotThenRestoreTakesASafetySnapshotFirst) {
    auto machine = addLinux();
    const auto revision = library->revision();
    // Holds the highest fraction seen so far. The handler below fails the test if progress ever
    // goes backwards, and the last value must be 1.0, so the end of the copy has to be reported
    // too.
    double lastProgress = 0;
    const auto watching = QObject::connect(library.get(), &VMLibrary::machineChanged, [&] {
        if (const auto found = library->progress().find(machine.id); found != library->progress().end()) {
            EXPECT_GE(found->second, lastProgress);
            lastProgress = found->second;
        }
    });
    library->snapshot(machine);
    // Checked before the event loop runs again: the machine must be busy as soon as the call
    // returns, so that no second operation can slip in.
    EXPECT_EQ(library->state(machine.id), RunState::busy);
    ASSERT_TRUE(rests(machine)) << error();
    EXPECT_EQ(error(), "");
    // Exactly one step: a finished snapshot makes views read the list again once, not once per
    // progress report.
    EXPECT_EQ(library->revision(), revision + 1);
    EXPECT_EQ(lastProgress, 1.0);
    EXPECT_TRUE(library->progress().empty());
    // The restore below may report progress from a low fraction again, which the handler would
    // take for a step backwards. It also refers to this test's local variables.
    QObject::disconnect(watching);
    const auto snapshots = library->store().snapshots(machine.id);
    ASSERT_EQ(snapshots.size(), 1u);

    // The new name marks the state after the snapshot. When it is back to the old one below, the
    // manifest really came from the snapshot. The update is awaited so that the restore starts
    // from the edited machine.
    auto edited = machine;
    edited.name = "Edited";
    await(library->update(edited));
    library->restore(snapshots[0], edited);
    ASSERT_TRUE(rests(machine)) << error();
    EXPECT_EQ(error(), "");
    EXPECT_EQ(library->machine(machine.id)->name, "Ubuntu");
    const auto after = library->store().snapshots(machine.id);
    // One is the snapshot restored from, which a restore does not use up, and the other is the
    // safety snapshot, recognised by its name.
    ASSERT_EQ(after.size(), 2u);
    EXPECT_TRUE(std::any_of(after.begin(), after.end(), [&](const MachineSnapshot& snapshot) {
        return snapshot.name == "Before restoring " + snapshots[0].name;
    }));
}

// Whatever the restore would refuse is refused before the safety snapshot:
// a refusal costs no copy and leaves no snapshot behind.
TEST_F(AtRestTest, ARefusedRestoreTakesNoSafetySnapshot) {
    const auto machine = addLinux();
    const auto other = addLinux();
    const MachineSnapshot taken = await(library->snapshot(machine, "Good"));
    // The copy of the bundle inside the snapshot's own folder. The cases damage this copy and
    // leave the machine's bundle alone.
    const fs::path copied = library->store().snapshotFolder(taken) / BundleFiles::snapshotBundle;
    struct Case {
        const char* name;
        std::function<void()> spoil;
        std::string sentence;
    };
    // The order matters: the first case sets the real disk aside as Disk.kept, and the second puts
    // it back before replacing the manifest, so that each refusal has a single cause.
    const Case cases[] = {
        {"a disk that is a named pipe",
         [&] {
             fs::rename(copied / BundleFiles::disk, copied / "Disk.kept");
             // Opening a named pipe for reading blocks until a writer appears, so a restore that
             // tried to copy this one could hang. It has to be recognised by its file type.
             ASSERT_EQ(::mkfifo((copied / BundleFiles::disk).c_str(), 0600), 0);
         },
         "The file Disk.img in " + copied.string() + " is a named pipe"},
        {"a manifest of another machine",
         [&] {
             fs::remove(copied / BundleFiles::disk);
             fs::rename(copied / "Disk.kept", copied / BundleFiles::disk);
             // A well-formed manifest with the other machine's identity, so the refusal comes from
             // comparing identities and not from failing to parse.
             fs::copy_file(library->store().file(other.id, BundleFiles::manifest), copied / BundleFiles::manifest,
                           fs::copy_options::overwrite_existing);
         },
         "The snapshot has an invalid machine identity or format."},
    };
    for (const Case& example : cases) {
        SCOPED_TRACE(example.name);
        example.spoil();
        try {
            await(library->restore(taken, machine));
            // ADD_FAILURE records the fault and goes on, so the next case still runs. The same
            // holds for the other loops over refusals.
            ADD_FAILURE() << "restored";
        } catch (const VMError& refused) {
            // Only the start of the sentence is compared, which leaves room for advice after it.
            EXPECT_TRUE(std::string(refused.what()).starts_with(example.sentence)) << refused.what();
        }
        EXPECT_EQ(library->store().snapshots(machine.id).size(), 1u) << "a safety snapshot was taken";
    }
}

TEST_F(AtRestTest, ASnapshotKeepsTheNameGivenAndRefusesOneOutOfBounds) {
    const auto machine = addLinux();
    EXPECT_EQ(await(library->snapshot(machine, "Before the driver update")).name, "Before the driver update");
    EXPECT_EQ(library->store().snapshots(machine.id).at(0).name, "Before the driver update");
    // Nothing at all, only white space, and 101 characters, one more than the limit of 100.
    for (const std::string& bad : {std::string(), std::string(" \t"), std::string(101, 'x')}) {
        try {
            await(library->snapshot(machine, bad));
            ADD_FAILURE() << "taken with the name \"" << bad << "\"";
        } catch (const VMError& refused) {
            EXPECT_STREQ(refused.what(), "Give your snapshot a name of 1\u2013100 characters.");
        }
        EXPECT_EQ(library->state(machine.id), RunState::stopped) << "refused before any work";
    }
    // Still only the snapshot with the valid name: none of the three refusals left one behind.
    EXPECT_EQ(library->store().snapshots(machine.id).size(), 1u);
}

// One snapshot goes to the Trash under the machine's lease; the others and
// the machine stay.
TEST_F(AtRestTest, DeleteSnapshotMovesOnlyThatSnapshotToTheTrash) {
    const auto machine = addLinux();
    const MachineSnapshot first = await(library->snapshot(machine, "First"));
    const MachineSnapshot second = await(library->snapshot(machine, "Second"));
    // Taken after both snapshots, so a higher revision further down can only come from the
    // deletion.
    const auto revision = library->revision();
    {
        // Stands for another holder of the machine, and is released at the end of this block. The
        // deletion after it needs the lease free.
        MachineLease elsewhere(root, machine.id);
        try {
            await(library->deleteSnapshot(first, machine));
            ADD_FAILURE() << "deleted while another holds the lease";
        } catch (const VMError& busy) {
            EXPECT_STREQ(busy.what(), "This machine is busy. Stop it before changing its disk or snapshots.");
        }
    }
    EXPECT_EQ(library->store().snapshots(machine.id).size(), 2u);

    bool sawWorking = false;
    // The flag is only ever raised: the later change back to stopped must not wipe out that the
    // busy state was seen.
    const auto watching = QObject::connect(library.get(), &VMLibrary::machineChanged,
                                           [&] { sawWorking |= library->state(machine.id) == RunState::busy; });
    await(library->deleteSnapshot(first, machine));
    QObject::disconnect(watching);
    EXPECT_TRUE(sawWorking);
    EXPECT_EQ(library->state(machine.id), RunState::stopped);
    EXPECT_GT(library->revision(), revision) << "views read the list again";
    // Compares whole snapshots, so the one that stays must also be unchanged.
    EXPECT_EQ(library->store().snapshots(machine.id), std::vector<MachineSnapshot>{second});
    EXPECT_EQ(trashed(), std::vector<std::string>{first.id.text() + ".snapshot"});
    EXPECT_TRUE(leaseFree(machine));
    EXPECT_TRUE(fs::exists(file(machine, BundleFiles::disk)));

    // Gone already, or another machine's: refused, nothing else moves.
    for (const auto& [snapshot, message] : std::vector<std::pair<MachineSnapshot, std::string>>{
             {first, "This snapshot is no longer there. Its list has been read again."},
             {MachineSnapshot::make(UUID::random(), "Foreign"), "This snapshot belongs to a different machine."}}) {
        try {
            // The first snapshot is in the Trash by now, and the foreign one was made for a random
            // machine identity and never stored. Each has its own sentence, so the two refusals
            // can be told apart.
            await(library->deleteSnapshot(snapshot, machine));
            ADD_FAILURE() << message;
        } catch (const VMError& refused) {
            EXPECT_EQ(refused.what(), message);
        }
        EXPECT_EQ(library->state(machine.id), RunState::stopped);
    }
    EXPECT_EQ(library->store().snapshots(machine.id).size(), 1u);
    EXPECT_EQ(trashed().size(), 1u);
}

TEST_F(AtRestTest, OperationsAtRestRefuseARunningMachine) {
    const auto machine = addLinux();
    const auto kept = await(library->snapshot(machine, "Kept"));
    library->run(machine);
    ASSERT_TRUE(reaches(machine, RunState::running));
    // None of the four is awaited. What counts here is that the machine keeps running and its one
    // snapshot stays, whichever operation was asked for.
    library->snapshot(machine);
    library->deleteMachine(machine);
    library->clearSession(machine);
    library->deleteSnapshot(kept, machine);
    EXPECT_EQ(library->state(machine.id), RunState::running);
    EXPECT_EQ(library->store().snapshots(machine.id).size(), 1u);
    // Brings the machine to rest before the fixture is taken down.
    library->stop(machine, true);
    ASSERT_TRUE(rests(machine));
}

TEST_F(AtRestTest, DeleteMovesTheBundleAndItsSnapshotsToTheTrash) {
    const auto plain = addLinux("Plain");
    const auto snapshotted = addLinux("Snapshotted");
    library->snapshot(snapshotted);
    ASSERT_TRUE(rests(snapshotted));

    library->deleteMachine(plain);
    EXPECT_EQ(library->state(plain.id), RunState::busy);
    ASSERT_TRUE(rests(plain)) << error();
    // A machine without snapshots leaves just its bundle in the Trash, so the list can be compared
    // exactly.
    EXPECT_EQ(trashed(), std::vector<std::string>{plain.id.text() + ".kestrelvm"});

    library->deleteMachine(snapshotted);
    ASSERT_TRUE(rests(snapshotted)) << error();
    EXPECT_EQ(error(), "");
    const auto names = trashed();
    // The Trash now holds three entries whose order depends on the identities, so each is looked
    // up instead of comparing the list. The snapshots' folder has the bare identity as its name,
    // without an extension.
    EXPECT_NE(std::find(names.begin(), names.end(), snapshotted.id.text() + ".kestrelvm"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), snapshotted.id.text()), names.end());  // its snapshots
    EXPECT_TRUE(library->machines().empty());
    EXPECT_TRUE(leaseFree(snapshotted));
}

TEST_F(AtRestTest, WithoutATrashNothingIsDeleted) {
    const auto machine = addLinux();
    // A data folder that cannot exist: the Trash cannot be made anywhere.
    const fs::path blocker = dataHome.path() / "file";
    // The temporary stream is closed at the end of the statement, so the file is there before the
    // path beneath it is used. No folder can be made under a regular file.
    std::ofstream(blocker) << "not a folder";
    qputenv("XDG_DATA_HOME", QByteArray::fromStdString((blocker / "data").string()));
    library->deleteMachine(machine);
    ASSERT_TRUE(rests(machine));
    EXPECT_NE(error().find("Trash"), std::string::npos) << error();
    // The manifest in its place and the machine in the list show that the failed move did not end
    // in a permanent removal.
    EXPECT_TRUE(fs::exists(file(machine, BundleFiles::manifest)));
    EXPECT_EQ(library->machines().size(), 1u);
    EXPECT_TRUE(leaseFree(machine));
}

}  // namespace
}  // namespace kestrel::testing
