// The QEMU backend of the native engine: the command line it builds, the files
// it prepares, its virtual machine against the fake QEMU (answers a real QEMU
// cannot be made to give), and the lifecycle of a real qemu-system-aarch64
// booting EDK2 firmware without an operating system (pinned to TCG).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <QTest>
#include <QTimer>
#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/durable_file.h"
#include "engine/hv/qemu_arguments.h"
#include "engine/hv/qemu_backend.h"
#include "engine/hv/qemu_virtual_machine.h"
#include "engine/native_engine.h"
#include "engine/qmp_commands.h"
#include "tests/engine/native_test_fixture.h"

namespace kestrel {
namespace {

// Each forced stop is reported once, without an error, and nothing else is.
bool onlyForcedStops(const std::vector<std::optional<VMError>>& stops, std::size_t forced) {
    // none_of is true for an empty list, so the size test carries the check. With forced = 2, two
    // empty entries pass, one empty entry fails on size, and an empty entry beside an error fails
    // on has_value().
    return stops.size() == forced &&
           std::none_of(stops.begin(), stops.end(), [](const auto& stop) { return stop.has_value(); });
}

namespace fs = std::filesystem;
using hv::State;
using testing::await;
using testing::errorOf;
using testing::GiB;
using testing::roomyHost;

// The last field is true, which selects KVM in the accelerator cases below when guest and host
// architectures match. The default guest used here is arm64, so on this x86_64 host it still gets
// TCG.
const HostFacts x86Host{2, 8 * GiB, GuestArchitecture::x86_64, true};

// Leaves the architecture at its default, which the expected command line shows to be arm64; tests
// for other guests set it afterwards. Only the disk and the variable store lie under the given
// folder, so a folder with commas in its name reaches both of those paths.
hv::Configuration fullLinuxConfiguration(const fs::path& folder) {
    hv::Configuration config;
    config.name = "Ubuntu";
    config.cpuCount = 2;
    config.memorySize = 4 * GiB;
    // The position in this list becomes the id: the disk is storage0 and the ISO storage1. The
    // flag after the path is read-only, false for the disk (discard=unmap in the expected list)
    // and true for the ISO (readonly=on).
    config.storageDevices = {{hv::StorageKind::virtioBlock, {folder / "Disk.img", false}},
                             {hv::StorageKind::usbMassStorage, {"/media/debian.iso", true}}};
    // The outer braces are the list and the inner ones a default device, so this asks for one
    // network device. The same holds for the entropy device below.
    config.networkDevices = {{}};
    config.entropyDevices = {{}};
    // One output stream and no input stream is why the codec expected below is hda-output.
    config.audioDevices = {{.outputStreams = 1, .inputStreams = 0}};
    config.platform = hv::GenericPlatform{};
    config.bootLoader = hv::EFIBootLoader{{folder / "EFI.nvram"}};
    config.graphicsDevices = {{hv::GraphicsKind::virtio, {{1920, 1200, 0}}}};
    config.keyboards = {hv::Keyboard::usb};
    config.pointingDevices = {hv::PointingDevice::usbScreenCoordinate};
    config.memoryBalloonDevices = {hv::MemoryBalloon::virtioTraditional};
    config.directorySharingDevices = {{"KestrelShare", "/home/me/Shared", true}};
    return config;
}

TEST(NativeQEMUArguments, LinuxGuestWithEveryDevice) {
    QEMUTools tools;
    tools.firmwareDirectory = "/firmware";
    // The last two values are the audio driver, which ends up in "none,id=audio0", and the restore
    // flag. With the flag false the list must end at -vnc, without the -S and -incoming options of
    // a restore.
    const auto arguments =
        hv::qemuArguments(fullLinuxConfiguration("/bundle"), {tools, x86Host, "/tmp/krl-RUNTIME", "none", false});
    // Flash unit 0 is the shared firmware code, opened read-only from the firmware folder; unit 1
    // is the machine's own writable variable store from its bundle. Swapping the units would leave
    // the guest without firmware code where it starts. Two QMP sockets are needed because a QMP
    // monitor serves one client at a time, and wait=off lets QEMU start before a client connects.
    const std::vector<std::string> expected{
        "-name",       "guest=Ubuntu",
        "-nodefaults", "-no-user-config",
        "-machine",    "virt,gic-version=max",
        "-accel",      "tcg,thread=multi",
        "-cpu",        "max,pauth-impdef=on",
        "-smp",        "2",
        "-m",          "4096M",
        "-drive",      "if=pflash,format=raw,unit=0,readonly=on,file=/firmware/edk2-aarch64-code.fd",
        "-drive",      "if=pflash,format=raw,unit=1,file=/bundle/EFI.nvram",
        "-device",     "qemu-xhci,id=xhci",
        "-drive",      "if=none,id=storage0,format=raw,discard=unmap,file=/bundle/Disk.img",
        "-device",     "virtio-blk-pci,drive=storage0",
        "-drive",      "if=none,id=storage1,format=raw,readonly=on,file=/media/debian.iso",
        "-device",     "usb-storage,bus=xhci.0,removable=on,drive=storage1",
        "-netdev",     "user,id=net0",
        "-device",     "virtio-net-pci,netdev=net0",
        "-device",     "virtio-rng-pci",
        "-audiodev",   "none,id=audio0",
        "-device",     "intel-hda,id=sound0",
        "-device",     "hda-output,bus=sound0.0,audiodev=audio0",
        "-device",     "virtio-gpu-pci,xres=1920,yres=1200",
        "-device",     "usb-kbd,bus=xhci.0",
        "-device",     "usb-tablet,bus=xhci.0",
        "-device",     "virtio-balloon-pci",
        "-fsdev",      "local,id=share0,security_model=none,readonly=on,path=/home/me/Shared",
        "-device",     "virtio-9p-pci,fsdev=share0,mount_tag=KestrelShare",
        "-qmp",        "unix:/tmp/krl-RUNTIME/qmp.sock,server=on,wait=off",
        "-qmp",        "unix:/tmp/krl-RUNTIME/events.sock,server=on,wait=off",
        "-vnc",        "unix:/tmp/krl-RUNTIME/vnc.sock,share=force-shared"};
    // Comparing the whole list fixes the order as well, so a device that is added, dropped or
    // moved fails here. The order matters to QEMU's ids too: xhci is declared before the USB
    // devices that name xhci.0.
    EXPECT_EQ(arguments, expected);
}

TEST(NativeQEMUArguments, AcceleratorFollowsTheHost) {
    using A = GuestArchitecture;
    struct Case {
        HostFacts host;
        A guest;
        std::vector<std::string> expected;
    };
    // KVM with the host's CPU needs both a matching architecture and the flag set to true; the
    // other four rows fall back to TCG. The pauth-impdef property belongs to QEMU's ARM CPUs, so
    // it appears for arm64 guests and has to stay away from x86_64 ones.
    const std::vector<Case> cases{
        {{8, 8 * GiB, A::arm64, true}, A::arm64, {"-accel", "kvm", "-cpu", "host"}},
        {{8, 8 * GiB, A::arm64, false}, A::arm64, {"-accel", "tcg,thread=multi", "-cpu", "max,pauth-impdef=on"}},
        {{8, 8 * GiB, A::x86_64, true}, A::arm64, {"-accel", "tcg,thread=multi", "-cpu", "max,pauth-impdef=on"}},
        {{8, 8 * GiB, A::x86_64, true}, A::x86_64, {"-accel", "kvm", "-cpu", "host"}},
        {{8, 8 * GiB, A::x86_64, false}, A::x86_64, {"-accel", "tcg,thread=multi", "-cpu", "max"}},
        {{8, 8 * GiB, A::arm64, true}, A::x86_64, {"-accel", "tcg,thread=multi", "-cpu", "max"}},
    };
    for (const auto& example : cases) {
        auto configuration = fullLinuxConfiguration("/bundle");
        configuration.architecture = example.guest;
        const auto arguments = hv::qemuArguments(configuration, {QEMUTools{}, example.host, "/tmp/r", "none", false});
        const auto accel = std::find(arguments.begin(), arguments.end(), "-accel");
        // Must be an ASSERT: the next line builds a range from this iterator, which would run past
        // the end if -accel were missing.
        ASSERT_NE(accel, arguments.end());
        // Takes four entries from -accel on, so it also requires -cpu and its value to follow
        // directly. Putting another option between the two pairs breaks this test even if the
        // choice is right.
        EXPECT_EQ(std::vector<std::string>(accel, accel + 4), example.expected);
    }
}

TEST(NativeQEMUArguments, UserTextCannotAddOptions) {
    // In a QEMU option string a comma ends a value and a doubled comma stands for a literal one.
    // Unescaped, this folder would give file=/data followed by a separate readonly=off/x/Disk.img
    // option; escaped, it stays one path, file=/data,,readonly=off/x/Disk.img.
    auto config = fullLinuxConfiguration("/data,readonly=off/x");
    config.name = "Lab, bench=2";
    config.directorySharingDevices[0].directory = "/home/me/a,b";
    // The final true asks for a restore, which is what adds the three closing arguments checked at
    // the end of this test.
    const auto arguments = hv::qemuArguments(config, {QEMUTools{}, x86Host, "/tmp/r", "none", true});
    // Matches complete arguments, not parts of them, so text that follows a correctly escaped path
    // would also make the check fail.
    const auto has = [&](const std::string& argument) {
        return std::find(arguments.begin(), arguments.end(), argument) != arguments.end();
    };
    EXPECT_TRUE(has("guest=Lab,, bench=2"));
    EXPECT_TRUE(has("if=pflash,format=raw,unit=1,file=/data,,readonly=off/x/EFI.nvram"));
    EXPECT_TRUE(has("if=none,id=storage0,format=raw,discard=unmap,file=/data,,readonly=off/x/Disk.img"));
    EXPECT_TRUE(has("local,id=share0,security_model=none,readonly=on,path=/home/me/a,,b"));
    // A restore waits paused for the saved state.
    EXPECT_EQ(std::vector<std::string>(arguments.end() - 3, arguments.end()),
              (std::vector<std::string>{"-S", "-incoming", "defer"}));
}

class NativeQEMUBackendTest : public testing::NativeFixture {
public:
    QEMUTools tools;
    // The backend gets a callback instead of a copy of the paths. Tests change tools after this
    // point and expect the next call to use the new values. tools is declared first so that it
    // exists before the callback can be used.
    std::shared_ptr<hv::QEMUBackend> qemu = std::make_shared<hv::QEMUBackend>([this] { return tools; }, roomyHost());
};

// A missing QEMU program is named with its path and Debian package, for the
// guest's own architecture, not reported as a host that cannot virtualise.
TEST_F(NativeQEMUBackendTest, MissingQEMUProgramIsNamedWithItsPackage) {
    EXPECT_TRUE(qemu->isSupported());
    // The two paths cover both halves of the message, "missing or not executable": the first is
    // never created, while the second is an existing file made without a request for execute
    // permission.
    const std::string missing = (directory.path() / "missing-qemu").string();
    const std::string plain = makeFile("not-executable").string();
    tools.armBinary = missing;
    tools.intelBinary = plain;
    for (const auto architecture : {GuestArchitecture::arm64, GuestArchitecture::x86_64}) {
        // A new machine with its own bundle for each architecture, so that what stops the
        // configuration is the QEMU program and not a missing bundle.
        auto machine = linuxMachine();
        machine.architecture = architecture;
        makeBundle(machine);
        const std::string error = errorOf([&] { NativeEngine::configuration(machine, store, qemu); });
        EXPECT_EQ(error, architecture == GuestArchitecture::arm64
                             ? "QEMU's qemu-system-aarch64 is missing or not executable at " + missing +
                                   ". Install the Debian package qemu-system-arm, or choose its executable in Settings."
                             : "QEMU's qemu-system-x86_64 is missing or not executable at " + plain +
                                   ". Install the Debian package qemu-system-x86, or choose its executable in "
                                   "Settings.");
        // Calls configuration() a second time, because errorOf gives the text and kindOf the kind.
        // The first failure must therefore leave nothing behind that changes the second.
        EXPECT_EQ(testing::kindOf([&] { NativeEngine::configuration(machine, store, qemu); }),
                  VMError::Kind::unsupported);
    }
}

TEST_F(NativeQEMUBackendTest, VariableStoreIsAPrivateCopyOfTheTemplateThatIsNeverReplaced) {
    // This path hides the fixture's member of the same name, the machine store, for the rest of
    // the test.
    const fs::path store = directory.path() / "EFI.nvram";
    qemu->createEFIVariableStore(store, GuestArchitecture::arm64);
    EXPECT_EQ(fs::file_size(store), fs::file_size(tools.variables(GuestArchitecture::arm64)));
    // The PC firmware's store is its own template's copy, of another size.
    const fs::path intel = directory.path() / "Intel.nvram";
    qemu->createEFIVariableStore(intel, GuestArchitecture::x86_64);
    EXPECT_EQ(fs::file_size(intel), fs::file_size(tools.variables(GuestArchitecture::x86_64)));
    // Removed so that it does not count in the directory listing at the end of the test.
    fs::remove(intel);
    struct stat info {};
    // An ASSERT because a failed stat would leave info zeroed and the mode below meaningless. The
    // mask 0777 drops the file type bits, leaving the permissions: 0600 is read and write for the
    // owner alone.
    ASSERT_EQ(::stat(store.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // Different content makes an overwrite visible: a second creation has to throw and leave this
    // text in place, since a real store holds the guest's boot settings.
    DurableFiles::atomicWrite(store, "variables of the guest");
    EXPECT_NE(errorOf([&] { qemu->createEFIVariableStore(store, GuestArchitecture::arm64); }), "");
    EXPECT_EQ(DurableFiles::readFile(store), "variables of the guest");

    // Takes effect in the existing backend through the callback, without building a new one.
    tools.firmwareDirectory = (directory.path() / "nowhere").string();
    const fs::path other = directory.path() / "Other.nvram";
    EXPECT_EQ(errorOf([&] { qemu->createEFIVariableStore(other, GuestArchitecture::arm64); }),
              "QEMU firmware is missing: edk2-arm-vars.fd. Choose QEMU's firmware folder in Settings.");
    // Counts the directory's direct entries after the failed creation. EFI.nvram is one of the
    // two; an empty Other.nvram or a leftover temporary file would make it three.
    EXPECT_EQ(std::distance(fs::directory_iterator(directory.path()), fs::directory_iterator()), 2);
}

TEST_F(NativeQEMUBackendTest, MacGuestsHaveNothingToRunOnHere) {
    // A file that exists yields an image without a supported configuration and no exception, while
    // a missing file throws the system's error text. Callers have to look at the field, not rely
    // on an exception, to learn that the image cannot be used.
    const auto image = await(qemu->loadRestoreImage(makeFile("Restore.ipsw")));
    EXPECT_FALSE(image.mostFeaturefulSupportedConfiguration);
    EXPECT_NE(errorOf([&] {
                  await(qemu->loadRestoreImage(directory.path() / "missing.ipsw"));
              }).find("No such file or directory"),
              std::string::npos);
    const std::string latest = errorOf([&] { await(qemu->latestSupportedRestoreImage()); });
    EXPECT_EQ(latest,
              "No macOS restore image can run on this host: macOS guests need an Apple silicon Mac. Linux and "
              "Windows guests run here.");
    EXPECT_FALSE(qemu->isSupported(hv::MacHardwareModel{"model"}));

    // With the real backend, prepareMac stops at the image.
    auto machine = macMachine();
    // The file has to exist, or preparation could fail on the missing path, with the error seen
    // above, before it reaches the check for a supported configuration.
    machine.installerPath = makeFile("Restore.ipsw").string();
    makeBundle(machine);
    EXPECT_EQ(errorOf([&] { await(NativeEngine::prepareMac(machine, store, qemu, roomyHost())); }),
              "This restore image cannot run on this computer. Choose a supported IPSW from Apple.");
}

// The backend's virtual machine on the fake QEMU of tests/fakes.
class NativeFakeQEMUTest : public ::testing::Test {
public:
    // Replaces just the ARM program. That is enough because the configuration used by machine()
    // keeps its default architecture, arm64.
    void SetUp() override { tools.armBinary = KESTREL_FAKE_QEMU; }
    // The variable belongs to the test process, so without this a script would still apply to
    // tests that run later and set none.
    void TearDown() override { qunsetenv("KESTREL_FAKE_QEMU_SCRIPT"); }

    // Hands the fake its answers through a file named in the environment, which the child process
    // inherits when it is launched. It therefore has to be called before the machine is started; a
    // later call would not reach a process that is already running.
    void script(const nlohmann::json& script) {
        const fs::path file = directory.path() / "qemu-script.json";
        DurableFiles::atomicWrite(file, script.dump());
        qputenv("KESTREL_FAKE_QEMU_SCRIPT", QByteArray::fromStdString(file.string()));
    }
    std::unique_ptr<hv::QEMUVirtualMachine> machine() {
        auto vm = std::make_unique<hv::QEMUVirtualMachine>(fullLinuxConfiguration(directory.path()), tools, roomyHost(),
                                                           "none");
        // No receiver object is given, so the lambda runs directly in the thread that emits. The
        // connection ends with the machine, which the tests hold in a local variable that is
        // destroyed before this fixture and its stops list.
        QObject::connect(vm.get(), &hv::VirtualMachine::stopped,
                         [this](std::optional<VMError> error) { stops.push_back(std::move(error)); });
        return vm;
    }

    testing::TemporaryDirectory directory;
    QEMUTools tools;
    std::vector<std::optional<VMError>> stops;
};

// QEMU busy or hung must not freeze the application: the request waits on the
// QMP client's background thread while the main thread's event loop turns.
TEST_F(NativeFakeQEMUTest, ShutdownRequestToAQEMUThatNeverAnswersLeavesTheMainThreadFree) {
    // Names the command that the fake leaves without a reply; the start above it in the protocol
    // still has to work, as the test awaits it next.
    script({{"silent", {"system_powerdown"}}});
    auto vm = machine();
    await(vm->start());

    bool waiting = false;
    int ticksWhileWaiting = 0;
    QTimer ticker;
    // Counts a tick only while the request is pending. The timer needs the main thread's event
    // loop, so a request that blocked this thread would leave the count near zero. Four seconds at
    // 50 ms give up to 80 ticks, and the limit of 5 leaves room for a slow host.
    QObject::connect(&ticker, &QTimer::timeout, [&] { ticksWhileWaiting += waiting ? 1 : 0; });
    ticker.start(std::chrono::milliseconds(50));
    waiting = true;
    const std::string error = errorOf([&] { await(vm->requestStop()); });
    waiting = false;
    // The client gives up after four seconds of silence: dozens of ticks when
    // the loop turns, at most one late tick when it is blocked.
    EXPECT_GT(ticksWhileWaiting, 5);
    EXPECT_EQ(error, "The VM control channel closed or timed out.");
    // An unanswered request is an error for the caller, not the end of the run: the state stays
    // running, and the forced stop that follows must still work on a QEMU that ignored the
    // power-down.
    EXPECT_EQ(vm->state(), State::running);
    await(vm->stop());
    EXPECT_EQ(vm->state(), State::stopped);
    EXPECT_TRUE(onlyForcedStops(stops, 1)) << "a forced stop is reported without an error";
}

// QEMU keeps a guest it stopped for good (the accelerator could not run the
// firmware, the guest panicked) in a live process; the run must end with what
// happened instead of showing a dead guest as running.
TEST_F(NativeFakeQEMUTest, GuestThatQEMUStoppedForGoodEndsTheRun) {
    const std::string internalError =
        "QEMU stopped the VM after an internal error of its accelerator. Turn off hardware acceleration in Settings, "
        "then start it again.";
    const std::string panicked =
        "The VM crashed and QEMU stopped it. Start it again; if it keeps crashing, check the guest's own system log.";
    // The running field is false even for the status named "running". The cases that start
    // successfully thus depend on the name of the status, not on that field.
    const auto status = [](const char* name) {
        return nlohmann::json{{"return", {{"status", name}, {"running", false}}}};
    };
    struct Case {
        const char* name;
        nlohmann::json statuses;
        bool startFails;
        std::string message;
    };
    // The fake gives these replies in order. A bad status in first place makes start() itself
    // fail; with "running" first, start() succeeds and a later query meets the bad status, so the
    // same message has to arrive through the stopped signal instead.
    const std::vector<Case> cases{
        {"internal error at once", {status("internal-error")}, true, internalError},
        {"panic at once", {status("guest-panicked")}, true, panicked},
        {"internal error while running",
         {status("running"), status("running"), status("internal-error")},
         false,
         internalError},
        {"panic while running", {status("running"), status("guest-panicked")}, false, panicked},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        // The cases share one fixture, so a stop left over from the case before would satisfy the
        // wait below at once.
        stops.clear();
        script({{"replies", {{"query-status", test.statuses}}}});
        auto vm = machine();
        if (test.startFails) {
            EXPECT_EQ(errorOf([&] { await(vm->start()); }), test.message);
            EXPECT_EQ(vm->state(), State::stopped);
            // Gives a late stopped signal time to arrive through the event loop. The caller
            // already has the error from start(), and a second report would show the same failure
            // twice.
            QTest::qWait(50);
            EXPECT_TRUE(stops.empty()) << "a failed start reports its end again";
        } else {
            await(vm->start());
            ASSERT_TRUE(QTest::qWaitFor([&] { return !stops.empty(); }, 10000));
            // The ASSERTs guard the access to stops[0] and to the error inside it; a stop reported
            // without an error would otherwise be dereferenced while empty.
            ASSERT_EQ(stops.size(), 1u);
            ASSERT_TRUE(stops[0]);
            EXPECT_EQ(stops[0]->message(), test.message);
            // The state tells the two ends apart: a guest that was running ends in error, while a
            // start that failed returns to stopped. The process id is 0 after both, so no QEMU is
            // left behind.
            EXPECT_EQ(vm->state(), State::error);
        }
        EXPECT_EQ(vm->processID(), 0);
    }
}

// Real QEMU from here on.
class NativeQEMUSessionTest : public NativeQEMUBackendTest {
public:
    Machine machine = linuxMachine();
    std::vector<std::optional<VMError>> stops;

    std::unique_ptr<NativeSession> makeSession() {
        // Creates the bundle for the first session only. A later session of the same test finds
        // the same disk and variable store, which a restore needs, and files that a test changed
        // beforehand are kept.
        if (!fs::exists(store.bundle(machine.id))) makeBundle(machine);
        auto session = std::make_unique<NativeSession>(NativeEngine::configuration(machine, store, qemu));
        // Sessions of one test append to the same list, so a test that forces two sessions to stop
        // expects two entries.
        QObject::connect(session.get(), &Session::stopped,
                         [this](std::optional<VMError> error) { stops.push_back(std::move(error)); });
        return session;
    }
    // The cast is unchecked. It holds because the sessions in this class are configured with the
    // QEMU backend; a session from another backend must not be passed here.
    static hv::QEMUVirtualMachine& qemuOf(NativeSession& session) {
        return static_cast<hv::QEMUVirtualMachine&>(session.vm());
    }
    // A process that has ended but was not waited for keeps its /proc entry, so false means that
    // QEMU was reaped as well. The test for pid > 0 covers the 0 that stands for no process.
    static bool processExists(qint64 pid) { return pid > 0 && fs::exists("/proc/" + std::to_string(pid)); }
    // Asks QEMU itself over its control socket, so tests can compare the real run state with the
    // state the session believes in.
    static QMP::RunStatus status(NativeSession& session) {
        return QMP::decodeStatus(QMP::exchange(qemuOf(session).controlSocket().string(), "query-status"));
    }
};

TEST_F(NativeQEMUSessionTest, GuestThatPowersOffStopsWithoutError) {
    // Commas in the machine's name and folder reach QEMU escaped.
    MachineStore commaStore(directory.path() / "Lab, bench=2");
    machine.name = "Lab, bench 2";
    // The bundle is built by hand because makeBundle and makeSession work on the fixture's own
    // store, whose path has no comma from this test.
    std::filesystem::create_directories(commaStore.bundle(machine.id));
    commaStore.save(machine);
    std::ofstream(commaStore.file(machine.id, "Disk.img")).close();
    // Sets the length without writing data, so the 8 GiB disk takes almost no space on file
    // systems with sparse files.
    fs::resize_file(commaStore.file(machine.id, "Disk.img"), 8 * GiB);
    auto session = std::make_unique<NativeSession>(NativeEngine::configuration(machine, commaStore, qemu));
    QObject::connect(session.get(), &Session::stopped,
                     [this](std::optional<VMError> error) { stops.push_back(std::move(error)); });

    await(session->start());
    EXPECT_EQ(session->vm().state(), State::running);
    EXPECT_EQ(status(*session), QMP::RunStatus::running);
    const fs::path runtime = qemuOf(*session).controlSocket().parent_path();
    struct stat info {};
    ASSERT_EQ(::stat(runtime.c_str(), &info), 0);
    // Mode 0700 on the folder keeps other users from reaching the control, event and display
    // sockets inside it.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(session->vm().displaySocket(), runtime / "vnc.sock");
    EXPECT_TRUE(fs::is_socket(session->vm().displaySocket()));

    // QEMU ending with status 0 is what a guest powering off looks like.
    const qint64 pid = qemuOf(*session).processID();
    // Sent past the session, which did not ask for this stop. It has to notice the end by itself
    // and report it without an error. The pid is read beforehand, while the process is still
    // there.
    QMP::exchange(qemuOf(*session).controlSocket().string(), "quit");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !stops.empty(); }, 10000));
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_FALSE(stops[0]);
    EXPECT_EQ(session->vm().state(), State::stopped);
    EXPECT_FALSE(processExists(pid));

