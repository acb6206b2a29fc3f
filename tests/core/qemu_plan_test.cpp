// Golden command lines: each scenario's whole QEMU and swtpm command lines are
// compared with a file under tests/core/golden/. Set KESTREL_UPDATE_GOLDEN=1 to
// rewrite the files, then review the difference by hand.
#include "core/qemu_plan.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>

using namespace kestrel;
namespace fs = std::filesystem;

namespace {

// Starts from the source folder instead of the working directory, so the update mode rewrites the
// files kept beside the tests.
const fs::path goldenFolder = fs::path(KESTREL_SOURCE_DIR) / "tests/core/golden";

// Host facts are written out instead of probed, so a plan comes out the same on whatever computer
// runs the tests. The ULL suffix matters: 32 << 30 is 34359738368, too large for a 32-bit int.
HostFacts x86Host(bool kvm) { return HostFacts{8, 32ULL << 30, GuestArchitecture::x86_64, kvm}; }
HostFacts armHost(bool kvm) { return HostFacts{8, 32ULL << 30, GuestArchitecture::arm64, kvm}; }

// The id is fixed because a random one would change the golden text on each run. The last argument
// is 4 for the 32-bit guest and 8 for the other two.
Machine windows(GuestArchitecture architecture) {
    auto m = Machine::make(*UUID::parse("E621E1F8-C36C-41A3-9B2A-6B1C9F3A8A5D"), "Studio PC", GuestOS::windows,
                           architecture, 4, architecture == GuestArchitecture::x86 ? 4 : 8);
    return m;
}

// Pins the firmware folder and leaves the other members at the defaults of QEMUTools. The golden
// files therefore depend on those defaults too, and changing the path of a program there changes
// the expected text.
QEMUTools tools(const std::string& firmware = "/usr/local/share/kestrel-vm/firmware") {
    QEMUTools t;
    t.firmwareDirectory = firmware;
    return t;
}

// The inputs of one plan. Scenarios are filled by position, such as a fourth value for resume and
// a fifth for tools, so reordering the members would change or break the lists below.
struct Scenario {
    const char* name;
    Machine machine;
    HostFacts host;
    bool resume = false;
    // The leading :: is needed because the member has the same name as the function and hides it
    // inside the struct.
    QEMUTools tools = ::tools();
    fs::path bundle =
        "/home/me/.local/share/Kestrel VM/Virtual Machines/E621E1F8-C36C-41A3-9B2A-6B1C9F3A8A5D.kestrelvm";
    fs::path runtime = "/tmp/krl-ABCDEF12-345";
    QEMUDisplay display = QEMUDisplay::window;
};

// Works on its own copy and returns it, so a machine with a small change can be written inside an
// initializer list.
Machine with(Machine m, const std::function<void(Machine&)>& change) {
    change(m);
    return m;
}

// The name of a scenario is also the name of its golden file, so it has to be unique and usable as
// a file name. A new entry fails until its file has been written.
std::vector<Scenario> scenarios() {
    using A = GuestArchitecture;
    std::vector<Scenario> list = {
        {"arm64-tcg", windows(A::arm64), x86Host(true)},
        {"arm64-kvm", windows(A::arm64), armHost(true)},
        {"x86_64-tcg", windows(A::x86_64), x86Host(false)},
        {"x86_64-kvm", windows(A::x86_64), x86Host(true)},
        {"x86-legacy", windows(A::x86), x86Host(true)},
        {"offline", with(windows(A::x86_64), [](Machine& m) { m.network = VMNetwork::offline; }), x86Host(false)},
        {"vde", with(windows(A::arm64), [](Machine& m) { m.network = VMNetwork::bridgedSocket; }), armHost(true)},
        {"forwards",
         with(windows(A::x86_64),
              [](Machine& m) {
                  m.forwards = {PortForward::make(8080, 80), PortForward::make(2222, 22)};
              }),
         x86Host(false)},
        {"media-and-usb",
         with(windows(A::x86_64),
              [](Machine& m) {
                  m.installerPath = "/isos/Win11_English_x64.iso";
                  m.driversPath = "/isos/virtio-win.iso";
                  m.usbDevices = {{0x5AC, 0x12A8, "iPhone"}, {0x1A86, 0x7523, "Compass interface"}};
              }),
         x86Host(false)},
        {"installer-empty",
         with(windows(A::x86),
              [](Machine& m) {
                  // Present but empty, which is a different state from the unset paths that
                  // windows() leaves.
                  m.installerPath = "";
                  m.driversPath = "";
              }),
         x86Host(false)},
        {"resume", windows(A::x86_64), x86Host(false), true},
        {"name-equals", with(windows(A::x86_64), [](Machine& m) { m.name = "Lab=2"; }), x86Host(false)},
        {"name-comma", with(windows(A::x86_64), [](Machine& m) { m.name = "Lab, 2nd floor"; }), x86Host(false)},
    };
    // The host offers KVM here, so the setting alone is what turns acceleration off. Compare
    // "x86_64-kvm", which has the same machine and host.
    Scenario unaccelerated{"x86_64-acceleration-off", windows(A::x86_64), x86Host(true)};
    unaccelerated.tools.hardwareAcceleration = false;
    list.push_back(unaccelerated);
    Scenario headless{"headless", windows(A::arm64), x86Host(false), true};
    headless.display = QEMUDisplay::none;
    list.push_back(headless);
    // Puts a comma into each free text that reaches the command line: name, media paths, firmware
    // folder, bundle and runtime folder. QEMU splits option values at commas, so without escaping
    // this name would end at "x" and switch on a second option, debug-threads.
    Scenario commas{"commas",
                    with(windows(A::x86_64),
                         [](Machine& m) {
                             m.name = "x,debug-threads=on";
                             m.installerPath = "/isos/a,b.iso";
                             m.driversPath = "/isos/c,d.iso";
                         }),
                    x86Host(false), true, tools("/opt/fw,1")};
    commas.bundle = "/data/a,b/E621E1F8-C36C-41A3-9B2A-6B1C9F3A8A5D.kestrelvm";
    commas.runtime = "/tmp/krl-A,B";
    list.push_back(commas);
    Scenario wrapper{"wrapper", with(windows(A::arm64), [](Machine& m) { m.network = VMNetwork::bridgedSocket; }),
                     armHost(true)};
    wrapper.tools.networkClient = "/opt/socket_vmnet/bin/socket_vmnet_client";
    list.push_back(wrapper);
    // The socket is an option value for QEMU's own client, escaped like every
    // path, but a plain argument for a wrapper, where nothing is escaped.
    const auto oddSocket = [](Machine& m) {
        m.network = VMNetwork::bridgedSocket;
        m.networkSocket = "/run/vde 2/lab,1.ctl";
    };
    Scenario vdeCommas{"vde-commas-spaces", with(windows(A::x86), oddSocket), x86Host(false)};
    list.push_back(vdeCommas);
    // Here the path of QEMU itself also holds a comma, as does the client's, which has a space as
    // well. The host has no KVM, so this also covers a wrapped guest that is emulated.
    Scenario wrapperCommas{"wrapper-commas-spaces", with(windows(A::arm64), oddSocket), armHost(false)};
    wrapperCommas.tools.armBinary = "/opt/qemu,new/bin/qemu-system-aarch64";
    wrapperCommas.tools.networkClient = "/opt/bridge client,1/bin/socket_vmnet_client";
    list.push_back(wrapperCommas);
    return list;
}

// One argument to a line, so a changed argument shows as one changed line and spaces within an
// argument cannot be mistaken for separators. The swtpm heading is written even when the plan has
// no TPM arguments, as with the legacy guest.
std::string render(const QEMUPlan& plan) {
    std::ostringstream text;
    text << plan.executable << "\n";
    for (const auto& argument : plan.arguments) text << "  " << argument << "\n";
    text << "swtpm:\n";
    for (const auto& argument : plan.tpmArguments) text << "  " << argument << "\n";
    return text.str();
}

}  // namespace

