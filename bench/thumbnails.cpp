// thumbnails: what the screen miniatures cost the window. Four native
// machines run on the real QEMU (firmware only, software emulation) while
// the library window shows their cards; in alternating rounds of 30 seconds
// the cards are in view, with miniatures read from each guest's VNC server,
// or hidden by a search that matches none of them, so that the same window
// with the same four machines reads no screen. Throughout, a typist presses
// Return in each firmware shell five times a second, so that once the shell
// is up its screen scrolls and a miniature is read of a changed screen
// (the rate of miniatures is printed); the typist asks for no updates and
// costs next to nothing. The process's processor time
// (every thread: the window's, the readers', the library's) is measured over
// each round. ratio = (with miniatures − without) in percent of one core,
// per machine (goal ≤ 2).
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QApplication>
#include <QLineEdit>
#include <QListView>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QtEndian>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "bench/bench_support.h"
#include "core/host_facts.h"
#include "core/qemu_tools.h"
#include "core/settings_store.h"
#include "engine/hv/qemu_backend.h"
#include "engine/session.h"
#include "library/vm_library.h"
#include "ui/console/screen_thumbnails.h"
#include "ui/library_window/library_view.h"
#include "ui/library_window/main_window.h"
#include "ui/shell/pick.h"

using namespace kestrel;
using namespace std::chrono_literals;

namespace {

constexpr int machines = 4, rounds = 2;
constexpr auto roundLength = 30s;
constexpr double goal = 2;

double processorSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return bench::processorSeconds(usage);
}

[[noreturn]] void fail(const char* reason) {
    std::fprintf(stderr, "thumbnails: %s\n", reason);
    std::exit(1);
}

