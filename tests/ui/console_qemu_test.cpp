// The console of a Linux machine on the real QEMU (EDK2 firmware, no operating
// system, software emulation): the window shows the firmware's screen through
// QEMU's VNC server, takes input, follows pause and closes when the machine
// stops.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QKeyEvent>
#include <QToolButton>

#include "engine/hv/qemu_backend.h"
#include "tests/ui/ui_fixture.h"
#include "ui/console_connection.h"
#include "ui/console_display.h"
#include "ui/console_view.h"
#include "ui/console_windows.h"
#include "ui/state_pill.h"

namespace kestrel::ui {
namespace {

class ConsoleQEMUTest : public testing::UIFixture {
public:
    ConsoleWindows consoles;

    void SetUp() override {
        QEMUTools tools;
        if (::access(tools.armBinary.c_str(), X_OK) != 0) GTEST_SKIP() << tools.armBinary << " is not installed";
        // Software emulation on every host, so runs with and without KVM see the same guest.
        tools.hardwareAcceleration = false;
        tools.save(settings);
        host = HostFacts::current();
        host.activeCPUs = std::max<std::int64_t>(host.activeCPUs, 2);
        host.physicalMemory = std::max<std::uint64_t>(host.physicalMemory, 16 * testing::GiB);
        library = std::make_unique<VMLibrary>(
            root, settings, std::make_shared<hv::QEMUBackend>([tools] { return tools; }, host), host, &consoles);
        consoles.attach(*library);
    }
    void TearDown() override {
        consoles.closeAll();
        UIFixture::TearDown();
    }

    // Some pixel of the frame is not black.
    static bool drawsSomething(ConsoleDisplay& display) {
        bool lit = false;
        display.connection()->drawFrame([&](const QImage& frame) {
            for (int y = 0; y < frame.height() && !lit; y += 4) {
                const auto* line = reinterpret_cast<const QRgb*>(frame.constScanLine(y));
                for (int x = 0; x < frame.width() && !lit; x += 4) lit = (line[x] & 0xffffff) != 0;
            }
        });
        return lit;
    }
};

TEST_F(ConsoleQEMUTest, ShowsTheFirmwareScreenTakesInputFollowsPauseAndClosesWithTheMachine) {
    auto machine = Machine::make(Uuid::random(), "Firmware", GuestOS::linux, GuestArchitecture::arm64, 2, 1, 1);
    machine.network = VMNetwork::offline;
    library->store().create(machine, host);
    library->reload();
    library->run(machine);
    ASSERT_TRUE(QTest::qWaitFor([&] { return library->state(machine.id) == RunState::running; }, 60000))
        << library->error().value_or("");

    QPointer<ConsoleWindow> window = consoles.window(machine.id);
    ASSERT_TRUE(window);
    ConsoleDisplay& display = window->view().display();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !display.frameSize().isEmpty(); }, 30000));
    EXPECT_TRUE(display.isConnected());
    // The firmware draws its logo or its shell on the virtio-gpu screen.
    ASSERT_TRUE(QTest::qWaitFor([&] { return drawsSomething(display); }, 120000));
    const QRectF shown = display.frameRect();
    EXPECT_TRUE(QRectF(display.rect()).contains(shown));
    EXPECT_NEAR(shown.width() / shown.height(), double(display.frameSize().width()) / display.frameSize().height(),
                0.01);
    screenshot(*window, "console-firmware");

    // A key (Escape, X11 code 9) and a pointer move go to QEMU; a message it
    // could not read would end the connection before the pause below is done.
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier, 9, 0xff1b, 0);
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_Escape, Qt::NoModifier, 9, 0xff1b, 0);
    QApplication::sendEvent(&display, &press);
    QApplication::sendEvent(&display, &release);
    QTest::mouseMove(&display, display.rect().center());
    QTest::mouseClick(&display, Qt::LeftButton, {}, display.rect().center());

    library->pauseOrResume(machine);
    ASSERT_TRUE(QTest::qWaitFor([&] { return library->state(machine.id) == RunState::paused; }, 30000));
    EXPECT_EQ(window->findChild<StatePill*>(QStringLiteral("consoleState"))->state(), RunState::paused);
    EXPECT_EQ(window->findChild<QToolButton*>(QStringLiteral("consolePauseResume"))->property("symbol").toString(),
              QStringLiteral("play.fill"));
    EXPECT_TRUE(display.isConnected());

    library->stop(machine, true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window; }, 30000));
    EXPECT_EQ(library->state(machine.id), RunState::stopped);
}

}  // namespace
}  // namespace kestrel::ui
