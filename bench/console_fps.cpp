// console_fps: how close the console's display comes to the frame rate QEMU
// can deliver. A real QEMU (firmware only, 1920 × 1200 virtio-gpu) is asked
// for every frame whole, with a pointer event beside each request (QEMU sends
// an idle screen less and less often until input arrives); in alternating
// rounds a bare libvncclient reader
// counts the frames it receives and the console's display widget counts the
// frames it paints. ratio = bare reader's rate / widget's rate (goal ≤ 1.1),
// once with the widget at the guest's size and once in a smaller window that
// scales the frame down (the guest kept at its size, as one that cannot
// follow the window).
// Also prints the process's processor time per painted frame (goal: at 30
// frames per second at most a quarter of one core).
#include <rfb/rfbclient.h>
#include <sys/resource.h>

#include <QApplication>
#include <QCoro/QCoroTask>
#include <QElapsedTimer>
#include <QTest>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <exception>

#include "bench/bench_support.h"
#include "core/machine_store.h"
#include "engine/hv/qemu_backend.h"
#include "engine/native_engine.h"
#include "ui/console/console_connection.h"
#include "ui/console/vm_display.h"

namespace fs = std::filesystem;
using namespace kestrel;
using namespace std::chrono_literals;

namespace {

constexpr int rounds = 4;
constexpr auto roundLength = 5s;
constexpr double goal = 1.1;
const QSize screen(1920, 1200);
const QSize scaledWindow(1280, 720);  // another aspect too: letterboxed

double processorSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return bench::processorSeconds(usage);
}

// libvncclient as a plain program uses it: QEMU's own pixel layout, raw
// rectangles, and each next frame asked for whole.
double bareReaderRate(const fs::path& socket) {
    rfbClient* client = rfbGetClient(8, 3, 4);
    client->format.redShift = 16;
    client->format.greenShift = 8;
    client->format.blueShift = 0;
    client->appData.encodingsString = "raw";
    client->serverHost = ::strdup(socket.c_str());
    client->serverPort = 0;
    static int frames = 0;
    static long long area = 0;
    frames = 0;
    area = 0;
    client->GotFrameBufferUpdate = [](rfbClient*, int, int, int w, int h) { area += static_cast<long long>(w) * h; };
    client->FinishedFrameBufferUpdate = [](rfbClient* c) {
        // Only whole frames count: QEMU answers some requests with nothing.
        if (area >= static_cast<long long>(c->width) * c->height) ++frames;
        area = 0;
        // Input keeps QEMU from backing off as it does for an idle screen.
        SendPointerEvent(c, 0, 0, 0);
        SendFramebufferUpdateRequest(c, 0, 0, c->width, c->height, FALSE);
    };
    int argc = 0;
    if (!rfbInitClient(client, &argc, nullptr)) {
        std::fprintf(stderr, "console_fps: the bare reader could not connect\n");
        std::exit(1);
    }
    // The firmware may still be choosing its screen.
    while ((frames < 3 || client->width != screen.width() || client->height != screen.height()) &&
           HandleRFBServerMessage(client)) {
    }
    frames = 0;
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < roundLength) {
        if (WaitForMessage(client, 100000) > 0 || client->buffered)
            if (!HandleRFBServerMessage(client)) break;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const int counted = frames;
    rfbClientCleanup(client);
    return counted / seconds;
}

struct WidgetRound {
    double rate;
    double processorPerFrame;
};

// The display widget, counting the paints that drew the guest's frame.
class CountingDisplay : public ui::VMDisplay {
public:
    int painted = 0;

protected:
    void paintEvent(QPaintEvent* event) override {
        ui::VMDisplay::paintEvent(event);
        if (!frameSize().isEmpty()) ++painted;
    }
};

