// The miniature of a Linux machine's screen on the real QEMU (EDK2 firmware,
// no operating system, software emulation), read beside the open console
// from the same VNC server, both connected.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QScrollArea>
#include <QScrollBar>

#include "tests/ui/real_qemu_consoles.h"
#include "ui/console/console_connection.h"
#include "ui/console/console_view.h"
#include "ui/console/console_windows.h"
#include "ui/console/screen_thumbnails.h"
#include "ui/console/vm_display.h"

namespace kestrel::ui {
namespace {

class ScreenThumbnailsQEMUTest : public testing::RealQEMUConsoles {
public:
    // The miniature shows what the console shows: the console's frame,
    // scaled down alike, differs from it by little on average, and the
    // screen is not blank.
    static bool showsTheConsolesScreen(const QImage& miniature, VMDisplay& display) {
        if (miniature.isNull()) return false;
        QImage expected;
        display.connection()->drawFrame([&](const QImage& frame) {
            expected = frame.scaled(miniature.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        });
        if (expected.size() != miniature.size()) return false;
        long long difference = 0;
        int lit = 0;
        for (int y = 0; y < miniature.height(); ++y)
            for (int x = 0; x < miniature.width(); ++x) {
                const QRgb shown = miniature.pixel(x, y), wanted = expected.pixel(x, y);
                difference += std::abs(qRed(shown) - qRed(wanted)) + std::abs(qGreen(shown) - qGreen(wanted)) +
                              std::abs(qBlue(shown) - qBlue(wanted));
                lit += qGray(shown) > 60;
            }
        return lit > 20 && difference < 3LL * miniature.width() * miniature.height() * 4;
    }
};

TEST_F(ScreenThumbnailsQEMUTest, TheCardShowsTheFirmwareScreenBesideTheOpenConsole) {
    Machine machine;
    QPointer<ConsoleWindow> console = runMachine("Firmware", GuestArchitecture::arm64, machine);
    ASSERT_TRUE(console);

    open();
    auto* overview = find<QScrollArea>("overview");
    overview->verticalScrollBar()->setValue(overview->verticalScrollBar()->maximum());
    ScreenThumbnails& thumbnails = find<LibraryView>("libraryView")->thumbnails();
    VMDisplay& display = console->view().display();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return display.isConnected() && showsTheConsolesScreen(thumbnails.thumbnail(machine.id), display); },
        240000))
        << "reading " << thumbnails.isReading(machine.id) << ", miniature of "
        << thumbnails.thumbnail(machine.id).width() << "x" << thumbnails.thumbnail(machine.id).height();
    screenshot(*window, "library-thumbnail-firmware");
    EXPECT_EQ(thumbnails.thumbnail(machine.id).size(),
              display.frameSize().scaled(ScreenThumbnails::bound, Qt::KeepAspectRatio));

    library->stop(machine, true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return library->state(machine.id) == RunState::stopped; }, 30000));
    EXPECT_FALSE(thumbnails.isReading(machine.id));
    EXPECT_TRUE(thumbnails.thumbnail(machine.id).isNull());
}

}  // namespace
}  // namespace kestrel::ui