    // The runtime folder is tied to the session object, not to the run, so its removal is checked
    // after the reset and not after the stop.
    session.reset();
    EXPECT_FALSE(fs::exists(runtime));
}

TEST_F(NativeQEMUSessionTest, QEMUThatDiesIsAStopWithAnError) {
    auto session = makeSession();
    // SIGKILL, sent next, cannot be handled, so QEMU has no chance to announce a shutdown or to
    // choose an exit status.
    await(session->start());
    ::kill(static_cast<pid_t>(qemuOf(*session).processID()), SIGKILL);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !stops.empty(); }, 10000));
    ASSERT_TRUE(stops[0]);
    // rfind with position 0 can match at the very start alone, which makes it a prefix test. The
    // rest of the message is left open and printed on failure.
    EXPECT_EQ(stops[0]->message().rfind("The virtual machine stopped unexpectedly: QEMU ended abnormally", 0), 0u)
        << stops[0]->message();
    EXPECT_EQ(session->vm().state(), State::error);
}

TEST_F(NativeQEMUSessionTest, StartThatQEMURefusesReportsQEMUsReasonAndLeavesNothingRunning) {
    // Comes before makeSession(), which then finds the bundle and leaves the damaged store in
    // place. QEMU wants the flash file at its full size, 67108864 bytes or 64 MiB, and gets 28.
    makeBundle(machine);
    DurableFiles::atomicWrite(file(machine, "EFI.nvram"), "too small for a flash device");
    auto session = makeSession();
    const std::string error = errorOf([&] { await(session->start()); });
    EXPECT_EQ(error.rfind("QEMU could not start the virtual machine: ", 0), 0u) << error;
    EXPECT_NE(error.find("requires 67108864 bytes"), std::string::npos) << error;
    EXPECT_EQ(session->vm().state(), State::stopped);
    EXPECT_EQ(qemuOf(*session).processID(), 0);
    // A refused start is reported through the exception alone; the wait would catch a stopped
    // signal that came late.
    QTest::qWait(50);
    EXPECT_TRUE(stops.empty());
}