WidgetRound widgetRate(const fs::path& socket, QSize window = screen) {
    CountingDisplay display;
    display.resize(screen);
    display.show();
    if (!QTest::qWaitForWindowExposed(&display)) std::exit(1);
    display.connectTo(socket);
    if (!QTest::qWaitFor([&] { return display.frameSize() == screen; }, 60000)) {
        std::fprintf(stderr, "console_fps: the guest's screen is not %dx%d\n", screen.width(), screen.height());
        std::exit(1);
    }
    // A whole frame always asked for, so that QEMU sends one at each of its
    // updates as it does for the bare reader (it folds requests that wait
    // into one); input keeps it from backing off as it does for an idle
    // screen.
    QTimer asking;
    QObject::connect(&asking, &QTimer::timeout, [&] {
        display.connection()->sendPointer(QPoint(0, 0), 0);
        // A guest that keeps its size, whatever the smaller window asks.
        if (window != screen) display.connection()->requestSize(screen);
        display.connection()->requestWholeFrame();
    });
    asking.start(4);
    display.connection()->requestSize(screen);  // a first request, answered whole
    display.resize(window);
    int& painted = display.painted;
    if (!QTest::qWaitFor([&] { return painted >= 3; }, 60000)) std::exit(1);
    painted = 0;
    const double processor = processorSeconds();
    QElapsedTimer timer;
    timer.start();
    QTest::qWait(static_cast<int>(std::chrono::milliseconds(roundLength).count()));
    const double seconds = timer.nsecsElapsed() / 1e9;
    return {painted / seconds, (processorSeconds() - processor) / std::max(painted, 1)};
}

QCoro::Task<> capture(QCoro::Task<> task, std::exception_ptr* failure) {
    try {
        co_await task;
    } catch (...) {
        *failure = std::current_exception();
    }
}

void await(QCoro::Task<> task) {
    std::exception_ptr failure;
    QCoro::waitFor(capture(std::move(task), &failure));
    if (!failure) return;
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "console_fps: %s\n", error.what());
    }
    std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    bench::Scratch scratch("console-fps");
    QEMUTools tools;
    const HostFacts host = HostFacts::current();
    const auto backend = std::make_shared<hv::QEMUBackend>([tools] { return tools; }, host);
    MachineStore store(scratch.path() / "root");
    const auto machine = Machine::make(UUID::random(), "Bench", GuestOS::linux, GuestArchitecture::arm64, 2, 2, 8);
    store.create(machine, host);
    NativeEngine::checkStart(machine, backend, host);
    NativeSession session(NativeEngine::configuration(machine, store, backend));
    await(session.start());

    // One round unmeasured, while the firmware finishes its start.
    widgetRate(session.displaySocket());
    std::vector<double> bare, widget, processor, ratios, scaledRatios;
    for (int round = 0; round < rounds; ++round) {
        const auto measureBare = [&] { bare.push_back(bareReaderRate(session.displaySocket())); };
        const auto measureWidget = [&] {
            const WidgetRound result = widgetRate(session.displaySocket());
            widget.push_back(result.rate);
            processor.push_back(result.processorPerFrame);
        };
        const auto measureScaled = [&] {
            const double rate = widgetRate(session.displaySocket(), scaledWindow).rate;
            scaledRatios.push_back(bare.back() / rate);
            std::printf("round %d: widget scaling into %dx%d %.1f fps: %.2f\n", round + 1, scaledWindow.width(),
                        scaledWindow.height(), rate, scaledRatios.back());
        };
        bench::awaitQuietHost();
        if (round % 2 == 0) {
            measureBare();
            measureWidget();
        } else {
            measureWidget();
            measureBare();
        }
        ratios.push_back(bare.back() / widget.back());
        measureScaled();
        std::printf("round %d: bare reader %.1f fps, widget %.1f fps (%.2f ms of processor time a frame): %.2f\n",
                    round + 1, bare.back(), widget.back(), processor.back() * 1000, ratios.back());
    }
    const double perFrame = bench::median(processor);
    std::printf(
        "median: bare reader %.1f fps, widget %.1f fps; widget processor time %.2f ms a frame, %.0f%% of one "
        "core at 30 fps (goal at most 25%%)\n",
        bench::median(bare), bench::median(widget), perFrame * 1000, perFrame * 30 * 100);
    await(session.forceStop());
    bench::report("console_fps", bench::median(ratios), goal);
    bench::report("console_fps scaled", bench::median(scaledRatios), goal);
    return 0;
}
