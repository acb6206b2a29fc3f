// Each glyph is drawn in a unit square (0…1 on both axes) that the painter's
// transform maps onto the target. Cut-outs clear pixels, so these draw into
// a transparent image of their own (see symbols.cpp), never onto a widget.
#include "ui/widgets/painted_symbols.h"

#include <QPainter>
#include <QPainterPath>

namespace kestrel::ui::PaintedSymbols {

namespace {

// Saves the painter and maps the unit square onto the target.
class UnitSquare {
public:
    // The translation comes before the scaling, so a point (x, y) lands at the square's corner
    // plus x widths and y heights. With a square of side 40 at (10, 20), the point (0.5, 0.25)
    // lands at (30, 30).
    UnitSquare(QPainter& painter, const QRectF& square) : painter_(painter) {
        painter_.save();
        painter_.setRenderHint(QPainter::Antialiasing);
        painter_.translate(square.topLeft());
        painter_.scale(square.width(), square.height());
    }
    // Pairs with the save in the constructor, so a glyph function leaves the transform and render
    // hint as it found them.
    ~UnitSquare() { painter_.restore(); }

private:
    QPainter& painter_;
};

// The width is in units of the square and scales with the glyph: 0.07 on a square of 100 pixels is
// 7 pixels. Round caps reach half the width past the ends of a path.
QPen stroke(const QColor& colour, double width) {
    QPen pen(colour, width);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    return pen;
}

// Erases along the path what was painted before, so the fill has to come first. Clear ignores the
// pen's colour; only its width, caps and joins matter. The restore brings normal painting back for
// strokes that follow, such as the stem of leaf.
void clearWith(QPainter& painter, const QPainterPath& path, const QPen& pen) {
    painter.save();
    painter.setCompositionMode(QPainter::CompositionMode_Clear);
    painter.strokePath(path, pen);
    painter.restore();
}

}  // namespace

void appleLogo(QPainter& painter, const QRectF& square, const QColor& colour) {
    UnitSquare unit(painter, square);
    // Two shoulders meeting in a dimple at the top, two lobes at the bottom,
    // and a bite out of the right side.
    QPainterPath body;
    body.moveTo(0.50, 0.31);
    body.cubicTo(0.56, 0.27, 0.66, 0.24, 0.74, 0.26);
    body.cubicTo(0.82, 0.28, 0.88, 0.33, 0.91, 0.39);
    // Both control points lie well left of the curve's ends at 0.91 and 0.93, which pulls the edge
    // in to about 0.83 halfway down.
    body.cubicTo(0.80, 0.45, 0.79, 0.62, 0.93, 0.67);
    body.cubicTo(0.90, 0.77, 0.84, 0.88, 0.77, 0.93);
    body.cubicTo(0.72, 0.97, 0.66, 0.97, 0.61, 0.95);
    body.cubicTo(0.55, 0.92, 0.45, 0.92, 0.39, 0.95);
    body.cubicTo(0.34, 0.97, 0.28, 0.97, 0.23, 0.92);
    body.cubicTo(0.13, 0.83, 0.07, 0.70, 0.07, 0.56);
    body.cubicTo(0.07, 0.38, 0.18, 0.26, 0.31, 0.26);
    body.cubicTo(0.39, 0.26, 0.45, 0.29, 0.50, 0.31);
    body.closeSubpath();
    // The leaf ends at y 0.235, above the dimple at 0.31, so the two shapes stay apart.
    QPainterPath leaf;
    leaf.moveTo(0.50, 0.235);
    leaf.cubicTo(0.49, 0.14, 0.56, 0.06, 0.67, 0.04);
    leaf.cubicTo(0.68, 0.14, 0.61, 0.22, 0.50, 0.235);
    leaf.closeSubpath();
    painter.fillPath(body, colour);
    painter.fillPath(leaf, colour);
}

void windowsTiles(QPainter& painter, const QRectF& square, const QColor& colour) {
    UnitSquare unit(painter, square);
    // Two tiles and the gap fill the middle 0.8: a side is 0.73 / 2 = 0.365, so tiles start at 0.1
    // and 0.535 and the last ends at 0.9.
    const double start = 0.1, gap = 0.07, side = (0.8 - gap) / 2;
    for (int row = 0; row < 2; ++row) {
        for (int column = 0; column < 2; ++column) {
            QPainterPath tile;
            tile.addRoundedRect(QRectF(start + column * (side + gap), start + row * (side + gap), side, side), 0.05,
                                0.05);
            painter.fillPath(tile, colour);
        }
    }
}

void terminal(QPainter& painter, const QRectF& square, const QColor& colour) {
    UnitSquare unit(painter, square);
    QPainterPath screen;
    screen.addRoundedRect(QRectF(0.05, 0.14, 0.9, 0.72), 0.14, 0.14);
    painter.fillPath(screen, colour);
    QPainterPath prompt;
    prompt.moveTo(0.22, 0.33);
    prompt.lineTo(0.38, 0.47);
    prompt.lineTo(0.22, 0.61);
    // Starts a second, separate stroke in the same path, so the angle and the line after it are
    // cut in one go.
    prompt.moveTo(0.47, 0.64);
    prompt.lineTo(0.74, 0.64);
    clearWith(painter, prompt, stroke(Qt::black, 0.085));
}

namespace {

// Works in unit coordinates, so the caller must hold a UnitSquare while it runs.
void stackLayers(QPainter& painter, const QColor& colour, bool filledTop) {
    QPainterPath top;
    top.moveTo(0.5, 0.08);
    top.lineTo(0.93, 0.31);
    top.lineTo(0.5, 0.54);
    top.lineTo(0.07, 0.31);
    top.closeSubpath();
    const QPen pen = stroke(colour, 0.075);
    // The filled top is stroked with the same pen as the hollow one, so both variants have the
    // same outer size.
    if (filledTop) {
        painter.fillPath(top, colour);
        painter.strokePath(top, pen);
    } else {
        painter.strokePath(top, pen);
    }
    // Only the front edge of each lower layer shows. The lowest point is 0.68 + 0.23 = 0.91, and
    // half the pen's width adds about 0.04, so it stays inside the square.
    for (const double y : {0.5, 0.68}) {
        QPainterPath layer;
        layer.moveTo(0.07, y);
        layer.lineTo(0.5, y + 0.23);
        layer.lineTo(0.93, y);
        painter.strokePath(layer, pen);
    }
}

}  // namespace

void stack(QPainter& painter, const QRectF& square, const QColor& colour) {
    UnitSquare unit(painter, square);
    stackLayers(painter, colour, false);
}

void stackFilled(QPainter& painter, const QRectF& square, const QColor& colour) {
    UnitSquare unit(painter, square);
    stackLayers(painter, colour, true);
}

void memoryChip(QPainter& painter, const QRectF& square, const QColor& colour) {
    UnitSquare unit(painter, square);
    const QPen pen = stroke(colour, 0.07);
    QPainterPath board;
    board.addRoundedRect(QRectF(0.06, 0.26, 0.88, 0.4), 0.05, 0.05);
    painter.strokePath(board, pen);
    // The chips start at 0.17, 0.41 and 0.65 with 0.08 between them.
    for (int chip = 0; chip < 3; ++chip) painter.fillRect(QRectF(0.17 + chip * 0.24, 0.37, 0.16, 0.18), colour);
    QPainterPath pins;
    for (int pin = 0; pin < 7; ++pin) {
        // The pins run from x 0.17 to 0.83 and hang from the board's lower edge at 0.26 + 0.4 =
        // 0.66.
        const double x = 0.17 + pin * 0.11;
        pins.moveTo(x, 0.66);
        pins.lineTo(x, 0.78);
    }
    painter.strokePath(pins, stroke(colour, 0.06));
}

// The theme's processor icons are multicoloured and read as a solid block
// once tinted; this one is drawn in outline like the memory chip.
void processor(QPainter& painter, const QRectF& square, const QColor& colour) {
    UnitSquare unit(painter, square);
    QPainterPath body;
    body.addRoundedRect(QRectF(0.22, 0.22, 0.56, 0.56), 0.06, 0.06);
    painter.strokePath(body, stroke(colour, 0.07));
    painter.fillRect(QRectF(0.38, 0.38, 0.24, 0.24), colour);
    QPainterPath pins;
    for (int pin = 0; pin < 3; ++pin) {
        // One offset serves all four sides: 0.34, 0.50 and 0.66, symmetric about the middle. The
        // body's outline reaches out to 0.185, so pins that end at 0.2 touch it.
        const double along = 0.34 + pin * 0.16;
        pins.moveTo(along, 0.08);
        pins.lineTo(along, 0.2);
        pins.moveTo(along, 0.8);
        pins.lineTo(along, 0.92);
        pins.moveTo(0.08, along);
        pins.lineTo(0.2, along);
        pins.moveTo(0.8, along);
        pins.lineTo(0.92, along);
    }
    painter.strokePath(pins, stroke(colour, 0.06));
}

void arrowUpRight(QPainter& painter, const QRectF& square, const QColor& colour) {
    UnitSquare unit(painter, square);
    QPainterPath arrow;
    arrow.moveTo(0.24, 0.76);
    arrow.lineTo(0.74, 0.26);
    // Lifts the pen, so that the shaft is not joined to the left end of the head; they meet at the
    // corner (0.74, 0.26).
    arrow.moveTo(0.34, 0.26);
    arrow.lineTo(0.74, 0.26);
    arrow.lineTo(0.74, 0.66);
    painter.strokePath(arrow, stroke(colour, 0.1));
}

void leaf(QPainter& painter, const QRectF& square, const QColor& colour) {
    UnitSquare unit(painter, square);
    QPainterPath blade;
    blade.moveTo(0.2, 0.8);
    blade.cubicTo(0.08, 0.42, 0.36, 0.12, 0.9, 0.1);
    blade.cubicTo(0.92, 0.62, 0.6, 0.9, 0.2, 0.8);
    painter.fillPath(blade, colour);
    QPainterPath vein;
    vein.moveTo(0.3, 0.7);
    vein.cubicTo(0.45, 0.5, 0.6, 0.36, 0.76, 0.24);
    clearWith(painter, vein, stroke(Qt::black, 0.06));
    // Drawn after the vein is cut, because the two meet at (0.3, 0.7) and the cut would otherwise
    // eat into the stem's end.
    QPainterPath stem;
    stem.moveTo(0.1, 0.92);
    stem.lineTo(0.3, 0.7);
    painter.strokePath(stem, stroke(colour, 0.07));
}

}  // namespace kestrel::ui::PaintedSymbols
