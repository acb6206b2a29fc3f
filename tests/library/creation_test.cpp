// New machines through the controller: create lists the machine it wrote,
// and a refused creation throws the sentence the user sees and leaves
// nothing behind; an existing disk image is converted by the real qemu-img;
// a clone is a new machine without the original's snapshots or saved memory;
// an express installation's phase runs from the first start to the guest's
// first reboot, and its script (with the password) is gone however it ends.
#include <sys/wait.h>

#include <QProcess>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/bundle_files.h"
#include "core/durable_file.h"
#include "core/vm_error.h"
#include "tests/fakes/iso_image.h"
#include "tests/library/library_fixture.h"

namespace kestrel::testing {
namespace {

namespace fs = std::filesystem;

// Everything under the storage root except the folders every store has (the
// leases' folder, with the lock files leases leave, is the library's own).
std::vector<fs::path> entriesUnder(const fs::path& root) {
    std::vector<fs::path> entries;
    for (auto entry = fs::recursive_directory_iterator(root); entry != fs::recursive_directory_iterator(); ++entry) {
        const auto relative = fs::relative(entry->path(), root);
        if (relative == "Locks") entry.disable_recursion_pending();
        if (relative == "Locks" || relative == "Snapshots") continue;
        entries.push_back(relative);
    }
    return entries;
}

// Runs qemu-img with the words given; true when it succeeded.
bool qemuImg(const QStringList& words) {
    QProcess process;
    process.start(QStringLiteral("qemu-img"), words);
    return process.waitForFinished(60000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// Every regular file under folder that holds text.
std::vector<fs::path> filesHolding(const fs::path& folder, const std::string& text) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        // A machine's sparse disk is zeros here; reading it would take long.
        if (!entry.is_regular_file() || entry.file_size() > (64u << 20)) continue;
        std::ifstream file(entry.path(), std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        if (bytes.find(text) != std::string::npos) found.push_back(entry.path());
    }
    return found;
}

class CreationTest : public LibraryFixture {
public:
    static void SetUpTestSuite() {
        ::setenv("OSINFO_USER_DIR", "/nonexistent/kestrel-test", 1);
        ::setenv("OSINFO_LOCAL_DIR", "/nonexistent/kestrel-test", 1);
    }
    Machine linuxMachine(std::string name, std::optional<std::string> installer = std::nullopt) {
        return Machine::make(UUID::random(), std::move(name), GuestOS::linux, GuestArchitecture::x86_64, 2, 2, 16,
                             std::move(installer));
    }
};

TEST_F(CreationTest, CreateListsTheMachineOrLeavesNothing) {
    const fs::path intelMedium = directory.path() / "intel.iso";
    writeISO(intelMedium, {"EFI/BOOT/BOOTX64.EFI"});
    const Machine machine =
        Machine::make(UUID::random(), "Plain", GuestOS::linux, GuestArchitecture::arm64, 2, 4, 16, std::nullopt);
    await(library->create(machine));
    ASSERT_TRUE(library->machine(machine.id));
    EXPECT_EQ(library->machine(machine.id)->diskGiB, 16);
    EXPECT_EQ(fs::file_size(library->store().file(machine.id, BundleFiles::disk)), 16 * GiB);

    const auto before = entriesUnder(root);
    const Machine refused = Machine::make(UUID::random(), "Wrong medium", GuestOS::linux, GuestArchitecture::arm64, 2,
                                          4, 16, intelMedium.string());
    try {
        await(library->create(refused));
        FAIL() << "an Intel medium for an ARM64 machine was taken";
    } catch (const VMError& error) {
        EXPECT_NE(std::string(error.what()).find("Intel 64-bit"), std::string::npos) << error.what();
    }
    EXPECT_FALSE(library->machine(refused.id));
    EXPECT_EQ(entriesUnder(root), before);
    EXPECT_FALSE(library->error()) << "an awaited failure is the caller's to show";
}

// A GPT disk with an EFI system partition, as qcow2 and VMDK: the machine's
// raw disk has the image's contents and capacity, and the source is as it was.
TEST_F(CreationTest, DiskImagesAreImportedAsRawDisks) {
    const fs::path raw = directory.path() / "source.raw";
    ASSERT_TRUE(qemuImg({"create", "-f", "raw", QString::fromStdString(raw.string()), "20G"}));
    {
        // A protective MBR, a GPT header at LBA 1 and one ESP entry at LBA 2.
        std::fstream disk(raw, std::ios::in | std::ios::out | std::ios::binary);
        disk.seekp(510);
        disk.write("\x55\xAA", 2);
        std::string header(92, '\0');
        header.replace(0, 8, "EFI PART");
        header[72] = 2;     // entries at LBA 2
        header[80] = 1;     // one entry
        header[84] = -128;  // of 128 bytes
        disk.seekp(512);
        disk.write(header.data(), static_cast<std::streamsize>(header.size()));
        disk.seekp(1024);
        disk.write("\x28\x73\x2A\xC1\x1F\xF8\xD2\x11\xBA\x4B\x00\xA0\xC9\x3E\xC9\x3B", 16);
        disk.seekp(5 << 20);
        disk.write("guest data", 10);
    }
    for (const char* format : {"qcow2", "vmdk"}) {
        SCOPED_TRACE(format);
        const fs::path image = directory.path() / (std::string("source.") + format);
        ASSERT_TRUE(qemuImg({"convert", "-f", "raw", "-O", format, QString::fromStdString(raw.string()),
                             QString::fromStdString(image.string())}));
        const auto before = fs::last_write_time(image);
        const auto size = fs::file_size(image);
        const Machine machine = linuxMachine(std::string("Imported ") + format);
        std::vector<double> reported;
        NewMachineSource source;
        source.diskImage = image;
        source.progress = [&](double fraction) { reported.push_back(fraction); };
        await(library->create(machine, std::move(source)));
        const auto made = library->machine(machine.id);
        ASSERT_TRUE(made);
        EXPECT_EQ(made->diskGiB, 20);
        EXPECT_FALSE(made->installerPath);
        const fs::path disk = file(*made, BundleFiles::disk);
        EXPECT_EQ(fs::file_size(disk), 20 * GiB);
        std::ifstream copied(disk, std::ios::binary);
        copied.seekg(5 << 20);
        std::string data(10, '\0');
        copied.read(data.data(), 10);
        EXPECT_EQ(data, "guest data");
        EXPECT_LT(DurableFiles::fileDataBytes(disk), 64ULL << 20) << "the disk stays sparse";
        EXPECT_EQ(fs::last_write_time(image), before);
        EXPECT_EQ(fs::file_size(image), size);
        EXPECT_FALSE(reported.empty());
    }
}

TEST_F(CreationTest, DamagedOrUnbootableImagesAreRefusedWithNothingLeft) {
    const fs::path damaged = directory.path() / "damaged.qcow2";
    ASSERT_TRUE(qemuImg({"create", "-f", "qcow2", QString::fromStdString(damaged.string()), "1G"}));
    fs::resize_file(damaged, 100);  // the header's tables are gone
    const fs::path text = directory.path() / "notes.img";
    std::ofstream(text) << "not a disk";
    const fs::path bios = directory.path() / "bios.raw";
    ASSERT_TRUE(qemuImg({"create", "-f", "raw", QString::fromStdString(bios.string()), "1G"}));
    {
        std::fstream disk(bios, std::ios::in | std::ios::out | std::ios::binary);
        disk.seekp(510);
        disk.write("\x55\xAA", 2);
    }
    const auto before = entriesUnder(root);
    struct Case {
        fs::path image;
        const char* says;
    };
    for (const Case& c :
         {Case{damaged, "cannot read damaged.qcow2 as a disk image"},
          Case{text, "cannot read notes.img as a disk image"},
          Case{directory.path() / "missing.vdi", "There is no disk image file"}, Case{bios, "starts only with BIOS"}}) {
        SCOPED_TRACE(c.image.filename().string());
        NewMachineSource source;
        source.diskImage = c.image;
        try {
            await(library->create(linuxMachine("Refused"), std::move(source)));
            ADD_FAILURE() << "taken";
        } catch (const VMError& error) {
            EXPECT_NE(std::string(error.what()).find(c.says), std::string::npos) << error.what();
        }
        EXPECT_EQ(entriesUnder(root), before);
    }
}

TEST_F(CreationTest, AnImportIsCancelledWithNothingLeft) {
    const fs::path image = directory.path() / "large.qcow2";
    ASSERT_TRUE(qemuImg({"create", "-f", "qcow2", QString::fromStdString(image.string()), "8G"}));
    const auto before = entriesUnder(root);
    NewMachineSource source;
    source.diskImage = image;
    source.cancelled->store(true);
    EXPECT_THROW(await(library->create(linuxMachine("Cancelled"), std::move(source))), VMError);
    EXPECT_EQ(entriesUnder(root), before);
}

TEST_F(CreationTest, AClonehasItsOwnIdentityAndNoSnapshotsOrSavedMemory) {
    const Machine original = addLinux("Original");
    std::ofstream(file(original, BundleFiles::efiVariables)) << "variables";
    await(library->snapshot(original, "Before"));
    std::ofstream(file(original, BundleFiles::sessionState)) << "memory";
    const Machine copy = await(library->clone(original, "Second"));
    EXPECT_NE(copy.id, original.id);
    EXPECT_NE(copy.macAddress(), original.macAddress());
    EXPECT_EQ(copy.name, "Second");
    const auto listed = library->machine(copy.id);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->cpuCount, original.cpuCount);
    EXPECT_TRUE(library->store().snapshots(copy.id).empty());
    EXPECT_EQ(library->store().snapshots(original.id).size(), 1u);
    EXPECT_FALSE(exists(copy, BundleFiles::sessionState));
    EXPECT_TRUE(exists(original, BundleFiles::sessionState));
    EXPECT_EQ(fs::file_size(file(copy, BundleFiles::disk)), fs::file_size(file(original, BundleFiles::disk)));
    EXPECT_EQ(DurableFiles::readFile(file(copy, BundleFiles::efiVariables)), "variables");
    EXPECT_FALSE(library->hasSession(copy));
    EXPECT_TRUE(leaseFree(original));

    // A running machine is not copied.
    library->clearSession(original);
    ASSERT_TRUE(rests(original));
    library->run(original);
    ASSERT_TRUE(reaches(original, RunState::running));
    EXPECT_THROW(await(library->clone(original, "Third")), VMError);
}

class ExpressPhaseTest : public CreationTest {
public:
    static constexpr const char* password = "Horse battery 42";
    Machine created;

