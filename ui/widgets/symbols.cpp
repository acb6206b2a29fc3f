/*
 * Looks a symbol up by name in a table and renders it in one colour, from a path painter or from
 * an SVG of the icon theme. paint draws through pixmap, which keeps results in QPixmapCache;
 * paintUncached calls render directly, and icon leaves that to an engine that asks when a size is
 * needed. Resolved file names and parsed SVGs live in static tables, and render holds a mutex
 * while it uses them. An unknown name draws nothing visible.
 */
#include "ui/widgets/symbols.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QImage>
#include <QPainter>
#include <QPixmapCache>
#include <QStandardPaths>
#include <QSvgRenderer>
#include <array>
#include <cmath>
#include <memory>
#include <mutex>

#include "ui/widgets/lazy_icon_engine.h"
#include "ui/widgets/painted_symbols.h"

namespace kestrel::ui::Symbols {

namespace {

// Each row of the table sets exactly one of themeIcon and painter; render looks at painter first.
struct Entry {
    std::string_view symbol;
    const char* themeIcon;            // an icon name of the theme, or
    PaintedSymbols::Painter painter;  // a glyph drawn here
};

// Every symbol the views name, in one place.
constexpr std::array table{
    Entry{"apple.logo", nullptr, PaintedSymbols::appleLogo},
    Entry{"square.split.2x2.fill", nullptr, PaintedSymbols::windowsTiles},
    Entry{"terminal.fill", nullptr, PaintedSymbols::terminal},
    Entry{"square.stack.3d.up", nullptr, PaintedSymbols::stack},
    Entry{"square.stack.3d.up.fill", nullptr, PaintedSymbols::stackFilled},
    Entry{"memorychip", nullptr, PaintedSymbols::memoryChip},
    Entry{"arrow.up.right", nullptr, PaintedSymbols::arrowUpRight},
    Entry{"leaf", nullptr, PaintedSymbols::leaf},
    Entry{"square.grid.2x2", "view-list-icons", nullptr},
    Entry{"slider.horizontal.3", "configure", nullptr},
    Entry{"lifepreserver", "help-contents", nullptr},
    Entry{"magnifyingglass", "search", nullptr},
    Entry{"plus", "list-add", nullptr},
    Entry{"power", "system-shutdown", nullptr},
    Entry{"chevron.right", "arrow-right", nullptr},
    Entry{"ellipsis", "overflow-menu", nullptr},
    Entry{"minus", "window-minimize", nullptr},
    Entry{"macwindow", "window-maximize", nullptr},
    Entry{"macwindow.on.rectangle", "window-restore", nullptr},
    Entry{"xmark", "window-close", nullptr},
    Entry{"moon.zzz", "system-suspend", nullptr},
    Entry{"moon", "system-suspend", nullptr},
    Entry{"play.fill", "media-playback-start", nullptr},
    Entry{"play", "media-playback-start", nullptr},
    Entry{"pause", "media-playback-pause", nullptr},
    Entry{"pause.fill", "media-playback-pause", nullptr},
    Entry{"arrow.up.left.and.arrow.down.right", "view-fullscreen", nullptr},
    Entry{"folder", "folder", nullptr},
    Entry{"cpu", nullptr, PaintedSymbols::processor},
    Entry{"internaldrive", "drive-harddisk", nullptr},
    Entry{"display", "video-display", nullptr},
    Entry{"camera", "camera-photo", nullptr},
    Entry{"clock.arrow.circlepath", "deep-history", nullptr},
    Entry{"opticaldisc", "media-optical", nullptr},
    Entry{"arrow.clockwise", "system-reboot", nullptr},
    Entry{"stop.fill", "process-stop", nullptr},
    Entry{"square.and.arrow.down", "document-save", nullptr},
    Entry{"keyboard", "input-keyboard", nullptr},
};

// The pointer refers to the static table, so it stays valid for the whole run; icon relies on
// that.
const Entry* find(std::string_view name) {
    for (const auto& entry : table)
        if (entry.symbol == name) return &entry;
    return nullptr;
}

QStringList iconFolders() {
    QStringList folders;
    for (const QString& data : QStandardPaths::standardLocations(QStandardPaths::GenericDataLocation))
        folders << data + QLatin1String("/icons");
    return folders;
}

// The installed folders of the theme and of the theme it inherits, in the
// order they are searched.
const QStringList& themeFolders() {
    // Built on the first call and then kept, so a theme installed later is not seen by this
    // process.
    static const QStringList folders = [] {
        QStringList found;
        // With the theme in the outer loop, all folders of the first theme come before any of
        // breeze.
        for (const char* theme : {iconTheme, "breeze"}) {
            for (const QString& folder : iconFolders()) {
                const QString candidate = folder + QLatin1Char('/') + QLatin1String(theme);
                if (QFileInfo(candidate).isDir()) found << candidate;
            }
        }
        return found;
    }();
    return folders;
}

// The theme's SVG for an icon, preferring the design size nearest above the
// requested one: the theme draws its small sizes pixel-aligned. Resolved
// once per name and size class.
QString themeFile(const char* icon, int pixels) {
    static QHash<QString, QString> resolved;
    constexpr std::array sizes{16, 22, 32, 48, 64};
    // Becomes the index of the first size that is not below the request, or of the last size: 20
    // picks 22, 48 picks 48 and 100 picks 64.
    std::size_t first = 0;
    while (first + 1 < sizes.size() && sizes[first] < pixels) ++first;
    const QString name = QLatin1String(icon) + QLatin1String(".svg");
    const QString key = name + QLatin1Char('@') + QString::number(sizes[first]);
    if (const auto found = resolved.constFind(key); found != resolved.constEnd()) return *found;

    QString file;
    for (const QString& theme : themeFolders()) {
        // The preferred size, then larger ones, then smaller ones.
        for (std::size_t step = 0; step < sizes.size() && file.isEmpty(); ++step) {
            // Upwards from first, then down from just below it. With first at 2, steps 0 to 2 try
            // 32, 48 and 64; step 3 gives index 5 - 1 - 3 = 1, so 22, and step 4 gives 16.
            const std::size_t index = first + step < sizes.size() ? first + step : sizes.size() - 1 - step;
            for (const char* context : {"actions", "status", "places", "devices", "apps"}) {
                const QString candidate = theme + QLatin1Char('/') + QLatin1String(context) + QLatin1Char('/') +
                                          QString::number(sizes[index]) + QLatin1Char('/') + name;
                if (QFile::exists(candidate)) {
                    file = candidate;
                    break;
                }
            }
        }
        // A file of any size in an earlier theme folder wins over a closer size in a later one.
        if (!file.isEmpty()) break;
    }
    // An empty result is stored too, so a missing icon is searched for on disk once per size
    // class.
    resolved.insert(key, file);
    return file;
}

// Parsed once per file.
QSvgRenderer& svg(const QString& file) {
    static QHash<QString, std::shared_ptr<QSvgRenderer>> renderers;
    // The hash holds pointers, so the renderer returned by reference stays where it is when the
    // hash grows.
    auto& renderer = renderers[file];
    if (!renderer) renderer = std::make_shared<QSvgRenderer>(file);
    return *renderer;
}

QImage render(const Entry& entry, int pixels, const QColor& colour) {
    QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF square(0, 0, pixels, pixels);
    // Path glyphs use neither of the shared tables, so they return before the lock.
    if (entry.painter) {
        entry.painter(painter, square, colour);
        return image;
    }
    // The resolved names and parsed files are shared by every thread.
    static std::mutex theme;
    {
        // Held while drawing too, since one renderer object serves every request for its file.
        const std::lock_guard hold(theme);
        const QString file = themeFile(entry.themeIcon, pixels);
        // With no file the image stays fully transparent.
        if (file.isEmpty()) return image;
        svg(file).render(&painter, square);
    }
    // The theme's glyphs are one colour with a few accents; all take ours.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    // SourceIn keeps the alpha already drawn and replaces the colour: with an opaque colour, a
    // half-covered edge pixel becomes that colour at half alpha, and empty pixels stay empty.
    painter.fillRect(square, colour);
    return image;
}

}  // namespace

void useIconTheme() {
    QIcon::setThemeSearchPaths(iconFolders());
    QIcon::setThemeName(QLatin1String(iconTheme));
    QIcon::setFallbackThemeName(QStringLiteral("breeze"));
}

bool known(std::string_view name) { return find(name) != nullptr; }

bool available(std::string_view name) {
    const Entry* entry = find(name);
    // Asking for 16 is enough, because themeFile goes on to the other sizes when that one is
    // missing.
    return entry && (entry->painter || !themeFile(entry->themeIcon, 16).isEmpty());
}

QPixmap pixmap(std::string_view name, int size, const QColor& colour, qreal devicePixelRatio) {
    const Entry* entry = find(name);
    const int pixels = qMax(1, qRound(size * devicePixelRatio));
    // Size 16 at ratio 2 and size 32 at ratio 1 share an entry, as both are 32 pixels; the ratio
    // is set on the result afterwards.
    const QString key = QStringLiteral("kestrel-symbol:%1:%2:%3")
                            .arg(QLatin1String(name.data(), qsizetype(name.size())))
                            .arg(pixels)
                            .arg(colour.rgba(), 8, 16, QLatin1Char('0'));
    QPixmap result;
    if (!QPixmapCache::find(key, &result)) {
        if (entry) {
            result = QPixmap::fromImage(render(*entry, pixels, colour));
        } else {
            // An unknown name still gets a pixmap of the right size, so callers can draw it
            // without a check.
            result = QPixmap(pixels, pixels);
            result.fill(Qt::transparent);
        }
        QPixmapCache::insert(key, result);
    }
    result.setDevicePixelRatio(devicePixelRatio);
    return result;
}

namespace {

// The glyph's side in device-independent pixels and the pixels per one of
// them it covers, also under a scaling transform.
std::pair<int, qreal> glyphSize(const QPainter& painter, const QRectF& rect) {
    const qreal side = qMin(rect.width(), rect.height());
    if (side <= 0) return {0, 1.0};
    // The determinant is the factor by which the transform scales areas, so its root is the factor
    // along a side: scaling by 2 both ways gives 4 and then 2, and a rotation gives 1.
    const qreal scale = std::sqrt(std::abs(painter.worldTransform().determinant()));
    const qreal ratio = (painter.device() ? painter.device()->devicePixelRatio() : 1.0) * (scale > 0 ? scale : 1.0);
    return {qRound(side), ratio};
}

QRectF centred(const QRectF& rect, int side) {
    return QRectF(rect.center().x() - side / 2.0, rect.center().y() - side / 2.0, side, side);
}

}  // namespace

void paint(QPainter& painter, std::string_view name, const QRectF& rect, const QColor& colour) {
    const auto [side, ratio] = glyphSize(painter, rect);
    if (side <= 0) return;
    const QPixmap glyph = pixmap(name, side, colour, ratio);
    // Rounding to whole pixels can change the size: 13 at ratio 1.25 is 16.25, drawn as 16 pixels
    // or 12.8 units. Centring uses this real size.
    const QSizeF drawn = glyph.deviceIndependentSize();
    const QPointF corner(rect.center().x() - drawn.width() / 2, rect.center().y() - drawn.height() / 2);
    painter.drawPixmap(corner, glyph);
}

// Renders anew on each call and uses QImage throughout, without QPixmap or QPixmapCache, whose use
// is tied to the main thread.
void paintUncached(QPainter& painter, std::string_view name, const QRectF& rect, const QColor& colour) {
    const auto [side, ratio] = glyphSize(painter, rect);
    const Entry* entry = find(name);
    if (side <= 0 || !entry) return;
    painter.drawImage(centred(rect, side), render(*entry, qMax(1, qRound(side * ratio)), colour));
}

QIcon icon(std::string_view name, const QColor& colour) {
    const Entry* entry = find(name);
    if (!entry) return QIcon();
    const QString key = QStringLiteral("kestrel-symbol-icon:%1:%2")
                            .arg(QLatin1String(name.data(), qsizetype(name.size())))
                            .arg(colour.rgba(), 8, 16, QLatin1Char('0'));
    // QIcon takes ownership of the engine. The key needs only name and colour, since the engine
    // adds pixels and mode itself.
    return QIcon(new LazyIconEngine(key, [entry, colour](int pixels) { return render(*entry, pixels, colour); }));
}

}  // namespace kestrel::ui::Symbols
