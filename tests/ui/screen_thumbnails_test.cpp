// Miniatures of running machines' screens in the library window, read from a
// scripted VNC server: shown in the machine's card and banner while they are
// in view, not read while out of view or once the machine stops, and asked
// for at most once a second.
#include "ui/console/screen_thumbnails.h"

#include <QElapsedTimer>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>

#include "tests/ui/console_vnc_peer.h"
#include "tests/ui/ui_fixture.h"
#include "ui/library_window/library_view.h"
#include "ui/library_window/machine_list_model.h"

namespace kestrel::ui::testing {
namespace {

constexpr QSize screen(640, 400);
constexpr std::uint32_t red = 0xff0000, blue = 0x1f4fa0;

class ScreenThumbnailsTest : public UIFixture {
public:
    std::filesystem::path socket = directory.path() / "vnc.sock";
    std::unique_ptr<ScriptedVNCPeer> peer;

    void SetUp() override {
        UIFixture::SetUp();
        backend->displaySocket = socket;
        peer = std::make_unique<ScriptedVNCPeer>(socket, screen);
    }
    void TearDown() override {
        UIFixture::TearDown();
        peer.reset();
    }

    Machine running(const std::string& name) {
        const Machine machine = add(name, GuestOS::linux);
        library->run(machine);
        EXPECT_TRUE(reaches(machine, RunState::running));
        return machine;
    }
    ScreenThumbnails& thumbnails() const { return find<LibraryView>("libraryView")->thumbnails(); }
    QListView* cards() const { return find<QListView>("machineCards"); }
    QScrollBar* overviewScroll() const { return find<QScrollArea>("overview")->verticalScrollBar(); }
    QRect card(int row) const { return cards()->visualRect(cards()->model()->index(row, 0)); }
    bool cardInView(int row) const { return ScreenThumbnails::onScreen(*cards()->viewport(), card(row)); }
    // The window at its smallest shows the hero and the systems, not the
    // cards below them, until the overview is scrolled down.
    void showCards(bool shown) {
        window->resize(window->minimumSize());
        QApplication::processEvents();
        overviewScroll()->setValue(shown ? overviewScroll()->maximum() : 0);
        QApplication::processEvents();
    }
    // A whole screen: a dark desktop with a red window on it.
    void paintScreen() {
        peer->sendRectangle(QRect(QPoint(), screen), blue);
        peer->sendRectangle(QRect(120, 80, 400, 240), red);
    }
    int requests() const { return static_cast<int>(peer->messages(ScriptedVNCPeer::updateRequest).size()); }
    static int pixelsOf(const QImage& image, std::uint32_t colour, const QRect& area) {
        int count = 0;
        const QImage converted = image.convertToFormat(QImage::Format_RGB32);
        for (int y = area.top(); y <= area.bottom() && y < converted.height(); ++y)
            for (int x = area.left(); x <= area.right() && x < converted.width(); ++x)
                count += (converted.pixel(x, y) & 0xffffff) == colour;
        return count;
    }
};

TEST_F(ScreenThumbnailsTest, ARunningMachineInViewShowsItsScreenInItsCardAndBanner) {
    const Machine machine = running("Ubuntu");
    open();
    showCards(true);
    ASSERT_TRUE(cardInView(0));
    thumbnails().refresh();
    ASSERT_TRUE(peer->receives(ScriptedVNCPeer::updateRequest));
    // The first request asks for the whole screen.
    EXPECT_EQ(peer->messages(ScriptedVNCPeer::updateRequest).front().bytes[1], 0);
    peer->sendRectangle(QRect(QPoint(), screen), blue);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !thumbnails().thumbnail(machine.id).isNull(); }, 10000));
    EXPECT_EQ(thumbnails().thumbnail(machine.id).size(), ScreenThumbnails::bound);
    thumbnails().refresh();
    ASSERT_TRUE(QTest::qWaitFor([&] { return requests() == 2; }, 10000));
    EXPECT_EQ(peer->messages(ScriptedVNCPeer::updateRequest).back().bytes[1], 1) << "incremental";
    peer->sendRectangle(QRect(120, 80, 400, 240), red);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return pixelsOf(thumbnails().thumbnail(machine.id), red, QRect(0, 0, 320, 200)) > 0; }, 10000));

    // The card draws it left of the state pill, and the banner in place of
    // the system's icon.
    QTest::qWait(50);
    EXPECT_GT(pixelsOf(cards()->viewport()->grab().toImage(), red, card(0)), 500);
    screenshot(*window, "library-thumbnails");
    find<LibraryView>("libraryView")->setSelected(machine.id);
    auto* icon = find<QLabel>("bannerIcon");
    ASSERT_NE(icon, nullptr);
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return pixelsOf(icon->pixmap().toImage(), red, icon->pixmap().rect()) > 0; }, 10000));
    EXPECT_EQ(icon->pixmap().deviceIndependentSize().toSize(), QSize(128, 80));
    screenshot(*window, "detail-thumbnail");
}

