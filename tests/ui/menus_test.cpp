// Menus and drop-down lists in the application's style: a disabled entry is
// drawn in the disabled colours, and a drop-down list shows every entry
// whole.
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QMenu>
#include <QTest>

namespace kestrel::ui {
namespace {

// The brightest text pixel of a band of the image, by its lightness.
int brightest(const QImage& image, const QRect& band) {
    // QRect::bottom() and right() are the last row and column inside the band, so both loops run
    // up to and including them. An empty band leaves the result at 0.
    int best = 0;
    for (int y = band.top(); y <= band.bottom(); ++y)
        for (int x = band.left(); x <= band.right(); ++x) best = std::max(best, QColor(image.pixel(x, y)).lightness());
    return best;
}

TEST(Menus, ADisabledEntryIsDrawnDisabled) {
    QMenu menu;
    QAction* enabled = menu.addAction(QStringLiteral("Shut down"));
    QAction* disabled = menu.addAction(QStringLiteral("Save session"));
    disabled->setEnabled(false);
    menu.popup(QPoint(100, 100));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&menu));
    const QImage picture = menu.grab().toImage();
    // Two pixels come off each side, so the frame and the neighbouring rows do not count as text.
    const QRect enabledRow = menu.actionGeometry(enabled).adjusted(2, 2, -2, -2);
    const QRect disabledRow = menu.actionGeometry(disabled).adjusted(2, 2, -2, -2);
    // With enabled text at lightness 255, the disabled entry has to stay below 195 to pass.
    const int bright = brightest(picture, enabledRow), dim = brightest(picture, disabledRow);
    EXPECT_GT(bright, 200) << "enabled text is white";
    EXPECT_LT(dim, bright - 60) << "disabled text is visibly dimmer";

    const QString folder = QStringLiteral(KESTREL_TEST_BINARY_DIR "/screenshots");
    QDir().mkpath(folder);
    EXPECT_TRUE(picture.save(folder + QStringLiteral("/menu-disabled-items.png")));
    menu.close();
}

TEST(Menus, ADropDownListShowsEveryEntryWhole) {
    // QComboBox shows ten entries by default, so the count of 12 covers a list that has to scroll.
    // There only rows 0 to 9 are checked, since the others are rightly out of view.
    for (const int count : {2, 3, 5, 12}) {
        SCOPED_TRACE(count);
        QWidget window;
        auto* box = new QComboBox(&window);
        for (int index = 0; index < count; ++index) box->addItem(QStringLiteral("Entry %1").arg(index));
        window.resize(300, 100);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        box->showPopup();
        QAbstractItemView* list = box->view();
        ASSERT_TRUE(QTest::qWaitFor([&] { return list->isVisible(); }));
        // Layout and resize events may still be queued once the list is visible. They are run
        // first, so the rectangles below are the final ones.
        QApplication::processEvents();
        const QRect viewport = list->viewport()->rect();
        const int shown = std::min(count, box->maxVisibleItems());
        for (int row = 0; row < shown; ++row) {
            const QRect entry = list->visualRect(list->model()->index(row, 0));
            // visualRect() answers in the viewport's coordinates, so both edges compare directly
            // with the viewport's own rectangle.
            EXPECT_TRUE(entry.top() >= viewport.top() && entry.bottom() <= viewport.bottom())
                << "entry " << row << " at " << entry.y() << "+" << entry.height() << " in " << viewport.height();
        }
        box->hidePopup();
    }
}

}  // namespace
}  // namespace kestrel::ui
