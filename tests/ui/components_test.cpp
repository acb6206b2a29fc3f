// The shared components, checked by what they draw.
#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <QPixmapCache>
#include <fstream>
#include <future>

#include "tests/core/temporary_directory.h"
#include "ui/library_window/system_artwork.h"
#include "ui/widgets/app_mark.h"
#include "ui/widgets/os_badge.h"
#include "ui/widgets/state_pill.h"
#include "ui/widgets/symbols.h"
#include "ui/widgets/theme.h"

namespace kestrel::ui {
namespace {

using kestrel::testing::TemporaryDirectory;

// Paints each component into a small off-screen image and judges it by single pixels or by
// counting them. canvas() starts fully transparent, so any alpha found later was painted by the
// component, and near() compares colours with room for blending. Painting is unscaled, so a
// component's points are the image's pixels. The symbol tests work on whole glyphs instead: they
// count the inked pixels and compare complete images.
QImage canvas(int width, int height) {
    QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    return image;
}

// Compares channel by channel: 100 against 112 passes, against 113 it does not. Alpha is ignored,
// so a caller that must tell faint paint from solid checks it separately.
bool near(QColor a, QColor b, int tolerance = 12) {
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

TEST(StatePillTest, ShowsTheDisplayTextAndAnAccentDotOnlyWhileRunning) {
    const std::pair<RunState, const char*> cases[] = {
        {RunState::stopped, "Stopped"}, {RunState::saved, "Saved session"},    {RunState::starting, "Starting"},
        {RunState::running, "Running"}, {RunState::paused, "Paused"},          {RunState::installing, "Installing"},
        {RunState::busy, "Working"},    {RunState::stopping, "Shutting down"},
    };
    for (const auto& [state, text] : cases) {
        EXPECT_EQ(StatePill::label(state).toStdString(), text);
        QImage image = canvas(200, 30);
        QPainter painter(&image);
        StatePill::paint(painter, QPointF(0, 0), state);
        painter.end();
        // The dot's centre: padding 8, dot 5, pill 20 high.
        const QColor dot = image.pixelColor(10, 10);
        // Painted at the origin, the dot spans 8 to 13 across and 7.5 to 12.5 down, so pixel (10,
        // 10) lies well inside it and edge blending does not reach it.
        EXPECT_TRUE(near(dot, state == RunState::running ? Theme::accent : Theme::muted)) << text;
    }
}

TEST(OSBadgeTest, ACornerRadiusOf27AndA43PointSymbolAtSize100) {
    for (const GuestOS os : allGuestOSes) {
        QImage image = canvas(100, 100);
        QPainter painter(&image);
        OSBadge::paint(painter, QRectF(0, 0, 100, 100), os);
        painter.end();
        const QColor colour = Theme::systemColour(os);
        // Outside a 27-point corner arc, inside the tile along the edges.
        EXPECT_EQ(image.pixelColor(6, 6).alpha(), 0) << rawValue(os);
        // The arc's centre is (27, 27). The middle of pixel (6, 6) is 20.5 × 1.414 = 29 away,
        // outside the radius, and that of pixel (10, 10) is 16.5 × 1.414 = 23.3 away, inside it.
        // The pair brackets the radius rather than fixing it at exactly 27.
        EXPECT_GT(image.pixelColor(10, 10).alpha(), 0) << rawValue(os);
        // The middle of the top edge has no corner arc, so the tile must reach right up to it.
        EXPECT_GT(image.pixelColor(50, 1).alpha(), 0) << rawValue(os);
        // The symbol's strong colour stays within the centred 43-point square
        // and fills a fair part of it.
        int strong = 0;
        for (int y = 0; y < 100; ++y) {
            for (int x = 0; x < 100; ++x) {
                // Colour alone would not do: pixelColor() undoes the premultiplying, so a faint
                // tint of the system colour reads as nearly the same colour. The alpha floor of
                // 200 leaves such pixels out.
                if (!near(image.pixelColor(x, y), colour, 30) || image.pixelColor(x, y).alpha() < 200) continue;
                ++strong;
                // A centred 43-point square runs from 28.5 to 71.5; the bounds round that outwards
                // to whole pixels.
                EXPECT_TRUE(x >= 28 && x <= 72 && y >= 28 && y <= 72) << rawValue(os) << " at " << x << "," << y;
            }
        }
        // About a sixth of the square's 43 × 43 = 1849 pixels: enough to fail a missing or tiny
        // symbol while allowing thin shapes.
        EXPECT_GT(strong, 300) << rawValue(os);
    }
}

TEST(AppMarkTest, DrawsBrandImageWhenReadableElseTheAccentTile) {
    TemporaryDirectory resources;
    // Samples a point near the left edge at half height, away from the corners and from whatever
    // is drawn in the middle.
    const auto centreLeft = [&](const std::filesystem::path& folder) {
        QImage image = canvas(64, 64);
        QPainter painter(&image);
        AppMark::paint(painter, QRectF(0, 0, 64, 64), folder);
        painter.end();
        return image.pixelColor(8, 32);
    };
    EXPECT_TRUE(near(centreLeft(resources.path()), Theme::accent)) << "no Brand.png";

    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // next painting reads it.
    std::ofstream(resources.path() / AppMark::brandFile) << "not an image";
    EXPECT_TRUE(near(centreLeft(resources.path()), Theme::accent)) << "unreadable Brand.png";

    QImage brand(16, 16, QImage::Format_RGB32);
    brand.fill(Qt::red);
    // Overwrites the unreadable file under the same name, so the last check would also fail if the
    // earlier failure were remembered. The image is plain red, so scaling it from 16 to 64 cannot
    // change the sampled colour.
    ASSERT_TRUE(brand.save(QString::fromStdString((resources.path() / AppMark::brandFile).string()), "PNG"));
    EXPECT_TRUE(near(centreLeft(resources.path()), Qt::red)) << "Brand.png";
}

// Every symbol the views name draws a glyph, from the theme or painted, and
// the three systems' symbols are different pictures.
TEST(SymbolsTest, EveryNamedSymbolDraws) {
    const char* names[] = {"apple.logo",
                           "square.split.2x2.fill",
                           "terminal.fill",
                           "square.stack.3d.up",
                           "square.stack.3d.up.fill",
                           "memorychip",
                           "arrow.up.right",
                           "leaf",
                           "square.grid.2x2",
                           "slider.horizontal.3",
                           "lifepreserver",
                           "magnifyingglass",
                           "plus",
                           "power",
                           "chevron.right",
                           "ellipsis",
                           "minus",
                           "macwindow",
                           "macwindow.on.rectangle",
                           "xmark"};
    for (const char* name : names) {
        ASSERT_TRUE(Symbols::available(name)) << name;
        const QImage glyph = Symbols::pixmap(name, 24, Qt::white).toImage();
        int inked = 0;
        for (int y = 0; y < glyph.height(); ++y)
            for (int x = 0; x < glyph.width(); ++x) inked += glyph.pixelColor(x, y).alpha() > 128;
        EXPECT_GT(inked, 6) << name;
        // Together with the lower bound this rules out a blank picture and a solid block: more
        // than 6 and fewer than 564 of the 576 pixels may be inked.
        EXPECT_LT(inked, 24 * 24 - 12) << name;
    }
    EXPECT_FALSE(Symbols::known("no.such.symbol"));

    std::vector<QImage> systems;
    for (const GuestOS os : allGuestOSes) systems.push_back(Symbols::pixmap(symbol(os), 32, Qt::white).toImage());
    // Three systems make three pairs, and all are compared, since two unequal pairs would still
    // let the third be alike.
    EXPECT_NE(systems[0], systems[1]);
    EXPECT_NE(systems[1], systems[2]);
    EXPECT_NE(systems[0], systems[2]);
}

// Glyphs drawn without the cache, several threads at once (the overview's
// artwork is drawn on one while the window is built), are the cached ones.
TEST(SymbolsTest, UncachedGlyphsFromOtherThreadsMatchTheCachedOnes) {
    // Size, colour and canvas are the same on both paths, so a difference between two images can
    // come only from the way the glyph was drawn.
    const auto drawn = [](const char* name, bool cached) {
        QImage image(24, 24, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        if (cached)
            Symbols::paint(painter, name, QRectF(0, 0, 24, 24), Qt::white);
        else
            Symbols::paintUncached(painter, name, QRectF(0, 0, 24, 24), Qt::white);
        return image;
    };
    const char* names[] = {"apple.logo", "terminal.fill", "magnifyingglass", "power", "folder", "plus"};
    std::vector<std::future<std::vector<QImage>>> threads;
    // The async policy forces real threads; the default could put the work off until get() and run
    // it on this thread, one after another. The captured locals outlive the threads, because get()
    // waits for each.
    for (int thread = 0; thread < 4; ++thread)
        threads.push_back(std::async(std::launch::async, [&] {
            std::vector<QImage> images;
            for (const char* name : names) images.push_back(drawn(name, false));
            return images;
        }));
    for (auto& thread : threads) {
        // get() may be called once per future, so the images are kept for the whole comparison.
        // The cached glyphs are drawn here, on the test's own thread.
        const std::vector<QImage> images = thread.get();
        for (std::size_t index = 0; index < std::size(names); ++index)
            EXPECT_EQ(images[index], drawn(names[index], true)) << names[index];
    }
}

}  // namespace
}  // namespace kestrel::ui