// Out of view is out of mind: a card scrolled away or the detail of another
// machine reads no screen; the machine shown again is read again.
TEST_F(ScreenThumbnailsTest, OnlyMachinesInViewAreRead) {
    const Machine machine = running("Ubuntu");
    const Machine other = add("Fedora", GuestOS::linux);
    open();
    showCards(false);
    ASSERT_FALSE(cardInView(0));
    thumbnails().refresh();
    EXPECT_FALSE(thumbnails().isReading(machine.id));

    showCards(true);
    thumbnails().refresh();
    EXPECT_TRUE(thumbnails().isReading(machine.id));
    ASSERT_TRUE(peer->receives(ScriptedVNCPeer::updateRequest));
    paintScreen();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !thumbnails().thumbnail(machine.id).isNull(); }, 10000));

    showCards(false);
    thumbnails().refresh();
    EXPECT_FALSE(thumbnails().isReading(machine.id));
    // Its last miniature stays for when it comes back into view.
    EXPECT_FALSE(thumbnails().thumbnail(machine.id).isNull());

    peer.reset();
    peer = std::make_unique<ScriptedVNCPeer>(socket, screen);
    find<LibraryView>("libraryView")->setSelected(other.id);
    QApplication::processEvents();
    thumbnails().refresh();
    EXPECT_FALSE(thumbnails().isReading(machine.id));
    EXPECT_FALSE(thumbnails().isReading(other.id));

    // Its own detail shows it.
    find<LibraryView>("libraryView")->setSelected(machine.id);
    QApplication::processEvents();
    thumbnails().refresh();
    EXPECT_TRUE(thumbnails().isReading(machine.id));
    EXPECT_TRUE(peer->receives(ScriptedVNCPeer::updateRequest));
}

TEST_F(ScreenThumbnailsTest, AStoppedMachineIsNoLongerReadAndLosesItsMiniature) {
    const Machine machine = running("Ubuntu");
    open();
    showCards(true);
    thumbnails().refresh();
    ASSERT_TRUE(peer->receives(ScriptedVNCPeer::updateRequest));
    paintScreen();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !thumbnails().thumbnail(machine.id).isNull(); }, 10000));

    library->stop(machine, true);
    ASSERT_TRUE(reaches(machine, RunState::stopped));
    EXPECT_FALSE(thumbnails().isReading(machine.id));
    EXPECT_TRUE(thumbnails().thumbnail(machine.id).isNull());
    thumbnails().refresh();
    EXPECT_FALSE(thumbnails().isReading(machine.id));
    QTest::qWait(50);
    EXPECT_EQ(pixelsOf(cards()->viewport()->grab().toImage(), red, card(0)), 0);
}

// However often the window asks, the server sees one request a second at
// most, and none while the last one is unanswered (an idle screen).
TEST_F(ScreenThumbnailsTest, ServerIsAskedAtMostOnceASecondAndNeverTwiceAtOnce) {
    running("Ubuntu");
    open();
    showCards(true);
    thumbnails().refresh();
    ASSERT_TRUE(peer->receives(ScriptedVNCPeer::updateRequest));
    QElapsedTimer unanswered;
    unanswered.start();
    while (unanswered.elapsed() < 1500) {
        thumbnails().refresh();
        QTest::qWait(20);
    }
    EXPECT_EQ(requests(), 1);

    peer->forget();
    paintScreen();
    QElapsedTimer answered;
    answered.start();
    int replied = 0;
    while (answered.elapsed() < 3500) {
        thumbnails().refresh();
        if (requests() > replied) {
            ++replied;
            peer->sendRectangle(QRect(0, 0, 8, 8), replied % 2 ? red : blue);
        }
        QTest::qWait(20);
    }
    const auto seconds = answered.elapsed() / 1000;
    EXPECT_LE(requests(), seconds + 1);
    EXPECT_GE(requests(), 2);
}

}  // namespace
}  // namespace kestrel::ui::testing
