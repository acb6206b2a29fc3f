/*
 * Declares glyph functions that all have the signature of Painter, so a table can hold them as
 * plain pointers and call them without knowing which glyph it has. Each takes one colour and
 * leaves the painter's state as it was.
 */
#pragma once
// Glyphs the icon theme does not offer, drawn with paths into a square.
#include <QColor>
#include <QRectF>

class QPainter;

namespace kestrel::ui::PaintedSymbols {

using Painter = void (*)(QPainter&, const QRectF&, const QColor&);

void appleLogo(QPainter& painter, const QRectF& square, const QColor& colour);
void windowsTiles(QPainter& painter, const QRectF& square, const QColor& colour);
// Clears part of its own fill to transparent, as leaf does.
void terminal(QPainter& painter, const QRectF& square, const QColor& colour);
void stack(QPainter& painter, const QRectF& square, const QColor& colour);
void stackFilled(QPainter& painter, const QRectF& square, const QColor& colour);
void memoryChip(QPainter& painter, const QRectF& square, const QColor& colour);
void processor(QPainter& painter, const QRectF& square, const QColor& colour);
void arrowUpRight(QPainter& painter, const QRectF& square, const QColor& colour);
void leaf(QPainter& painter, const QRectF& square, const QColor& colour);

}  // namespace kestrel::ui::PaintedSymbols