TEST(QEMUPlanGolden, EveryScenarioMatchesItsFile) {
    // Being set is enough, whatever the value: KESTREL_UPDATE_GOLDEN=0 rewrites the files as well.
    const bool update = std::getenv("KESTREL_UPDATE_GOLDEN") != nullptr;
    for (const auto& s : scenarios()) {
        const std::string actual =
            render(QEMUPlan(s.machine, s.tools, s.bundle, s.runtime, s.resume, s.host, s.display));
        const fs::path file = goldenFolder / (std::string(s.name) + ".args");
        // The temporary stream is closed at the end of this statement, so the text is on file
        // before it is opened again for reading. In update mode the comparison below then checks
        // what was just written.
        if (update) std::ofstream(file) << actual;
        // A golden file that does not exist reads as empty text and fails the comparison, since
        // the rendered plan always has at least the swtpm heading.
        std::ifstream in(file);
        std::stringstream expected;
        expected << in.rdbuf();
        EXPECT_EQ(actual, expected.str()) << "scenario " << s.name << " differs from " << file;
    }
}

TEST(QEMUPlan, SizesAndFixedShapes) {
    const auto m = windows(GuestArchitecture::arm64);
    const QEMUPlan shared(m, tools(), "/b", "/r", false, x86Host(false));
    // Shared networking and QEMU's own VDE client both give 50 arguments: bridging swaps values
    // without making the list longer.
    EXPECT_EQ(shared.arguments.size(), 50u);
    auto bridged = m;
    bridged.network = VMNetwork::bridgedSocket;
    const QEMUPlan vde(bridged, tools(), "/b", "/r", false, x86Host(false));
    EXPECT_EQ(vde.arguments.size(), 50u);
    EXPECT_EQ(vde.executable, tools().armBinary) << "no wrapper in front of QEMU's own client";
    auto client = tools();
    client.networkClient = "/usr/local/bin/bridge-client";
    const QEMUPlan wrapped(bridged, client, "/b", "/r", false, x86Host(false));
    // With a wrapper the client takes the place of the executable, and the list grows from 50 to
    // 52 arguments.
    EXPECT_EQ(wrapped.arguments.size(), 52u);
    EXPECT_EQ(wrapped.executable, client.networkClient);
    EXPECT_EQ(QEMUPlan(m, client, "/b", "/r", false, x86Host(false)).executable, client.armBinary)
        << "the client wraps only bridged machines";
    // Each comma is doubled on its own, so one becomes two and the pair becomes four.
    EXPECT_EQ(QEMUPlan::field("a,b,,c"), "a,,b,,,,c");

    // Resumes on a host with KVM, so the missing "kvm" below is due to the guest's architecture
    // and not to the host.
    const QEMUPlan legacy(windows(GuestArchitecture::x86), tools(), "/b", "/r", true, x86Host(true));
    EXPECT_TRUE(legacy.tpmArguments.empty());
    for (const auto& argument : legacy.arguments) {
        // Looked for within each argument, because pflash could stand inside a longer option
        // value; the words below are compared with whole arguments.
        EXPECT_EQ(argument.find("pflash"), std::string::npos);
        EXPECT_NE(argument, "ramfb");
        EXPECT_NE(argument, "-tpmdev");
        EXPECT_NE(argument, "kvm") << "the legacy profile always emulates";
    }
    // The saved state comes last, as a JSON value after its option. The next test relies on that
    // when it parses the final argument.
    EXPECT_EQ(legacy.arguments[legacy.arguments.size() - 2], "-incoming");
    EXPECT_EQ(legacy.arguments.back(),
              R"({"addr":{"filename":"/b/Session.state","offset":0,"transport":"file"},"channel-type":"main"})");
}

