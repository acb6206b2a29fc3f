#pragma once
// Named system symbols ("plus", "terminal.fill", ...) drawn as monochrome
// glyphs. One table maps each name either to an icon of the application's
// icon theme (Breeze Dark, which the application selects itself so that it
// looks the same on every desktop) or to a glyph painted here, for the few
// the theme lacks.
#include <QIcon>
#include <QPixmap>
#include <QRectF>
#include <string_view>

class QPainter;

namespace kestrel::ui::Symbols {

inline constexpr const char* iconTheme = "breeze-dark";

// Points Qt's icon loader at the system's icon folders and selects the
// theme, so that standard dialogs draw from it as well.
void useIconTheme();

bool known(std::string_view name);
// Whether the name maps to a glyph that can be drawn here (a painted glyph,
// or a theme icon that is installed).
bool available(std::string_view name);

// The glyph in one colour, size × size device-independent pixels; cached.
QPixmap pixmap(std::string_view name, int size, const QColor& colour, qreal devicePixelRatio = 1.0);
// Draws the glyph centred in the largest square that fits the rectangle.
void paint(QPainter& painter, std::string_view name, const QRectF& rect, const QColor& colour);
// The same, drawn afresh instead of from the cache: for painting on images
// on any thread.
void paintUncached(QPainter& painter, std::string_view name, const QRectF& rect, const QColor& colour);
// For buttons: the glyph at the usual small sizes, in the colour.
QIcon icon(std::string_view name, const QColor& colour);

}  // namespace kestrel::ui::Symbols