// Presses Return in a guest through its VNC server, five times a second,
// without ever asking for the screen.
class Typist {
public:
    explicit Typist(const std::filesystem::path& socket) : thread_([this, socket] { type(socket); }) {}
    ~Typist() {
        stopping_ = true;
        thread_.join();
    }

private:
    void type(const std::filesystem::path& socket) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
        const auto readAll = [fd](void* into, std::size_t length) {
            auto* bytes = static_cast<char*>(into);
            while (length > 0) {
                const auto got = ::read(fd, bytes, length);
                if (got <= 0) return false;
                bytes += got;
                length -= static_cast<std::size_t>(got);
            }
            return true;
        };
        const auto writeAll = [fd](const void* bytes, std::size_t length) {
            return ::write(fd, bytes, length) == static_cast<ssize_t>(length);
        };
        char buffer[256];
        std::uint8_t count = 0;
        std::uint32_t nameLength = 0;
        bool greeted = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                       readAll(buffer, 12) && writeAll("RFB 003.008\n", 12) && readAll(&count, 1) && count > 0 &&
                       readAll(buffer, count) && writeAll("\1", 1) && readAll(buffer, 4) && writeAll("\1", 1) &&
                       readAll(buffer, 20) && readAll(&nameLength, 4);
        nameLength = qFromBigEndian(nameLength);
        for (std::uint32_t left = nameLength; greeted && left > 0;) {
            const std::uint32_t part = std::min<std::uint32_t>(left, sizeof buffer);
            greeted = readAll(buffer, part);
            left -= part;
        }
        if (!greeted) fail("the typist cannot reach a guest's screen");
        while (!stopping_) {
            for (const std::uint8_t down : {1, 0}) {
                const std::uint8_t key[8] = {4, down, 0, 0, 0, 0, 0xff, 0x0d};  // Return
                if (!writeAll(key, sizeof key)) break;
            }
            std::this_thread::sleep_for(200ms);
        }
        ::close(fd);
    }

    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    bench::Scratch scratch("thumbnails");
    InMemorySettings settings;
    QEMUTools tools;
    // Software emulation: the guests run alike on hosts with and without KVM.
    tools.hardwareAcceleration = false;
    tools.save(settings);
    HostFacts host = HostFacts::current();
    host.activeCPUs = std::max<std::int64_t>(host.activeCPUs, 2);
    host.physicalMemory = std::max<std::uint64_t>(host.physicalMemory, std::uint64_t{16} << 30);
    const auto backend = std::make_shared<hv::QEMUBackend>([tools] { return tools; }, host);
    const auto root = scratch.path() / "Virtual Machines";
    VMLibrary library(root, settings, backend, host);
    std::vector<Machine> made;
    for (int index = 0; index < machines; ++index) {
        made.push_back(Machine::make(UUID::random(), "Bench " + std::to_string(index + 1), GuestOS::linux,
                                     GuestArchitecture::arm64, 2, 2, 8));
        library.store().create(made.back(), host);
    }
    library.reload();
    if (!QTest::qWaitFor([&] { return static_cast<int>(library.machines().size()) == machines; }, 60000))
        fail("the library does not list the machines");

    ui::SystemPick pick;
    ui::MainWindow window(library, ui::WindowContext{settings, backend, pick, scratch.path() / "resources"}, true);
    window.show();
    if (!QTest::qWaitForWindowExposed(&window)) fail("the window is not shown");
    for (const Machine& machine : made) library.run(machine);
    if (!QTest::qWaitFor(
            [&] {
                return std::all_of(made.begin(), made.end(),
                                   [&](const Machine& m) { return library.state(m.id) == RunState::running; });
            },
            180000))
        fail("the machines do not run");

    auto* view = window.findChild<ui::LibraryView*>(QStringLiteral("libraryView"));
    auto* search = window.findChild<QLineEdit*>(QStringLiteral("searchField"));
    auto* overview = window.findChild<QScrollArea*>(QStringLiteral("overview"));
    auto* cards = window.findChild<QListView*>(QStringLiteral("machineCards"));
    if (!view || !search || !overview || !cards) fail("the window has no overview");
    ui::ScreenThumbnails& thumbnails = view->thumbnails();
    std::vector<std::unique_ptr<Typist>> typists;
    for (const Machine& machine : made)
        typists.push_back(std::make_unique<Typist>(library.session(machine.id)->displaySocket()));
    int received = 0;
    QObject::connect(&thumbnails, &ui::ScreenThumbnails::thumbnailChanged, [&] { ++received; });
    const auto reading = [&](bool all) {
        return std::all_of(made.begin(), made.end(), [&](const Machine& m) {
            return thumbnails.isReading(m.id) == all && (!all || !thumbnails.thumbnail(m.id).isNull());
        });
    };
    const auto showCards = [&](bool shown) {
        search->setText(shown ? QString() : QStringLiteral("no machine is called this"));
        // The next second's look at the window starts or stops the readers,
        // once the overview has been laid out anew and scrolled to the cards.
        if (!QTest::qWaitFor(
                [&] {
                    overview->verticalScrollBar()->setValue(overview->verticalScrollBar()->maximum());
                    return reading(shown);
                },
                120000))
            fail(shown ? "the cards show no miniatures" : "the hidden cards' screens are still read");
        if (shown)
            for (int row = 0; row < machines; ++row)
                if (!ui::ScreenThumbnails::onScreen(*cards->viewport(),
                                                    cards->visualRect(cards->model()->index(row, 0))))
                    fail("not every card is in view");
    };
    const auto measure = [&](bool shown) {
        showCards(shown);
        bench::awaitQuietHost(0.3);
        received = 0;
        const double before = processorSeconds();
        const auto start = std::chrono::steady_clock::now();
        QTest::qWait(static_cast<int>(std::chrono::milliseconds(roundLength).count()));
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double share = (processorSeconds() - before) / seconds;
        if (shown) std::printf("miniatures: %.2f a second for each machine\n", received / seconds / machines);
        return share;
    };

    // The firmware takes a while under emulation before its shell answers.
    showCards(true);
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < 240s) {
        received = 0;
        QTest::qWait(5000);
        if (received >= machines * 4) break;
    }
    std::vector<double> ratios;
    for (int round = 0; round < rounds; ++round) {
        double with = 0, without = 0;
        if (round % 2 == 0) {
            with = measure(true);
            without = measure(false);
        } else {
            without = measure(false);
            with = measure(true);
        }
        ratios.push_back((with - without) * 100 / machines);
        std::printf("round %d: window %.2f%% of a core with miniatures, %.2f%% without: %.3f%% a machine\n", round + 1,
                    with * 100, without * 100, ratios.back());
    }
    typists.clear();
    for (const Machine& machine : made) library.stop(machine, true);
    if (!QTest::qWaitFor(
            [&] {
                return std::all_of(made.begin(), made.end(),
                                   [&](const Machine& m) { return library.state(m.id) == RunState::stopped; });
            },
            60000))
        fail("the machines do not stop");
    bench::report("thumbnails", bench::median(ratios), goal);
    return 0;
}