TEST_F(NativeQEMUSessionTest, FailedSaveKeepsTheGuestRunningAndABadStateFileIsRefused) {
    auto session = makeSession();
    await(session->start());
    const std::string error =
        errorOf([&] { await(session->saveSession(directory.path() / "gone" / "Session.state")); });
    EXPECT_NE(error, "");
    EXPECT_EQ(session->vm().state(), State::running);
    // Checked in QEMU as well as in the session: a save pauses the guest, and a failed one that
    // forgot to resume it would show up here.
    EXPECT_EQ(status(*session), QMP::RunStatus::running);
    await(session->forceStop());
    EXPECT_EQ(session->vm().state(), State::stopped);

    const fs::path garbage = makeFile("Session.state", "not a migration stream");
    // Uses the same bundle as the first session, whose QEMU has to be gone by now because both
    // would open the same disk for writing.
    auto restored = makeSession();
    const std::string restoreError = errorOf([&] { await(restored->restoreSession(garbage)); });
    EXPECT_EQ(restoreError.rfind("QEMU could not restore the saved machine state", 0), 0u) << restoreError;
    EXPECT_EQ(restored->vm().state(), State::stopped);
    EXPECT_EQ(qemuOf(*restored).processID(), 0);
    EXPECT_TRUE(onlyForcedStops(stops, 1)) << "a forced stop is reported without an error";
}

