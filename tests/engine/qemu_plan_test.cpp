// Golden command lines: each case reads a machine manifest from
// tests/engine/golden/machines/, gives it the case's host and settings, builds
// its hardware the way a start does (a Windows machine's profile, or a native
// machine's configuration on the QEMU backend) and compares the whole QEMU and
// swtpm command lines with tests/engine/golden/<case>.args. Set
// KESTREL_UPDATE_GOLDEN=1 to rewrite the files, then review the difference by
// hand.
#include "core/qemu_plan.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/bundle_files.h"
#include "core/machine_store.h"
#include "core/manifest_codec.h"
#include "engine/hv/qemu_backend.h"
#include "engine/hv/qemu_hardware.h"
#include "engine/native_engine.h"

// Each case names only the settings it changes; the others keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace kestrel {
namespace {

namespace fs = std::filesystem;

// Inputs and expectations share this folder: manifests lie in machines/, command lines beside it.
// An update run therefore writes into the source tree.
const fs::path goldenFolder = fs::path(KESTREL_SOURCE_DIR) / "tests/engine/golden";
constexpr std::uint64_t GiB = 1ULL << 30;

// The one flag fills the last two fields of HostFacts, here and in armHost, so no case has a host
// on which they differ.
HostFacts x86Host(bool kvm) { return HostFacts{8, 32 * GiB, GuestArchitecture::x86_64, kvm, kvm}; }
HostFacts armHost(bool kvm) { return HostFacts{8, 32 * GiB, GuestArchitecture::arm64, kvm, kvm}; }

// The settings and the start's circumstances, apart from the machine.
struct Fixture {
    // planOf moves this below a temporary folder and the test cuts that folder out again, so the
    // golden files show the path as it stands here.
    std::string root = "/home/me/.local/share/Kestrel VM/Virtual Machines";  // the storage root
    // Handed to the builders as it is, not moved below the temporary folder.
    fs::path runtime = "/tmp/krl-ABCDEF12-345";
    std::string firmware = "/usr/local/share/kestrel-vm/firmware";
    // Taken from the QEMUTools defaults, so a change of that default shows up in the golden files.
    std::string armBinary = QEMUTools{}.armBinary;
    // toolsOf copies this even when it is empty, so a bridged case runs without a wrapper unless
    // it names one.
    std::string networkClient;
    bool acceleration = true;
    bool resume = false;  // a saved session is restored
    // Only the Windows branch of planOf passes this on; on a native case it has no effect.
    QEMUDisplay display = QEMUDisplay::window;
    SoundServer sound = SoundServer::none;
    // The clipboard agent's port; the engine keeps it out while QEMU cannot
    // save it, so only this switch puts it on a line.
    bool clipboardAgent = false;
    // The bundle holds an express installation's files: the answer disc of
    // Windows Setup, the command line of a Linux installer's kernel.
    bool express = false;
};

// One row of the table. The name picks the output file and must be unique, or two rows would
// compare with, and on an update overwrite, the same file. Several rows may share a machine.
struct Case {
    const char* name;     // golden/<name>.args
    const char* machine;  // golden/machines/<machine>.json
    HostFacts host;
    Fixture fixture = {};
};

// The space and the comma are the point: a comma separates the fields of a QEMU option, so a path
// like this shows whether the plan keeps it in one piece.
constexpr const char* odd = "/opt/bridge client,1/bin/socket_vmnet_client";
constexpr const char* vmnet = "/opt/socket_vmnet/bin/socket_vmnet_client";

// Rows that share a manifest differ only in host and settings: windows-x86_64-tcg and
// windows-x86_64-kvm differ in nothing but the flag given to x86Host. The manifest's guest system,
// not the row's name, decides which builder runs. A new row needs its .args file, which an update
// run writes.
const std::vector<Case> cases = {
    {"windows-arm64-tcg", "windows-arm64", x86Host(true)},
    {"windows-arm64-kvm", "windows-arm64", armHost(true)},
    {"windows-x86_64-tcg", "windows-x86_64", x86Host(false)},
    {"windows-x86_64-kvm", "windows-x86_64", x86Host(true)},
    {"windows-x86_64-acceleration-off", "windows-x86_64", x86Host(true), {.acceleration = false}},
    {"windows-x86-legacy", "windows-x86", x86Host(true)},
    {"windows-offline", "windows-x86_64-offline", x86Host(false)},
    {"windows-vde", "windows-arm64-bridge", armHost(true)},
    {"windows-wrapper", "windows-arm64-bridge", armHost(true), {.networkClient = vmnet}},
    {"windows-vde-commas-spaces", "windows-x86-odd-bridge", x86Host(false)},
    {"windows-wrapper-commas-spaces",
     "windows-arm64-odd-bridge",
     armHost(false),
     {.armBinary = "/opt/qemu,new/bin/qemu-system-aarch64", .networkClient = odd}},
    {"windows-forwards", "windows-x86_64-forwards", x86Host(false)},
    {"windows-media-and-usb", "windows-x86_64-media-and-usb", x86Host(false)},
    {"windows-installer-empty", "windows-x86-installer-empty", x86Host(false)},
    {"windows-resume", "windows-x86_64", x86Host(false), {.resume = true}},
    {"windows-headless", "windows-arm64", x86Host(false), {.resume = true, .display = QEMUDisplay::none}},
    {"windows-name-equals", "windows-x86_64-name-equals", x86Host(false)},
    {"windows-name-comma", "windows-x86_64-name-comma", x86Host(false)},
    {"windows-commas",
     "windows-x86_64-commas",
     x86Host(false),
     {.root = "/data/a,b", .runtime = "/tmp/krl-A,B", .firmware = "/opt/fw,1", .resume = true}},
    {"windows-express", "windows-x86_64-media-and-usb", x86Host(false), {.express = true}},
    {"windows-sound-pulseaudio", "windows-x86_64", x86Host(true), {.sound = SoundServer::pulseAudio}},
    {"windows-legacy-sound-pipewire", "windows-x86", x86Host(true), {.sound = SoundServer::pipeWire}},

    {"linux-shared-tcg", "linux-arm64", x86Host(false)},
    {"linux-kvm", "linux-arm64", armHost(true)},
    {"linux-kvm-unusable", "linux-arm64", armHost(false)},
    {"linux-acceleration-off", "linux-arm64", armHost(true), {.acceleration = false}},
    {"linux-offline", "linux-arm64-offline", x86Host(false)},
    {"linux-installer", "linux-arm64-installer", x86Host(false)},
    {"linux-shared-folder", "linux-arm64-share", x86Host(false)},
    {"linux-incoming", "linux-arm64", x86Host(false), {.resume = true}},
    {"linux-pulse-audio", "linux-arm64", x86Host(false), {.sound = SoundServer::pulseAudio}},
    {"linux-pipewire", "linux-x86_64", x86Host(true), {.sound = SoundServer::pipeWire}},
    {"linux-x86_64-kvm", "linux-x86_64", x86Host(true)},
    {"linux-x86_64-tcg", "linux-x86_64", x86Host(false)},
    {"linux-x86_64-on-arm", "linux-x86_64", armHost(true)},
    {"linux-x86_64-acceleration-off", "linux-x86_64", x86Host(true), {.acceleration = false}},
    {"linux-x86_64-installer-and-share", "linux-x86_64-installer-and-share", x86Host(true)},
    {"linux-x86_64-installer-emulated", "linux-x86_64-installer", x86Host(false)},
    {"linux-x86_64-share-offline-incoming", "linux-x86_64-share-offline", x86Host(false), {.resume = true}},
    {"linux-commas-and-equals",
     "linux-arm64-commas",
     x86Host(false),
     {.root = "/data/a,b=c", .runtime = "/tmp/krl-A,B", .firmware = "/opt/fw,readonly=off", .resume = true}},
    {"linux-clipboard-agent", "linux-arm64", x86Host(false), {.clipboardAgent = true}},
    {"linux-x86_64-express", "linux-x86_64-installer", x86Host(true), {.express = true}},
    {"linux-usb-and-forwards", "linux-x86_64-usb-forwards", x86Host(true)},
    {"linux-vde", "linux-x86_64-bridge", x86Host(true)},
    {"linux-wrapper-commas-spaces", "linux-arm64-odd-bridge", armHost(true), {.networkClient = odd}},
};

// A file that cannot be opened reads as empty text, without an error. A missing golden file thus
// appears as a difference from the whole command line.
std::string readFile(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Starts from the default tools and replaces four fields; whatever else QEMUTools holds keeps its
// default in the golden cases.
QEMUTools toolsOf(const Fixture& fixture) {
    QEMUTools tools;
    tools.firmwareDirectory = fixture.firmware;
    tools.armBinary = fixture.armBinary;
    tools.networkClient = fixture.networkClient;
    tools.hardwareAcceleration = fixture.acceleration;
    return tools;
}

// The plan a start of this machine would run, its storage root under `under`.
QEMUPlan planOf(const Case& c, const fs::path& under) {
    const Machine machine = decodeManifest(readFile(goldenFolder / "machines" / (std::string(c.machine) + ".json")));
    const Fixture& f = c.fixture;
    const QEMUTools tools = toolsOf(f);
    // The root is absolute, and joining an absolute path with "/" would discard `under`. Without
    // its leading slash, "/data/a,b" becomes <under>/data/a,b.
    const MachineStore store(under / fs::path(f.root).relative_path());
    // The switch is not passed to either builder: the files on disk are all that sets an express
    // case apart, so they must exist before the hardware is built. Both are written whatever the
    // guest system; the answer disc is empty, as nothing boots it here.
    if (f.express) {
        const fs::path express = store.bundle(machine.id) / BundleFiles::expressFolder;
        fs::create_directories(express);
        std::ofstream(express / BundleFiles::expressAnswerDisc) << "";
        std::ofstream(express / BundleFiles::expressCommandLine) << "auto=true priority=critical";
    }
    if (machine.os == GuestOS::windows)
        return QEMUPlan(windowsHardware(machine, tools,
                                        {store.bundle(machine.id), f.runtime, f.resume, c.host, f.display, f.sound}));
    // The lambda holds its own copy of the tools, so the backend does not depend on this
    // function's local variable.
    auto backend = std::make_shared<hv::QEMUBackend>([tools] { return tools; }, c.host);
    hv::Configuration configuration = NativeEngine::takeOverConfiguration(machine, store, backend);
    // Set after the configuration is made, so the case's switch replaces whatever was chosen
    // there. Windows cases have returned by now and ignore it.
    configuration.clipboardAgent = f.clipboardAgent;
    return QEMUPlan(hv::qemuHardware(configuration, {tools, c.host, f.runtime, f.sound, f.resume}));
}

// Gives each argument a line of its own, so the boundaries stay visible even where an argument
// contains spaces. The "swtpm:" line is written even when there are no arguments for it.
std::string render(const QEMUPlan& plan) {
    std::ostringstream text;
    text << plan.executable << "\n";
    for (const auto& argument : plan.arguments) text << "  " << argument << "\n";
    text << "swtpm:\n";
    for (const auto& argument : plan.tpmArguments) text << "  " << argument << "\n";
    return text.str();
}

// Removes the prefix wherever it occurs, since paths also stand in the middle of an argument: with
// the prefix "/tmp/x", "file=/tmp/x/home/me" becomes "file=/home/me". The prefix must not be
// empty: it would be found at the same place forever.
std::string withoutPrefix(std::string text, const std::string& prefix) {
    for (auto at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at))
        text.erase(at, prefix.size());
    return text;
}

TEST(QEMUPlanGolden, EveryCaseMatchesItsFile) {
    // Only the variable's presence counts; KESTREL_UPDATE_GOLDEN=0 rewrites the files too.
    const bool update = std::getenv("KESTREL_UPDATE_GOLDEN") != nullptr;
    for (const auto& c : cases) {
        // A new folder for each case, deleted at the end of its round. windows-express and
        // windows-media-and-usb use the same manifest and so the same bundle path; in a shared
        // folder the express files of one could reach the other.
        QTemporaryDir folder;
        ASSERT_TRUE(folder.isValid());
        const std::string under = folder.path().toStdString();
        const std::string actual = withoutPrefix(render(planOf(c, under)), under);
        const fs::path file = goldenFolder / (std::string(c.name) + ".args");
        // The stream is a temporary, closed at the end of this statement, so the comparison below
        // reads the finished file. In an update run it checks only that the write succeeded.
        if (update) std::ofstream(file) << actual;
        // An expectation rather than an assertion, so one run reports every case that differs.
        EXPECT_EQ(actual, readFile(file)) << "case " << c.name << " differs from " << file;
    }
}

// The identifier is fixed, so the machine is the same in every run. The last argument is 4 for x86
// and 8 for the other architectures.
Machine windows(GuestArchitecture architecture) {
    return Machine::make(*UUID::parse("E621E1F8-C36C-41A3-9B2A-6B1C9F3A8A5D"), "Studio PC", GuestOS::windows,
                         architecture, 4, architecture == GuestArchitecture::x86 ? 4 : 8);
}

// Builds the plan without a manifest or a store. Display and sound are left at the defaults of the
// options windowsHardware takes, not those of Fixture.
QEMUPlan windowsPlan(const Machine& machine, const QEMUTools& tools, const HostFacts& host, bool resume = false,
                     const fs::path& bundle = "/b") {
    return QEMUPlan(windowsHardware(machine, tools, {bundle, "/r", resume, host}));
}

TEST(QEMUPlan, SizesAndFixedShapes) {
    const auto m = windows(GuestArchitecture::arm64);
    const QEMUTools tools;
    // 50 entries of the profile and 6 of the sound device.
    EXPECT_EQ(windowsPlan(m, tools, x86Host(false)).arguments.size(), 56u);
    // Only the network differs from `m`. The count stays at 56, so QEMU's own client must replace
    // entries and not add any.
    auto bridged = m;
    bridged.network = VMNetwork::bridgedSocket;
    const QEMUPlan vde = windowsPlan(bridged, tools, x86Host(false));
    EXPECT_EQ(vde.arguments.size(), 56u);
    EXPECT_EQ(vde.executable, tools.armBinary) << "no wrapper in front of QEMU's own client";
    auto client = tools;
    client.networkClient = "/usr/local/bin/bridge-client";
    const QEMUPlan wrapped = windowsPlan(bridged, client, x86Host(false));
    // The wrapper costs two entries, 56 + 2, and takes the place of QEMU as the executable.
    EXPECT_EQ(wrapped.arguments.size(), 58u);
    EXPECT_EQ(wrapped.executable, client.networkClient);
    EXPECT_EQ(windowsPlan(m, client, x86Host(false)).executable, client.armBinary)
        << "the client wraps only bridged machines";
    // Every comma is doubled, which is how QEMU reads a literal comma inside an option: one
    // becomes two, and the pair becomes four.
    EXPECT_EQ(QEMUPlan::field("a,b,,c"), "a,,b,,,,c");

    // The host offers KVM and the last argument asks for a resume, so the missing "kvm" below is
    // the profile's doing and the saved state must appear.
    const QEMUPlan legacy = windowsPlan(windows(GuestArchitecture::x86), tools, x86Host(true), true);
    EXPECT_TRUE(legacy.tpmArguments.empty());
    for (const auto& argument : legacy.arguments) {
        // Searched for as a part, since the word would sit inside a longer drive option; the
        // checks below compare whole arguments.
        EXPECT_EQ(argument.find("pflash"), std::string::npos);
        EXPECT_NE(argument, "ramfb");
        EXPECT_NE(argument, "-tpmdev");
        EXPECT_NE(argument, "kvm") << "the legacy profile always emulates";
    }
    // The saved state comes last, option then value. The next test relies on this order too when
    // it parses the final argument.
    EXPECT_EQ(legacy.arguments[legacy.arguments.size() - 2], "-incoming");
    EXPECT_EQ(legacy.arguments.back(),
              R"({"addr":{"filename":"/b/Session.state","offset":0,"transport":"file"},"channel-type":"main"})");
}

TEST(QEMUPlan, TheSavedStateIsNamedExactlyWhateverItsPath) {
    const fs::path bundle = "/data/a,b=c \"quoted\" \\ \u00E9/X.kestrelvm";
    const QEMUPlan plan = windowsPlan(windows(GuestArchitecture::x86_64), QEMUTools{}, x86Host(false), true, bundle);
    // Parsed back instead of compared as text, so the way JSON escapes the quotes, the backslash
    // and the accented letter does not matter. The name must come out as the plain path, its comma
    // not doubled as in an ordinary option.
    const auto channel = nlohmann::json::parse(plan.arguments.back());
    EXPECT_EQ(channel["addr"]["filename"], (bundle / "Session.state").string());
    EXPECT_EQ(channel["addr"]["offset"], 0);
}

TEST(QEMUPlan, WithAccelerationOffEveryGuestIsEmulated) {
    QEMUTools off;
    off.hardwareAcceleration = false;
    // Each guest is paired with a KVM host of its own architecture, so only the switch can be the
    // reason for emulation.
    for (const auto& [architecture, host] :
         {std::pair{GuestArchitecture::x86_64, x86Host(true)}, std::pair{GuestArchitecture::arm64, armHost(true)}}) {
        const QEMUPlan accelerated = windowsPlan(windows(architecture), QEMUTools{}, host);
        const QEMUPlan emulated = windowsPlan(windows(architecture), off, host);
        // These checks go by position: 5 is the accelerator's value and 7 the processor model. An
        // argument inserted before them shifts both. The model "host" needs hardware acceleration,
        // so it must not remain when the guest is emulated.
        EXPECT_EQ(accelerated.arguments[5], "kvm");
        EXPECT_EQ(emulated.arguments[5], "tcg,thread=multi");
        EXPECT_NE(emulated.arguments[7], "host");
    }
}

}  // namespace
}  // namespace kestrel
