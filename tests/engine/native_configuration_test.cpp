// The hardware NativeEngine gives macOS and Linux machines, and the
// preparation of a macOS bundle from its restore image, on the test backend.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "core/manifest_codec.h"
#include "core/vm_error.h"
#include "engine/installer_media.h"
#include "engine/native_engine.h"
#include "tests/engine/native_test_fixture.h"
#include "tests/fakes/iso_image.h"

namespace kestrel {
namespace {

namespace fs = std::filesystem;
using hv::testing::Operation;
using testing::await;
using testing::errorOf;
using testing::GiB;
using testing::roomyHost;

// Calls NativeEngine's configuration, checkStart and prepareMac on machines from the fixture, and
// checks what they return, which errors they throw and what they leave in the bundle. A test makes
// a machine, writes its bundle, adds platform files or backend faults, and then calls the engine.
// The engine works on the same store and TestBackend that the test holds, so tests set faults and
// image requirements there and read its journal afterwards; a loop has to reset what an earlier
// case left. The PrepareMacTest half covers the step that writes the files configuration later
// reads for a Mac machine.
class NativeConfigurationTest : public testing::NativeFixture {};

TEST_F(NativeConfigurationTest, LinuxMachineGetsItsDevicesAndANetworkOnlyWhenShared) {
    for (const auto network : {VMNetwork::shared, VMNetwork::offline}) {
        SCOPED_TRACE(std::string(rawValue(network)));
        auto machine = linuxMachine();
        machine.cpuCount = 3;
        machine.memoryGiB = 6;
        machine.network = network;
        makeBundle(machine);

        const auto config = NativeEngine::configuration(machine, store, backend);
        EXPECT_EQ(config.backend, backend);
        EXPECT_EQ(config.cpuCount, 3);
        // The machine counts memory in GiB and the configuration in bytes, so 6 becomes 6 * 2^30 =
        // 6442450944.
        EXPECT_EQ(config.memorySize, 6 * GiB);
        // The size checks that come before an index are ASSERTs, because reading an element of an
        // empty vector is undefined behaviour; an EXPECT would go on to that line.
        ASSERT_EQ(config.storageDevices.size(), 1u);
        EXPECT_EQ(config.storageDevices[0].kind, hv::StorageKind::virtioBlock);
        EXPECT_EQ(config.storageDevices[0].attachment.url, file(machine, "Disk.img"));
        EXPECT_FALSE(config.storageDevices[0].attachment.readOnly);
        EXPECT_EQ(config.networkDevices.size(), network == VMNetwork::shared ? 1u : 0u);
        // The machine's own address, which the devices tab shows.
        if (!config.networkDevices.empty()) {
            EXPECT_EQ(config.networkDevices[0].macAddress, machine.macAddress());
        }
        EXPECT_EQ(config.architecture, GuestArchitecture::arm64);
        EXPECT_EQ(config.entropyDevices.size(), 1u);
        ASSERT_EQ(config.audioDevices.size(), 1u);
        EXPECT_EQ(config.audioDevices[0].outputStreams, 1);
        EXPECT_EQ(config.audioDevices[0].inputStreams, 0);
        EXPECT_TRUE(std::holds_alternative<hv::GenericPlatform>(config.platform));
        // std::get throws when the variant holds another type, so this stops the test with a clear
        // message first.
        ASSERT_TRUE(std::holds_alternative<hv::EFIBootLoader>(config.bootLoader));
        EXPECT_EQ(std::get<hv::EFIBootLoader>(config.bootLoader).variableStore.url, file(machine, "EFI.nvram"));
        ASSERT_EQ(config.graphicsDevices.size(), 1u);
        EXPECT_EQ(config.graphicsDevices[0].kind, hv::GraphicsKind::virtio);
        ASSERT_EQ(config.graphicsDevices[0].displays.size(), 1u);
        EXPECT_EQ(config.graphicsDevices[0].displays[0].width, 1920);
        EXPECT_EQ(config.graphicsDevices[0].displays[0].height, 1200);
        EXPECT_EQ(config.keyboards, std::vector{hv::Keyboard::usb});
        EXPECT_EQ(config.pointingDevices, std::vector{hv::PointingDevice::usbScreenCoordinate});
        EXPECT_EQ(config.memoryBalloonDevices, std::vector{hv::MemoryBalloon::virtioTraditional});
        EXPECT_TRUE(config.directorySharingDevices.empty());
        EXPECT_FALSE(config.clipboardAgent) << "QEMU could not save the guest's memory";
    }
}

TEST_F(NativeConfigurationTest, NoClipboardAgentWhileQEMUCannotSaveIt) {
    for (const bool share : {true, false}) {
        auto machine = linuxMachine();
        // With true the user has asked for a shared clipboard, and the expected answer is still no
        // agent: the result must not depend on this setting.
        machine.shareClipboard = share;
        makeBundle(machine);
        // Saving memory comes first: QEMU cannot migrate its clipboard agent.
        EXPECT_FALSE(NativeEngine::configuration(machine, store, backend).clipboardAgent);
    }
}

TEST_F(NativeConfigurationTest, IntelLinuxMachineGetsItsArchitectureAndVariableStore) {
    auto machine = linuxMachine();
    machine.architecture = GuestArchitecture::x86_64;
    makeBundle(machine);
    const auto config = NativeEngine::configuration(machine, store, backend);
    EXPECT_EQ(config.architecture, GuestArchitecture::x86_64);
    // at() throws if the network device is missing, so no separate size check is needed.
    EXPECT_EQ(config.networkDevices.at(0).macAddress, machine.macAddress());
    // The architecture has to reach the backend when the variable store is created, not only the
    // finished configuration.
    EXPECT_EQ(backend->variableStoreArchitecture, GuestArchitecture::x86_64);
}

// Media built here with libarchive: one architecture's boot loader, both, or
// none. Only a medium that plainly belongs to the other architecture is
// refused, before anything starts, in a sentence that names both.
TEST_F(NativeConfigurationTest, InstallerOfAnotherArchitectureIsRefused) {
    const fs::path intel = directory.path() / "debian-amd64.iso";
    const fs::path arm = directory.path() / "debian-arm64.iso";
    const fs::path both = directory.path() / "multiarch.iso";
    const fs::path silent = directory.path() / "silent.iso";
    testing::writeISO(intel, {"EFI/BOOT/BOOTX64.EFI", "install.amd/vmlinuz"});
    // The ARM loader's name is lower-case here and upper-case in the next image. Both spellings
    // must be recognised, or the image with two loaders would be taken for an Intel one.
    testing::writeISO(arm, {"efi/boot/bootaa64.efi"});
    testing::writeISO(both, {"EFI/BOOT/BOOTX64.EFI", "EFI/BOOT/BOOTAA64.EFI"});
    testing::writeISO(silent, {"README.TXT"});
    EXPECT_EQ(InstallerMedia::architecture(intel), GuestArchitecture::x86_64);
    EXPECT_EQ(InstallerMedia::architecture(arm), GuestArchitecture::arm64);
    // No value means that the medium does not settle the question. Two loaders, no loader, a file
    // that is no ISO and a missing file all end here without an exception, so detection alone
    // never refuses them.
    EXPECT_EQ(InstallerMedia::architecture(both), std::nullopt);
    EXPECT_EQ(InstallerMedia::architecture(silent), std::nullopt);
    EXPECT_EQ(InstallerMedia::architecture(makeFile("not-an.iso", "plain bytes")), std::nullopt);
    EXPECT_EQ(InstallerMedia::architecture(directory.path() / "gone.iso"), std::nullopt);

    // An empty error means that configuration must succeed, since errorOf gives an empty string
    // when nothing is thrown.
    struct Case {
        GuestArchitecture machine;
        fs::path medium;
        std::string error;
    };
    // Two mismatches, two matches, and two media that settle nothing and are therefore accepted.
    const std::vector<Case> cases{
        {GuestArchitecture::arm64, intel,
         "This installation medium is for Intel 64-bit computers, but this machine is ARM64. Choose an ARM64 ISO, or "
         "create an Intel 64-bit machine for it."},
        {GuestArchitecture::x86_64, arm,
         "This installation medium is for ARM64 computers, but this machine is Intel 64-bit. Choose an Intel 64-bit "
         "ISO, or create an ARM64 machine for it."},
        {GuestArchitecture::arm64, arm, ""},
        {GuestArchitecture::x86_64, intel, ""},
        {GuestArchitecture::arm64, both, ""},
        {GuestArchitecture::x86_64, silent, ""},
    };
    for (const auto& example : cases) {
        SCOPED_TRACE(example.medium.filename().string() + " on " + std::string(rawValue(example.machine)));
        backend->journal.clear();
        auto machine = linuxMachine();
        machine.architecture = example.machine;
        machine.installerPath = example.medium.string();
        makeBundle(machine);
        EXPECT_EQ(errorOf([&] { NativeEngine::configuration(machine, store, backend); }), example.error);
        if (!example.error.empty()) {
            // errorOf gives only the text, so a second call is needed for the kind. It runs on the
            // same bundle, which also shows that a refusal leaves nothing behind that would let
            // the next attempt through.
            EXPECT_EQ(testing::kindOf([&] { NativeEngine::configuration(machine, store, backend); }),
                      VMError::Kind::invalid);
        }
    }
}

TEST_F(NativeConfigurationTest, EFIVariableStoreIsCreatedOnceAndThenReused) {
    const auto machine = linuxMachine();
    makeBundle(machine);
    NativeEngine::configuration(machine, store, backend);
    ASSERT_TRUE(fs::exists(file(machine, "EFI.nvram")));
    // Takes the place of what a guest saves in its store. Creating the store again would overwrite
    // this text, and a real guest would lose its boot entries.
    DurableFiles::atomicWrite(file(machine, "EFI.nvram"), "boot entries the guest wrote");

    const auto again = NativeEngine::configuration(machine, store, backend);
    EXPECT_EQ(std::get<hv::EFIBootLoader>(again.bootLoader).variableStore.url, file(machine, "EFI.nvram"));
    EXPECT_EQ(DurableFiles::readFile(file(machine, "EFI.nvram")), "boot entries the guest wrote");
    // The journal notes a creation as the operation's name, a space and the path. Two
    // configurations must leave exactly one such entry; comparing the contents alone would not
    // show a needless second call.
    EXPECT_EQ(std::count(backend->journal.begin(), backend->journal.end(),
                         "createVariableStore " + file(machine, "EFI.nvram").string()),
              1);
}

TEST_F(NativeConfigurationTest, InstallerIsAReadOnlyUSBDiskAfterTheMainDisk) {
    auto machine = linuxMachine();
    machine.installerPath = makeFile("debian-12-arm64.iso").string();
    makeBundle(machine);

    const auto config = NativeEngine::configuration(machine, store, backend);
    // The order is part of the rule: the main disk stays at index 0 and the installer follows it.
    ASSERT_EQ(config.storageDevices.size(), 2u);
    EXPECT_EQ(config.storageDevices[0].attachment.url, file(machine, "Disk.img"));
    EXPECT_EQ(config.storageDevices[1].kind, hv::StorageKind::usbMassStorage);
    // The medium is attached from where the user keeps it, not from a copy in the bundle.
    EXPECT_EQ(config.storageDevices[1].attachment.url, *machine.installerPath);
    EXPECT_TRUE(config.storageDevices[1].attachment.readOnly);
}

TEST_F(NativeConfigurationTest, SharedFolderIsExportedReadOnlyOrReportedMissing) {
    auto machine = linuxMachine();
    const fs::path folder = directory.path() / "Shared";
    fs::create_directory(folder);
    machine.sharedFolder = folder.string();
    makeBundle(machine);

    const auto config = NativeEngine::configuration(machine, store, backend);
    ASSERT_EQ(config.directorySharingDevices.size(), 1u);
    // The tag is fixed and does not follow the folder, which is called Shared here.
    EXPECT_EQ(config.directorySharingDevices[0].tag, "KestrelShare");
    EXPECT_EQ(config.directorySharingDevices[0].directory, folder);
    EXPECT_TRUE(config.directorySharingDevices[0].readOnly);

    // fs::remove deletes a folder only when it is empty, which holds because nothing was put into
    // it.
    fs::remove(folder);
    // A missing folder fails the whole configuration; the machine does not start quietly without
    // its share.
    EXPECT_EQ(errorOf([&] { NativeEngine::configuration(machine, store, backend); }),
              "Your shared folder has moved. Choose it again in machine settings.");
    EXPECT_EQ(testing::kindOf([&] { NativeEngine::configuration(machine, store, backend); }), VMError::Kind::invalid);
}

TEST_F(NativeConfigurationTest, FailuresComeInOrderWithTheirOwnDescriptions) {
    struct Case {
        const char* name;
        // Runs after makeBundle, so a change to the machine reaches only the object passed to the
        // engine, while the manifest on disk keeps the old values.
        std::function<void(NativeConfigurationTest&, Machine&)> arrange;
        std::string expected;  // a part of the description
    };
    const std::vector<Case> cases{
        {"machine invalid for the host, checked before the host's support",
         [](auto& test, Machine& machine) {
             // Two faults at once: 16 cores are more than the 8 the host allows, and the host has
             // no support either. The expected text is about the cores, which fixes the order of
             // the two checks.
             machine.cpuCount = 16;
             test.backend->supported = false;
         },
         "Choose between 2 and 8 CPU cores."},
        {"bridged network is refused by machine validation",
         [](auto&, Machine& machine) { machine.network = VMNetwork::bridgedSocket; },
         "The external equipment LAN bridge currently uses the Windows engine."},
        {"host cannot virtualise", [](auto& test, Machine&) { test.backend->supported = false; },
         "Virtualization is unavailable on this computer."},
        {"backend rejects the configuration",
         [](auto& test, Machine&) { test.backend->validationError = "The firmware is missing."; },
         "The firmware is missing."},
        {"variable store cannot be created",
         [](auto& test, Machine&) { test.backend->failures[Operation::createVariableStore] = "Disk full."; },
         "Disk full."},
        {"disk image is gone", [](auto& test, Machine& machine) { fs::remove(test.file(machine, "Disk.img")); },
         "Disk.img"},
        {"installer image is gone",
         [](auto& test, Machine& machine) { machine.installerPath = (test.directory.path() / "gone.iso").string(); },
         "gone.iso"},
    };
    // A start's checks, then its configuration, as the controller makes them.
    const auto start = [&](const Machine& machine) {
        // Only checkStart receives the host's facts, so host limits are applied here, before
        // configuration creates a variable store in the bundle.
        NativeEngine::checkStart(machine, backend, roomyHost());
        NativeEngine::configuration(machine, store, backend);
    };
    for (const auto& example : cases) {
        SCOPED_TRACE(example.name);
        // A new backend for each case keeps one case's fault out of the next. The start lambda
        // reads the member through this, so it picks up the replacement.
        backend = std::make_shared<hv::testing::TestBackend>();
        auto machine = linuxMachine();
        makeBundle(machine);
        example.arrange(*this, machine);
        const std::string error = errorOf([&] { start(machine); });
        // Looks for a part of the text because some descriptions hold more than the case knows,
        // such as the full path of a missing disk image.
        EXPECT_NE(error.find(example.expected), std::string::npos) << error;
    }

    // A host that cannot virtualise is told apart from a machine to correct.
    const auto machine = linuxMachine();
    makeBundle(machine);
    // The last case changed only its machine, so the backend it left has no fault, and the missing
    // support is the only reason for this failure.
    backend->supported = false;
    EXPECT_EQ(testing::kindOf([&] { start(machine); }), VMError::Kind::unsupported);
}

TEST_F(NativeConfigurationTest, PreparedMacMachineGetsItsPlatformAndNoLinuxDevices) {
    auto machine = macMachine();
    // The installer and the shared folder are set so that the checks below prove a Mac
    // configuration leaves them out; unset, they would be absent anyway.
    machine.installerPath = makeFile("Restore.ipsw").string();
    machine.sharedFolder = directory.path().string();
    makeBundle(machine);
    // makeBundle does not write the platform files, so the test supplies them as prepareMac would.
    // The model has to be the one TestBackend supports, or configuration refuses it.
    DurableFiles::atomicWrite(file(machine, "HardwareModel"), hv::testing::TestBackend::supportedModel);
    DurableFiles::atomicWrite(file(machine, "MachineIdentifier"), "identifier");

    const auto config = NativeEngine::configuration(machine, store, backend);
    ASSERT_TRUE(std::holds_alternative<hv::MacPlatform>(config.platform));
    const auto& platform = std::get<hv::MacPlatform>(config.platform);
    EXPECT_EQ(platform.hardwareModel.dataRepresentation, hv::testing::TestBackend::supportedModel);
    EXPECT_EQ(platform.machineIdentifier.dataRepresentation, "identifier");
    // Only the path is checked: nothing in this test creates the file.
    EXPECT_EQ(platform.auxiliaryStorage.url, file(machine, "AuxiliaryStorage"));
    EXPECT_TRUE(std::holds_alternative<hv::MacOSBootLoader>(config.bootLoader));
    ASSERT_EQ(config.graphicsDevices.size(), 1u);
    EXPECT_EQ(config.graphicsDevices[0].kind, hv::GraphicsKind::mac);
    ASSERT_EQ(config.graphicsDevices[0].displays.size(), 1u);
    EXPECT_EQ(config.graphicsDevices[0].displays[0].width, 1920);
    EXPECT_EQ(config.graphicsDevices[0].displays[0].height, 1200);
    EXPECT_EQ(config.graphicsDevices[0].displays[0].pixelsPerInch, 144);
    EXPECT_EQ(config.keyboards.size(), 1u);
    EXPECT_EQ(config.pointingDevices.size(), 1u);
    EXPECT_EQ(config.storageDevices.size(), 1u);  // the installer goes through install instead
    EXPECT_TRUE(config.memoryBalloonDevices.empty());
    EXPECT_TRUE(config.directorySharingDevices.empty());
    EXPECT_EQ(config.networkDevices.size(), 1u);
    EXPECT_EQ(config.audioDevices.size(), 1u);
    // A Mac machine has its own boot loader, so the branch that creates an EFI variable store must
    // not run for it.
    EXPECT_FALSE(fs::exists(file(machine, "EFI.nvram")));
}

TEST_F(NativeConfigurationTest, MacPlatformFilesThatAreMissingOrRejected) {
    const std::string platformMessage = "The Mac platform files are missing or unsupported on this host.";
    struct Case {
        const char* name;
        // No value means that the file is never written, and an empty string that it exists
        // without content. The first must give the read error, the second the platform message.
        std::optional<std::string> model;
        std::optional<std::string> identifier;
        bool platformMessageExpected;
    };
    const std::vector<Case> cases{
        {"no HardwareModel: the read error", std::nullopt, "identifier", false},
        {"no MachineIdentifier: the read error", hv::testing::TestBackend::supportedModel, std::nullopt, false},
        {"model the host does not support", "another model", "identifier", true},
        {"empty model", "", "identifier", true},
        {"empty identifier", hv::testing::TestBackend::supportedModel, "", true},
    };
    for (const auto& example : cases) {
        SCOPED_TRACE(example.name);
        const auto machine = macMachine();
        makeBundle(machine);
        if (example.model) DurableFiles::atomicWrite(file(machine, "HardwareModel"), *example.model);
        if (example.identifier) DurableFiles::atomicWrite(file(machine, "MachineIdentifier"), *example.identifier);
        const std::string error = errorOf([&] { NativeEngine::configuration(machine, store, backend); });
        if (example.platformMessageExpected) {
            EXPECT_EQ(error, platformMessage);
        } else {
            EXPECT_NE(error, platformMessage);
            // This is the system's own text for a missing file. It tells the user that a file is
            // absent, where the platform message would blame the host or the content.
            EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
        }
    }
}

class PrepareMacTest : public testing::NativeFixture {
public:
    // Reads the machine back from the bundle's machine.json, so a test can compare what was saved
    // with the object that prepareMac changed in memory.
    Machine storedMachine(const Machine& machine) const {
        return decodeManifest(DurableFiles::readFile(file(machine, "machine.json")));
    }
};

TEST_F(PrepareMacTest, RaisesRequirementsToTheImageAndWritesThePlatformFiles) {
    auto machine = macMachine();  // 2 CPUs, 4 GiB
    machine.installerPath = makeFile("Restore.ipsw").string();
    makeBundle(machine);
    // The image asks for 4 CPUs and 4.5 GiB. A machine holds whole GiB, so the memory must become
    // 5: rounding down to 4 would fall below the image's minimum.
    backend->imageRequirements = hv::MacConfigurationRequirements{{"test-hardware-model"}, 4, 4 * GiB + GiB / 2};

    // prepareMac changes the caller's machine while it runs, so the object has to outlive the
    // task; await returns only once the task has ended.
    await(NativeEngine::prepareMac(machine, store, backend, roomyHost()));
    EXPECT_EQ(machine.cpuCount, 4);
    EXPECT_EQ(machine.memoryGiB, 5);
    // The raised values must be in the manifest too, or they would be gone when the machine is
    // next loaded.
    EXPECT_EQ(storedMachine(machine), machine);
    EXPECT_EQ(DurableFiles::readFile(file(machine, "HardwareModel")), "test-hardware-model");
    // The model is known from the image, but the identifier's content is the backend's affair, so
    // only its presence is checked.
    EXPECT_FALSE(DurableFiles::readFile(file(machine, "MachineIdentifier")).empty());
    EXPECT_TRUE(fs::exists(file(machine, "AuxiliaryStorage")));

    // The prepared bundle now configures.
    const auto config = NativeEngine::configuration(machine, store, backend);
    EXPECT_TRUE(std::holds_alternative<hv::MacPlatform>(config.platform));
}

TEST_F(PrepareMacTest, KeepsRequirementsThatAlreadySufficeAndRoundsMemoryUp) {
    struct Case {
        std::int64_t cpus, memoryGiB;
        std::int64_t minimumCPUs;
        std::uint64_t minimumMemory;
        std::int64_t expectedCPUs, expectedMemoryGiB;
    };
    // CPUs and memory are raised separately, and neither is lowered. The first machine has more
    // than the image needs and keeps 6 and 8. The second needs one byte over 4 GiB, which already
    // makes 5. The third goes from 2 and 4 to 3 and 6.
    for (const auto& example :
         std::vector<Case>{{6, 8, 4, 4 * GiB, 6, 8}, {2, 4, 2, 4 * GiB + 1, 2, 5}, {2, 4, 3, 6 * GiB, 3, 6}}) {
        auto machine = macMachine();
        machine.cpuCount = example.cpus;
        machine.memoryGiB = example.memoryGiB;
        machine.installerPath = makeFile("Restore.ipsw").string();
        makeBundle(machine);
        backend->imageRequirements =
            hv::MacConfigurationRequirements{{"test-hardware-model"}, example.minimumCPUs, example.minimumMemory};
        await(NativeEngine::prepareMac(machine, store, backend, roomyHost()));
        EXPECT_EQ(machine.cpuCount, example.expectedCPUs);
        EXPECT_EQ(machine.memoryGiB, example.expectedMemoryGiB);
    }
}

TEST_F(PrepareMacTest, PreparedBundleIsLeftAsItIsEvenWithoutInstaller) {
    auto machine = macMachine();
    makeBundle(machine);
    // The presence of HardwareModel marks a bundle as prepared. prepareMac must then return before
    // it asks for an installer, which this machine does not have, and without judging the model,
    // which TestBackend would not support.
    DurableFiles::atomicWrite(file(machine, "HardwareModel"), "the model of an earlier preparation");
    const std::string manifest = DurableFiles::readFile(file(machine, "machine.json"));
    const Machine before = machine;

    await(NativeEngine::prepareMac(machine, store, backend, roomyHost()));
    EXPECT_EQ(machine, before);
    EXPECT_EQ(DurableFiles::readFile(file(machine, "machine.json")), manifest);
    EXPECT_EQ(DurableFiles::readFile(file(machine, "HardwareModel")), "the model of an earlier preparation");
    EXPECT_FALSE(fs::exists(file(machine, "AuxiliaryStorage")));
    // With the bundle already prepared, the backend has nothing to do, so no call may be recorded.
    EXPECT_TRUE(backend->journal.empty());
}

TEST_F(PrepareMacTest, RefusalsLeaveMachineAndBundleUnchanged) {
    struct Case {
        const char* name;
        std::function<void(PrepareMacTest&, Machine&)> arrange;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"no installer", [](auto&, Machine& machine) { machine.installerPath.reset(); },
         "Choose a macOS IPSW restore image first."},
        {"image without a configuration for this host",
         [](auto& test, Machine&) { test.backend->imageRequirements.reset(); },
         "This restore image cannot run on this computer. Choose a supported IPSW from Apple."},
        {"image cannot be loaded",
         [](auto& test, Machine&) { test.backend->failures[Operation::loadRestoreImage] = "Not an IPSW."; },
         "Not an IPSW."},
        {"raised machine exceeds the host",
         [](auto& test, Machine&) {
             // The image raises the machine from 2 cores to 12, above the host's 8. The raised
             // values therefore have to be checked before they are given to the caller's machine
             // or saved.
             test.backend->imageRequirements = hv::MacConfigurationRequirements{{"test-hardware-model"}, 12, 4 * GiB};
         },
         "Choose between 2 and 8 CPU cores."},
    };
    for (const auto& example : cases) {
        SCOPED_TRACE(example.name);
        // One backend serves all the cases, so its requirements and faults are set back here,
        // before arrange adds the next fault.
        backend->imageRequirements = hv::MacConfigurationRequirements{{"test-hardware-model"}, 2, 4 * GiB};
        backend->failures.clear();
        auto machine = macMachine();
        machine.installerPath = makeFile("Restore.ipsw").string();
        makeBundle(machine);
        example.arrange(*this, machine);
        // Copied after arrange, because arrange may change the machine itself, as the case without
        // an installer does.
        const Machine before = machine;

        EXPECT_EQ(errorOf([&] { await(NativeEngine::prepareMac(machine, store, backend, roomyHost())); }),
                  example.expected);
        EXPECT_EQ(machine, before);
        // Compares one field and not the whole machine: the first case clears the installer after
        // the manifest was written, so there the two differ without any fault of prepareMac.
        EXPECT_EQ(storedMachine(machine).cpuCount, 2);
        // A HardwareModel left behind would do the most harm, since the next attempt would take
        // the bundle for a prepared one and return at once.
        for (const char* name : {"HardwareModel", "MachineIdentifier", "AuxiliaryStorage"})
            EXPECT_FALSE(fs::exists(file(machine, name))) << name;
    }
}

TEST_F(PrepareMacTest, LeftoversOfAFailedPreparationDoNotBlockTheNextOne) {
    auto machine = macMachine();
    machine.installerPath = makeFile("Restore.ipsw").string();
    makeBundle(machine);
    // The fault strikes in the middle of the preparation, and the next line adds the partial file
    // that an interrupted run could leave.
    backend->failures[Operation::createAuxiliaryStorage] = "Interrupted.";
    std::ofstream(file(machine, "AuxiliaryStorage")) << "half-written";
    EXPECT_EQ(errorOf([&] { await(NativeEngine::prepareMac(machine, store, backend, roomyHost())); }), "Interrupted.");
    // The model marks the bundle as prepared, so it may be written only after the auxiliary
    // storage has succeeded. Written earlier, it would make the retry below return without doing
    // its work.
    EXPECT_FALSE(fs::exists(file(machine, "HardwareModel")));

    backend->failures.clear();
    // The retry must get past the partial AuxiliaryStorage and not fail because a file of that
    // name was there.
    await(NativeEngine::prepareMac(machine, store, backend, roomyHost()));
    EXPECT_EQ(DurableFiles::readFile(file(machine, "HardwareModel")), "test-hardware-model");
}

TEST_F(PrepareMacTest, InstalledMachineKeepsItsAuxiliaryStorage) {
    auto machine = macMachine();
    machine.installerPath = makeFile("Restore.ipsw").string();
    // The same file means something else once the machine is installed: it is no longer a leftover
    // to replace but state the installed system needs. HardwareModel is absent, so the early
    // return for prepared bundles does not apply and this flag has to protect the file.
    machine.installed = true;
    makeBundle(machine);
    std::ofstream(file(machine, "AuxiliaryStorage")) << "the installed system's boot state";

    // Any error will do, as an empty string would mean success; the wording is left open.
    EXPECT_NE(errorOf([&] { await(NativeEngine::prepareMac(machine, store, backend, roomyHost())); }), "");
    EXPECT_EQ(DurableFiles::readFile(file(machine, "AuxiliaryStorage")), "the installed system's boot state");
    // Without this file the bundle still counts as unprepared, so a refusal is not mistaken for a
    // finished preparation later.
    EXPECT_FALSE(fs::exists(file(machine, "HardwareModel")));
}

}  // namespace
}  // namespace kestrel