TEST_F(NativeQEMUSessionTest, SavedMemoryComesBackInANewSession) {
    auto session = makeSession();
    std::vector<double> progress;
    QObject::connect(session.get(), &Session::progress, [&](double fraction) { progress.push_back(fraction); });
    await(session->start());
    QTest::qWait(500);  // let the firmware get going
    // A comma in the folder must not end the file name.
    fs::create_directories(directory.path() / "Saved, here");
    const fs::path saved = directory.path() / "Saved, here" / "Session.state";
    await(session->saveSession(saved));
    EXPECT_EQ(session->vm().state(), State::paused);
    // 1u << 20 is 1 MiB. A file holding little more than a header would stay below it, so this
    // shows that guest memory was written.
    EXPECT_GT(fs::file_size(saved), 1u << 20);
    // Progress is delivered through the event loop and its last value may come after saveSession()
    // has returned. Testing for an empty list first keeps back() valid. Sorted order then means
    // that the bar does not move backwards; equal neighbours are allowed.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !progress.empty() && progress.back() == 1.0; }, 5000));
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    // Saving leaves the guest paused in a live process, so it must be stopped before a second QEMU
    // opens the same disk.
    await(session->forceStop());

    auto restored = makeSession();
    await(restored->restoreSession(saved));
    EXPECT_EQ(restored->vm().state(), State::running);
    EXPECT_EQ(status(*restored), QMP::RunStatus::running);
    await(restored->forceStop());
    EXPECT_TRUE(onlyForcedStops(stops, 2)) << "a forced stop is reported without an error";
}

