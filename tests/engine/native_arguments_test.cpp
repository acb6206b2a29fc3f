// Golden command lines of the native engine: each scenario's whole QEMU
// argument list is compared with a file under tests/engine/golden/. Set
// KESTREL_UPDATE_GOLDEN=1 to rewrite the files, then review the difference by
// hand.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include "engine/hv/qemu_arguments.h"

namespace kestrel {
namespace {

namespace fs = std::filesystem;

// Turns a table of named scenarios, each a machine configuration paired with launch settings, into
// QEMU arguments through hv::qemuArguments and compares the text with a golden file named after
// the scenario. A scenario starts from an ARM64 Linux guest on an x86 host without KVM, and its
// change function alters only what it is about, so the difference between two golden files shows
// the effect of that change. The folder comes from __FILE__, so files are read and rewritten in
// the source tree, which must still lie where the compiler saw it.
const fs::path goldenFolder = fs::path(__FILE__).parent_path() / "golden";
constexpr std::uint64_t GiB = 1ULL << 30;

// Both hosts have the same size, so swapping one for the other changes the architecture and the
// KVM flag but not the capacity.
HostFacts x86Host(bool kvm) { return HostFacts{8, 32 * GiB, GuestArchitecture::x86_64, kvm}; }
HostFacts armHost(bool kvm) { return HostFacts{8, 32 * GiB, GuestArchitecture::arm64, kvm}; }

// What NativeEngine::configuration gives a Linux machine with shared network.
hv::Configuration linuxGuest(const fs::path& bundle, GuestArchitecture architecture = GuestArchitecture::arm64) {
    // All values are constants, the MAC address included: one made at run time would change the
    // arguments on each run, and no golden file could match.
    hv::Configuration config;
    config.name = "Ubuntu Desktop";
    config.architecture = architecture;
    config.cpuCount = 4;
    config.memorySize = 4 * GiB;
    config.storageDevices = {{hv::StorageKind::virtioBlock, {bundle / "Disk.img", false}}};
    config.networkDevices = {{"02:e6:21:e1:f8:c3"}};
    config.entropyDevices = {{}};
    config.audioDevices = {{.outputStreams = 1, .inputStreams = 0}};
    config.platform = hv::GenericPlatform{};
    config.bootLoader = hv::EFIBootLoader{{bundle / "EFI.nvram"}};
    config.graphicsDevices = {{hv::GraphicsKind::virtio, {{1920, 1200, 0}}}};
    config.keyboards = {hv::Keyboard::usb};
    config.pointingDevices = {hv::PointingDevice::usbScreenCoordinate};
    config.memoryBalloonDevices = {hv::MemoryBalloon::virtioTraditional};
    return config;
}

// The path contains spaces, and render prints one argument a line, so a path split at a space
// would show up as a difference.
const fs::path bundle =
    "/home/me/.local/share/Kestrel VM/Virtual Machines/E621E1F8-C36C-41A3-9B2A-6B1C9F3A8A5D.kestrelvm";

// Only the firmware folder is set. Other fields keep the defaults of QEMUTools, so a changed
// default can alter many golden files at once.
QEMUTools tools(const std::string& firmware = "/usr/local/share/kestrel-vm/firmware") {
    QEMUTools t;
    t.firmwareDirectory = firmware;
    return t;
}

// The default members let Scenario s{name} give a complete scenario. The name is also the file's
// stem and must be unique: in update mode two equal names would overwrite each other's file and
// still pass, then one would fail in the next normal run.
struct Scenario {
    const char* name;
    hv::Configuration configuration = linuxGuest(bundle);
    hv::QEMULaunch launch{tools(), x86Host(false), "/tmp/krl-ABCDEF12-345", "none", false};
};

// The test for an empty function is needed because calling an empty std::function throws;
// "shared-tcg" passes none.
Scenario scenario(const char* name, const std::function<void(Scenario&)>& change = {}) {
    Scenario s{name};
    if (change) change(s);
    return s;
}

// A new entry needs its golden file as well, so run once with KESTREL_UPDATE_GOLDEN set after
// adding it.
std::vector<Scenario> scenarios() {
    return {
        scenario("shared-tcg"),
        scenario("kvm", [](Scenario& s) { s.launch.host = armHost(true); }),
        scenario("kvm-unusable", [](Scenario& s) { s.launch.host = armHost(false); }),
        scenario("acceleration-off",
                 [](Scenario& s) {
                     // The host could accelerate this guest, so the setting alone decides the
                     // outcome.
                     s.launch.host = armHost(true);
                     s.launch.tools.hardwareAcceleration = false;
                 }),
        scenario("offline", [](Scenario& s) { s.configuration.networkDevices.clear(); }),
        // The clipboard agent's port, last of the devices.
        scenario("clipboard-agent", [](Scenario& s) { s.configuration.clipboardAgent = true; }),
        scenario("installer",
                 [](Scenario& s) {
                     s.configuration.storageDevices.push_back(
                         {hv::StorageKind::usbMassStorage,
                          {"/home/me/Downloads/debian-12.8.0-arm64-netinst.iso", true}});
                 }),
        scenario("shared-folder",
                 [](Scenario& s) {
                     s.configuration.directorySharingDevices = {{"KestrelShare", "/home/me/Projects", true}};
                 }),
        scenario("incoming", [](Scenario& s) { s.launch.incoming = true; }),
        scenario("pulse-audio", [](Scenario& s) { s.launch.audioDriver = "pa"; }),
        // Intel 64-bit guests: q35 with the VGA-compatible virtio display,
        // accelerated only on an Intel host whose KVM is usable and allowed.
        scenario("x86_64-kvm",
                 [](Scenario& s) {
                     // This replaces the whole configuration, so in each scenario it has to come
                     // before the lines that add or clear devices, or their changes would be lost.
                     s.configuration = linuxGuest(bundle, GuestArchitecture::x86_64);
                     s.launch.host = x86Host(true);
                 }),
        scenario("x86_64-tcg", [](Scenario& s) { s.configuration = linuxGuest(bundle, GuestArchitecture::x86_64); }),
        scenario("x86_64-on-arm",
                 [](Scenario& s) {
                     s.configuration = linuxGuest(bundle, GuestArchitecture::x86_64);
                     // KVM is usable here but belongs to the other architecture, which tests the
                     // architecture apart from the KVM flag.
                     s.launch.host = armHost(true);
                 }),
        scenario("x86_64-acceleration-off",
                 [](Scenario& s) {
                     s.configuration = linuxGuest(bundle, GuestArchitecture::x86_64);
                     s.launch.host = x86Host(true);
                     s.launch.tools.hardwareAcceleration = false;
                 }),
        scenario("x86_64-installer-and-share",
                 [](Scenario& s) {
                     s.configuration = linuxGuest(bundle, GuestArchitecture::x86_64);
                     s.launch.host = x86Host(true);
                     s.configuration.storageDevices.push_back(
                         {hv::StorageKind::usbMassStorage,
                          {"/home/me/Downloads/debian-12.8.0-amd64-netinst.iso", true}});
                     s.configuration.directorySharingDevices = {{"KestrelShare", "/home/me/Projects", true}};
                 }),
        scenario("x86_64-express",
                 [](Scenario& s) {
                     s.configuration = linuxGuest(bundle, GuestArchitecture::x86_64);
                     s.launch.host = x86Host(true);
                     s.configuration.storageDevices.push_back(
                         {hv::StorageKind::usbMassStorage,
                          {"/home/me/Downloads/debian-12.8.0-amd64-netinst.iso", true}});
                     s.configuration.directKernelBoot = hv::DirectKernelBoot{
                         bundle / ".express/vmlinuz", bundle / ".express/initrd", "auto=true priority=critical"};
                     s.configuration.endsAtReboot = true;
                 }),
        scenario("x86_64-installer-emulated",
                 [](Scenario& s) {
                     s.configuration = linuxGuest(bundle, GuestArchitecture::x86_64);
                     // The host stays the default x86 one without KVM, so guest and host agree and
                     // only the missing KVM rules out acceleration.
                     s.configuration.storageDevices.push_back(
                         {hv::StorageKind::usbMassStorage,
                          {"/home/me/Downloads/debian-12.8.0-amd64-netinst.iso", true}});
                 }),
        scenario("x86_64-share-offline-incoming",
                 [](Scenario& s) {
                     s.configuration = linuxGuest(bundle, GuestArchitecture::x86_64);
                     s.configuration.networkDevices.clear();
                     s.configuration.directorySharingDevices = {{"KestrelShare", "/home/me/Projects", true}};
                     s.launch.incoming = true;
                 }),
        // Every user-chosen text that reaches an option value, with the
        // characters that would end the value or start another option.
        scenario("commas-and-equals",
                 [](Scenario& s) {
                     // In QEMU's key=value options a comma ends the value unless it is doubled:
                     // /data/a,b=c has to be written /data/a,,b=c. Left single in the name below,
                     // it would turn debug-threads=on into an option of its own.
                     const fs::path odd = "/data/a,b=c/E621E1F8-C36C-41A3-9B2A-6B1C9F3A8A5D.kestrelvm";
                     s.configuration = linuxGuest(odd);
                     s.configuration.name = "Lab=2, bench,debug-threads=on";
                     s.configuration.storageDevices.push_back(
                         {hv::StorageKind::usbMassStorage, {"/isos/x,file=/etc/passwd.iso", true}});
                     s.configuration.directorySharingDevices = {{"KestrelShare", "/home/me/a,b=c", true}};
                     s.launch.tools = tools("/opt/fw,readonly=off");
                     s.launch.runtime = "/tmp/krl-A,B";
                     s.launch.incoming = true;
                 }),
    };
}

// Gives each argument its own indented line, so "-name" and "x" become two lines and a change in
// one argument touches one line of the file.
std::string render(const std::vector<std::string>& arguments) {
    std::ostringstream text;
    for (const auto& argument : arguments) text << "  " << argument << "\n";
    return text.str();
}

TEST(NativeQEMUArgumentsGolden, EveryScenarioMatchesItsFile) {
    // Only the variable's presence counts: an empty value or 0 also rewrites the files.
    const bool update = std::getenv("KESTREL_UPDATE_GOLDEN") != nullptr;
    for (const auto& s : scenarios()) {
        const std::string actual = render(hv::qemuArguments(s.configuration, s.launch));
        const fs::path file = goldenFolder / (std::string(s.name) + ".args");
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // the next line opens the file. An update run therefore compares the output with itself.
        if (update) std::ofstream(file) << actual;
        std::ifstream in(file);
        std::stringstream expected;
        // A missing file leaves expected empty, so a scenario without a golden file fails instead
        // of being skipped.
        expected << in.rdbuf();
        EXPECT_EQ(actual, expected.str()) << "scenario " << s.name << " differs from " << file;
    }
}

}  // namespace
}  // namespace kestrel
