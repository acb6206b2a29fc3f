/*
 * Draws a half-transparent black sheet with a pause symbol and a word over its parent widget. It
 * starts hidden and sits in no layout, so it takes the parent's rectangle once when built and
 * again on each resize event it sees through the event filter.
 */
#include "ui/console/paused_overlay.h"

#include <QEvent>
#include <QPainter>

#include "ui/widgets/symbols.h"
#include "ui/widgets/theme.h"

namespace kestrel::ui {

PausedOverlay::PausedOverlay(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("pausedOverlay"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAccessibleName(QLatin1String(text));
    setGeometry(parent->rect());
    parent->installEventFilter(this);
    hide();
}

bool PausedOverlay::eventFilter(QObject* watched, QEvent* event) {
    // Returning false below lets the parent handle the resize itself.
    if (watched == parentWidget() && event->type() == QEvent::Resize) setGeometry(parentWidget()->rect());
    return false;
}

void PausedOverlay::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillRect(rect(), Theme::withOpacity(Qt::black, 0.55));
    const QFont font = Theme::font(22, QFont::Medium);
    const QFontMetrics metrics(font);
    constexpr int symbol = 22, gap = 10;
    // Symbol, gap and text are centred as one group: the text's width plus 32 pixels.
    const int width = symbol + gap + metrics.horizontalAdvance(QLatin1String(text));
    const QPointF corner((this->width() - width) / 2.0, (height() - metrics.height()) / 2.0);
    Symbols::paint(painter, "pause.fill",
                   QRectF(corner.x(), corner.y() + (metrics.height() - symbol) / 2.0, symbol, symbol), Theme::text);
    painter.setFont(font);
    painter.setPen(Theme::text);
    // The rectangle is 32 pixels wider than the text, which left alignment makes harmless.
    painter.drawText(QRectF(corner.x() + symbol + gap, corner.y(), width, metrics.height()),
                     Qt::AlignLeft | Qt::AlignVCenter, QLatin1String(text));
}

}  // namespace kestrel::ui