// Whether the guest has drawn on its display: the frame QEMU's display
// server (the console's VNC socket) serves, dumped over QMP, shows anything
// but black, and is not the 640x480 placeholder with QEMU's own words that
// stands in until the guest sets up its display.
bool guestDrewOnTheDisplay(NativeSession& session, const fs::path& dump) {
    // Without this, a screendump that wrote nothing would leave the previous picture to be judged
    // as the new one.
    fs::remove(dump);
    QMP::exchange(NativeQEMUSessionTest::qemuOf(session).controlSocket().string(), "screendump",
                  {{"filename", dump.string()}});
    const std::string image = DurableFiles::readFile(dump);
    // P6 header: "P6\n<width> <height>\n255\n", then RGB bytes.
    std::size_t header = 0;
    // Stops just behind the third newline. For "P6\n1280 800\n255\n" the lines take 3, 9 and 4
    // bytes, so header becomes 16, the first colour byte. An image cut off earlier leaves header
    // at its size, and the search below then covers nothing and yields false.
    for (int newlines = 0; header < image.size() && newlines < 3; ++header)
        if (image[header] == '\n') ++newlines;
    // Judges by size alone, so a picture that a guest draws in 640x480 counts as not drawn. The
    // newline at the end of the prefix keeps larger heights such as 4800 from matching.
    if (image.starts_with("P6\n640 480\n")) return false;
    return std::any_of(image.begin() + static_cast<std::ptrdiff_t>(header), image.end(),
                       [](char byte) { return byte != 0; });
}

