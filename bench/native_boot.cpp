// native_boot: from run to the firmware's first frame on the console display
// for an Intel 64-bit Linux machine (firmware only, no operating system),
// through the library controller, against the same QEMU command line started
// by hand in the same run. ratio = controller / by hand (goal ≤ 1.1). The
// ARM64 machine's time through the controller on the same host is printed
// for the record. With "--emulated" both run without hardware acceleration.
//
// The first frame is the first framebuffer update with a pixel that is not
// black on a display the guest has set up, read from the display's VNC socket
// with libvncclient as the console reads it; QEMU's 640x480 placeholder, which
// it draws itself before the guest does, does not count. Both sides wait for
// it the same way.
#include <rfb/rfbclient.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QProcess>
#include <QTest>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "bench/bench_support.h"
#include "core/host_facts.h"
#include "core/machine_store.h"
#include "core/settings_store.h"
#include "engine/hv/qemu_arguments.h"
#include "engine/hv/qemu_backend.h"
#include "engine/native_engine.h"
#include "engine/session.h"
#include "library/vm_library.h"

namespace fs = std::filesystem;
using namespace kestrel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int rounds = 3;
constexpr double goal = 1.1;
constexpr auto patience = std::chrono::seconds(90);

bool drawn = false;

void quiet(const char*, ...) {}

// Any pixel of the updated rectangle that is not black, once the display is
// no longer QEMU's placeholder.
void updated(rfbClient* client, int x, int y, int w, int h) {
    if (client->width == 640 && client->height == 480) return;
    const int bytes = client->format.bitsPerPixel / 8;
    for (int row = y; row < y + h && !drawn; ++row) {
        const uint8_t* line = client->frameBuffer + (static_cast<std::size_t>(row) * client->width + x) * bytes;
        for (int i = 0; i < w * bytes; ++i) {
            if (line[i] != 0) {
                drawn = true;
                break;
            }
        }
    }
}

// Waits, keeping the event loop turning, until the display at socket shows
// its first frame that is not all black; false when it never does in time.
bool awaitFirstFrame(const std::function<fs::path()>& socket, Clock::time_point start) {
    fs::path path;
    while ((path = socket()).empty() || !fs::exists(path)) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
        if (Clock::now() - start > patience) return false;
    }
    drawn = false;
    // This libvncclient does not follow QEMU's resize from the placeholder
    // to the guest's display: the connection then fails, and a new one
    // starts at the guest's size.
    while (!drawn && Clock::now() - start < patience) {
        rfbClient* client = rfbGetClient(8, 3, 4);
        client->serverHost = ::strdup(path.c_str());
        client->serverPort = 0;
        client->GotFrameBufferUpdate = updated;
        int argc = 0;
        if (!rfbInitClient(client, &argc, nullptr)) return false;  // frees the client
        while (!drawn && Clock::now() - start < patience) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
            const int ready = WaitForMessage(client, 5000);
            if (ready < 0) break;
            if ((ready > 0 || client->buffered) && !HandleRFBServerMessage(client)) break;
        }
        rfbClientCleanup(client);
    }
    return drawn;
}

double byHand(const hv::Configuration& configuration, const QEMUTools& tools, const HostFacts& host,
              const fs::path& runtime) {
    fs::create_directories(runtime);
    QStringList arguments;
    for (const auto& argument : hv::qemuArguments(configuration, {tools, host, runtime, "none", false}))
        arguments << QString::fromStdString(argument);
    QProcess qemu;
    qemu.setProgram(QString::fromStdString(tools.binary(configuration.architecture)));
    qemu.setArguments(arguments);
    qemu.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    const auto start = Clock::now();
    qemu.start();
    const bool shown = awaitFirstFrame([&] { return hv::displaySocket(runtime); }, start);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    qemu.kill();
    qemu.waitForFinished();
    fs::remove_all(runtime);
    if (!shown) {
        std::fprintf(stderr, "native_boot: QEMU started by hand never showed a frame\n");
        std::exit(1);
    }
    return seconds;
}

