/*
 * Paints a guest system's symbol centred on a rounded tile of the same colour at 10 percent
 * opacity. The static paint does all the drawing and restores the painter afterwards; paintEvent
 * just hands it the widget's area and the stored system.
 */
#include "ui/widgets/os_badge.h"

#include <QPainter>

#include "ui/widgets/symbols.h"
#include "ui/widgets/theme.h"

namespace kestrel::ui {

OSBadge::OSBadge(GuestOS os, int size, QWidget* parent) : QWidget(parent), os_(os) {
    setFixedSize(size, size);
    setAccessibleName(QString::fromUtf8(title(os).data(), title(os).size()));
}

void OSBadge::setOS(GuestOS os) {
    os_ = os;
    setAccessibleName(QString::fromUtf8(title(os).data(), title(os).size()));
    update();
}

void OSBadge::paint(QPainter& painter, const QRectF& square, GuestOS os) {
    const QColor colour = Theme::systemColour(os);
    const double size = square.width();
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Theme::withOpacity(colour, 0.10));
    painter.drawRoundedRect(square, cornerRadius(size), cornerRadius(size));
    const double glyph = symbolSize(size);
    // A tile of 40 has a glyph of 0.43 * 40 = 17.2, which leaves 11.4 free on each side.
    const QRectF target(square.center().x() - glyph / 2, square.center().y() - glyph / 2, glyph, glyph);
    Symbols::paint(painter, symbol(os), target, colour);
    painter.restore();
}

void OSBadge::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paint(painter, QRectF(rect()), os_);
}

}  // namespace kestrel::ui