TEST(QEMUPlan, TheSavedStateIsNamedExactlyWhateverItsPath) {
    // Holds characters special to QEMU's option syntax, comma and equals sign, and to JSON, quotes
    // and a backslash, along with spaces and a letter outside ASCII. Parsing the channel has to
    // give back the same path, so only JSON escaping may be applied and commas must not be
    // doubled.
    const fs::path bundle = "/data/a,b=c \"quoted\" \\ \u00E9/X.kestrelvm";
    const QEMUPlan plan(windows(GuestArchitecture::x86_64), tools(), bundle, "/r", true, x86Host(false));
    const auto channel = nlohmann::json::parse(plan.arguments.back());
    EXPECT_EQ(channel["addr"]["filename"], (bundle / "Session.state").string());
    EXPECT_EQ(channel["addr"]["offset"], 0);
}

TEST(QEMUPlan, WithAccelerationOffEveryGuestIsEmulated) {
    QEMUTools off = tools();
    off.hardwareAcceleration = false;
    for (const auto& [architecture, host] :
         {std::pair{GuestArchitecture::x86_64, x86Host(true)}, std::pair{GuestArchitecture::arm64, armHost(true)}}) {
        // Guest and host match and the host has KVM, so these two plans differ in nothing but the
        // setting.
        const QEMUPlan accelerated(windows(architecture), tools(), "/b", "/r", false, host);
        const QEMUPlan emulated(windows(architecture), off, "/b", "/r", false, host);
        // Positions 5 and 7 are fixed places in the list, so an argument added before them means
        // changing these numbers. The value "host" must not appear when emulating, since QEMU's
        // host CPU model needs hardware acceleration.
        EXPECT_EQ(accelerated.arguments[5], "kvm");
        EXPECT_EQ(emulated.arguments[5], "tcg,thread=multi");
        EXPECT_NE(emulated.arguments[7], "host");
    }
}