// From run until the console display shows the firmware; then a forced stop.
// A negative result: no frame in time.
double throughController(VMLibrary& library, const Machine& machine) {
    const auto start = Clock::now();
    library.run(machine);
    const bool shown = awaitFirstFrame(
        [&] {
            const Session* session = library.session(machine.id);
            return session ? session->displaySocket() : fs::path();
        },
        start);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!shown) std::fprintf(stderr, "native_boot: no frame: %s\n", library.error().value_or("").c_str());
    library.stop(machine, true);
    if (!QTest::qWaitFor([&] { return !library.states().contains(machine.id); }, 60000)) std::exit(1);
    return shown ? seconds : -1;
}

Machine firmwareOnly(VMLibrary& library, GuestArchitecture architecture, const HostFacts& host) {
    auto machine = Machine::make(UUID::random(), "Boot " + std::string(rawValue(architecture)), GuestOS::linux,
                                 architecture, 2, 2, 8);
    machine.network = VMNetwork::offline;
    library.store().create(machine, host);
    library.reload();
    return machine;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    rfbClientLog = rfbClientErr = quiet;
    bench::Scratch scratch("boot");
    InMemorySettings settings;
    QEMUTools tools;  // as installed: KVM where this computer offers it
    // "--emulated" measures under TCG, as Settings' switch turned off does:
    // for a computer whose KVM cannot run guests (some nested ones).
    tools.hardwareAcceleration = !(argc > 1 && std::strcmp(argv[1], "--emulated") == 0);
    tools.save(settings);
    const HostFacts host = HostFacts::current();
    auto backend = std::make_shared<hv::QEMUBackend>([tools] { return tools; }, host);
    VMLibrary library(scratch.path() / "Virtual Machines", settings, backend, host);

    const Machine intel = firmwareOnly(library, GuestArchitecture::x86_64, host);
    // The controller's own configuration, its variable store made once, as a
    // second run of the machine finds it.
    NativeEngine::checkStart(intel, backend, host);
    const auto configuration = NativeEngine::configuration(intel, library.store(), backend);

    std::vector<double> controller, hand, ratios, arm;
    for (int round = 0; round < rounds; ++round) {
        bench::awaitQuietHost();
        hand.push_back(byHand(configuration, tools, host, scratch.path() / "hand"));
        bench::awaitQuietHost();
        controller.push_back(throughController(library, *library.machine(intel.id)));
        if (controller.back() < 0) return 1;
        ratios.push_back(controller.back() / hand.back());
    }
    const Machine armMachine = firmwareOnly(library, GuestArchitecture::arm64, host);
    NativeEngine::checkStart(armMachine, backend, host);
    NativeEngine::configuration(armMachine, library.store(), backend);
    for (int round = 0; round < rounds; ++round) {
        bench::awaitQuietHost();
        arm.push_back(throughController(library, *library.machine(armMachine.id)));
    }
    const auto accelerated = [&](GuestArchitecture architecture) {
        return tools.accelerates(host, architecture) ? "KVM" : "emulated";
    };
    std::printf("x86_64 run to first frame: controller %.3f s, by hand %.3f s (%s, medians of %d)\n",
                bench::median(controller), bench::median(hand), accelerated(GuestArchitecture::x86_64), rounds);
    if (std::all_of(arm.begin(), arm.end(), [](double seconds) { return seconds >= 0; }))
        std::printf("arm64 run to first frame: controller %.3f s (%s, median of %d)\n", bench::median(arm),
                    accelerated(GuestArchitecture::arm64), rounds);
    else
        std::printf("arm64 run to first frame: no frame within %lld s\n", static_cast<long long>(patience.count()));
    bench::report("native_boot", bench::median(ratios), goal);
    return 0;
}
