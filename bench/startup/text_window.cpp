// References for the startup benchmark: the yardstick's empty main window
// with lines of text in it, in the application's fonts. With "one", a single
// line at the body size; with "scale", one line at each size and weight the
// library window's first frame shows. They tell what the text alone costs:
// the first line reads the font configuration, and each further size loads
// a font engine and draws its glyphs. Usage: text_window one|scale FD
#include <QApplication>
#include <QBoxLayout>
#include <QLabel>
#include <QMainWindow>
#include <cstdlib>
#include <cstring>

#include "bench/startup/first_frame.h"
#include "ui/widgets/theme.h"

using namespace kestrel::ui;

namespace {

// The sidebar, top bar, overview, tiles and cards, as the design sizes them.
struct Size {
    double points;
    QFont::Weight weight;
};
constexpr Size monospacedSizes[] = {{8, QFont::Medium}, {8, QFont::Bold}, {9, QFont::Bold}};
constexpr Size sizes[] = {{9, QFont::Normal},    {9, QFont::DemiBold}, {10, QFont::Normal}, {11, QFont::Normal},
                          {11, QFont::DemiBold}, {12, QFont::Normal},  {12, QFont::Medium}, {13, QFont::Normal},
                          {14, QFont::Medium},   {16, QFont::Medium},  {19, QFont::Medium}, {20, QFont::DemiBold},
                          {25, QFont::Medium},   {47, QFont::Normal}};

QList<QFont> firstFrameTypeScale() {
    QList<QFont> fonts;
    for (const Size& size : monospacedSizes) fonts << Theme::monospaced(size.points, size.weight, 1);
    for (const Size& size : sizes) fonts << Theme::font(size.points, size.weight);
    return fonts;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const bool wholeScale = std::strcmp(argv[1], "scale") == 0;
    const int fd = std::atoi(argv[2]);
    QApplication application(argc, argv);
    QMainWindow window;
    window.resize(1240, 820);
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    const QList<QFont> fonts = wholeScale ? firstFrameTypeScale() : QList<QFont>{Theme::font(13)};
    for (const QFont& font : fonts) {
        auto* line = new QLabel(QStringLiteral("A Mac, a PC, a Linux box. All at home on your computer."));
        line->setFont(font);
        column->addWidget(line);
    }
    column->addStretch();
    window.setCentralWidget(content);
    kestrel::bench::FirstFrame frame(window, fd);
    window.show();
    return QApplication::exec();
}