    void SetUp() override {
        CreationTest::SetUp();
        const fs::path medium = directory.path() / "debian.iso";
        writeISO(medium, {"install.amd/vmlinuz", "install.amd/initrd.gz"}, "Debian 11.5.0 amd64 n");
        created = linuxMachine("Debian", medium.string());
        NewMachineSource source;
        source.express = ExpressInstallation::Settings{"Ada Lovelace", "ada", password, "debian"};
        await(library->create(created, std::move(source)));
        created = *library->machine(created.id);
    }
    fs::path express() const { return library->store().bundle(created.id) / BundleFiles::expressFolder; }
    void expectNoPasswordAnywhere() { EXPECT_EQ(filesHolding(directory.path(), password), std::vector<fs::path>{}); }
};

TEST_F(ExpressPhaseTest, TheScriptIsPrivateAndHoldsOnlyAHash) {
    EXPECT_EQ(fs::status(express()).permissions() & fs::perms::all, fs::perms::owner_all);
    for (const char* name : {"preseed.cfg", BundleFiles::expressInitrd, BundleFiles::expressKernel}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(fs::exists(express() / name));
        EXPECT_EQ(fs::status(express() / name).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
    }
    EXPECT_FALSE(filesHolding(express(), "ada").empty());
    EXPECT_EQ(DurableFiles::readFile(file(created, BundleFiles::manifest)).find("ada"), std::string::npos);
    expectNoPasswordAnywhere();
}

TEST_F(ExpressPhaseTest, TheFirstRebootEndsThePhaseAndTheDiskStartsWithoutTheInstaller) {
    library->run(created);
    ASSERT_TRUE(reaches(created, RunState::installing)) << error();
    // QEMU has read the kernel and initrd: the script is off the disk.
    EXPECT_FALSE(fs::exists(express() / "preseed.cfg"));
    EXPECT_FALSE(fs::exists(express() / BundleFiles::expressInitrd));
    // From the installer's end to the start from the disk the machine never
    // rests: whoever waits for every machine to rest (the command line's
    // foreground run, a session's end) waits for the restart too.
    std::vector<RunState> seen;
    int activeLeast = library->activeCount();
    QObject::connect(library.get(), &VMLibrary::machineChanged, [&](const UUID& id, MachineChange what) {
        if (id != created.id || what != MachineChange::state) return;
        seen.push_back(library->state(id));
        activeLeast = std::min(activeLeast, library->activeCount());
    });
    vm().simulateGuestStop();
    ASSERT_TRUE(QTest::qWaitFor([&] { return backend->machines.size() == 2; }, 10000)) << error();
    ASSERT_TRUE(reaches(created, RunState::running)) << error();
    EXPECT_EQ(seen, (std::vector<RunState>{RunState::starting, RunState::running}));
    EXPECT_EQ(activeLeast, 1);
    const auto installed = library->machine(created.id);
    EXPECT_TRUE(installed->installed);
    EXPECT_FALSE(installed->installerPath);
    EXPECT_FALSE(fs::exists(express()));
    EXPECT_EQ(error(), "");
    expectNoPasswordAnywhere();
}

TEST_F(ExpressPhaseTest, AFailureOrAStopLeavesTheInstallerAndSaysSo) {
    library->run(created);
    ASSERT_TRUE(reaches(created, RunState::installing)) << error();
    try {
        await(library->stop(created, true));
        ADD_FAILURE() << "the stop said nothing";
    } catch (const VMError& error) {
        EXPECT_NE(std::string(error.what()).find("The express installation was stopped before it finished."),
                  std::string::npos)
            << error.what();
    }
    ASSERT_TRUE(rests(created));
    EXPECT_FALSE(fs::exists(express()));
    EXPECT_TRUE(library->machine(created.id)->installerPath);
    EXPECT_FALSE(library->machine(created.id)->installed);
    // A start by hand boots the installer as any machine's.
    library->run(created);
    ASSERT_TRUE(reaches(created, RunState::running)) << error();
    vm(1).simulateStopWithError("The installer crashed.");
    ASSERT_TRUE(rests(created));
    expectNoPasswordAnywhere();
}

TEST_F(ExpressPhaseTest, AGuestThatFailsEndsThePhaseWithItsReason) {
    library->run(created);
    ASSERT_TRUE(reaches(created, RunState::installing)) << error();
    vm().simulateStopWithError("The installer crashed.");
    ASSERT_TRUE(rests(created));
    EXPECT_NE(error().find("The express installation did not finish: The installer crashed."), std::string::npos)
        << error();
    EXPECT_FALSE(fs::exists(express()));
    EXPECT_TRUE(library->machine(created.id)->installerPath);
    expectNoPasswordAnywhere();
}

// A first start that fails (QEMU refuses the installer's kernel) ends the
// phase as a failed guest does: in the phase's words, the script gone, the
// installer kept for a start by hand.
TEST_F(ExpressPhaseTest, AFirstStartThatFailsEndsThePhaseInItsWords) {
    backend->failures[hv::testing::Operation::start] = "qemu: linux kernel too old to load a ram disk";
    try {
        await(library->run(created));
        ADD_FAILURE() << "the start said nothing";
    } catch (const VMError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "The express installation did not finish: qemu: linux kernel too old to load a ram disk The "
                  "machine keeps its installation medium: start it to install the system yourself, or delete it.");
    }
    ASSERT_TRUE(rests(created));
    EXPECT_FALSE(fs::exists(express()));
    EXPECT_TRUE(library->machine(created.id)->installerPath);
    EXPECT_FALSE(library->machine(created.id)->installed);
    backend->failures.clear();
    await(library->run(created));
    EXPECT_EQ(library->state(created.id), RunState::running) << "a start by hand boots the installer";
    expectNoPasswordAnywhere();
}

// The start from the disk fails: the installation stays done, and the failure
// is told in the machine's name, as a guest's error nobody awaited.
TEST_F(ExpressPhaseTest, ARestartFromTheDiskThatFailsIsTold) {
    library->run(created);
    ASSERT_TRUE(reaches(created, RunState::installing)) << error();
    std::vector<std::string> failures;
    QObject::connect(library.get(), &VMLibrary::machineFailed,
                     [&](const UUID&, const std::string& message) { failures.push_back(message); });
    backend->failures[hv::testing::Operation::start] = "No bootable device.";
    vm().simulateGuestStop();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !failures.empty(); }, 10000)) << error();
    ASSERT_TRUE(rests(created));
    EXPECT_EQ(failures, std::vector<std::string>{"No bootable device."});
    EXPECT_TRUE(library->machine(created.id)->installed);
    EXPECT_FALSE(library->machine(created.id)->installerPath);
    EXPECT_FALSE(fs::exists(express()));
}

// An instance that ends (killed) while its express installation runs: the
// script left the disk when QEMU read it, and the next instance, which never
// saw the guest's end, starts the installer by hand with nothing of the phase.
TEST_F(ExpressPhaseTest, AKilledInstanceLeavesNoScriptAndTheNextStartsByHand) {
    library->run(created);
    ASSERT_TRUE(reaches(created, RunState::installing)) << error();
    ASSERT_TRUE(backend->kernelBoots.at(0));
    EXPECT_EQ(backend->kernelBoots.at(0)->initrd, express() / BundleFiles::expressInitrd);
    open();  // the guest's end is never seen
    EXPECT_FALSE(fs::exists(express() / "preseed.cfg"));
    EXPECT_FALSE(fs::exists(express() / BundleFiles::expressInitrd));
    expectNoPasswordAnywhere();
    await(library->run(created));
    EXPECT_EQ(library->state(created.id), RunState::running);
    EXPECT_FALSE(backend->kernelBoots.back()) << "the installer boots from its medium";
    EXPECT_FALSE(fs::exists(express()));
    EXPECT_TRUE(library->machine(created.id)->installerPath);
}

}  // namespace
}  // namespace kestrel::testing