// An Intel 64-bit Linux machine in qemu-system-x86_64 on the q35 board, its
// PC firmware drawing on the console display, with the machine's own MAC
// address; pause, save, restore into a new session and stop.
TEST_F(NativeQEMUSessionTest, IntelMachineBootsItsFirmwareToTheDisplayAndComesBackFromSavedMemory) {
    // Set before makeSession(), which derives both the bundle and the configuration from the
    // machine.
    machine.architecture = GuestArchitecture::x86_64;
    auto session = makeSession();
    await(session->start());
    EXPECT_EQ(session->vm().state(), State::running);
    const qint64 pid = qemuOf(*session).processID();
    // The exe link names the program the kernel is really running, so this proves the choice of
    // binary and not just the configured path.
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/exe").filename(), "qemu-system-x86_64");

    // The reply has an entry for each network card that reports a filter; exactly one is expected,
    // and its main-mac is the address the guest sees.
    const auto filters =
        nlohmann::json::parse(QMP::exchange(qemuOf(*session).controlSocket().string(), "query-rx-filter"));
    ASSERT_EQ(filters.size(), 1u);
    EXPECT_EQ(filters[0]["main-mac"], machine.macAddress());

    const fs::path dump = directory.path() / "screen.ppm";
    // Each poll takes a new screendump. Emulated firmware needs a while before it draws, hence the
    // limit of 20 seconds.
    EXPECT_TRUE(QTest::qWaitFor([&] { return guestDrewOnTheDisplay(*session, dump); }, 20000))
        << "the firmware never drew on the display";

    await(session->pause());
    EXPECT_EQ(status(*session), QMP::RunStatus::paused);
    await(session->resume());
    EXPECT_EQ(status(*session), QMP::RunStatus::running);
    const fs::path saved = file(machine, "Session.state");
    await(session->saveSession(saved));
    await(session->forceStop());
    EXPECT_FALSE(processExists(pid));

    auto restored = makeSession();
    await(restored->restoreSession(saved));
    EXPECT_EQ(status(*restored), QMP::RunStatus::running);
    // Taken once, without polling: the picture has to come back with the saved memory instead of
    // being drawn again by a firmware that starts over.
    EXPECT_TRUE(guestDrewOnTheDisplay(*restored, dump)) << "the restored display is black";
    await(restored->forceStop());
    EXPECT_EQ(restored->vm().state(), State::stopped);
    EXPECT_TRUE(onlyForcedStops(stops, 2)) << "a forced stop is reported without an error";
}

TEST_F(NativeQEMUSessionTest, DroppingARunningSessionEndsQEMU) {
    auto session = makeSession();
    await(session->start());
    const qint64 pid = qemuOf(*session).processID();
    const fs::path runtime = qemuOf(*session).controlSocket().parent_path();
    // Without this ASSERT the check after the reset would also pass if QEMU had not been running
    // at all.
    ASSERT_TRUE(processExists(pid));
    // No stop is requested and no event loop turns before the checks, so the destructor itself has
    // to end QEMU, wait for it and remove the runtime folder.
    session.reset();
    EXPECT_FALSE(processExists(pid));
    EXPECT_FALSE(fs::exists(runtime));
}

}  // namespace
}  // namespace kestrel
