/*
 * Paints a tile from stored strings, top to bottom: caption and symbol, value, subtitle. sizeHint
 * adds up the same margins, gaps and font heights that paintEvent lays out, so a change to one
 * needs the same change in the other. The title and symbol are fixed at construction; setValue
 * replaces the rest and asks for a repaint.
 */
#include "ui/widgets/stat_view.h"

#include <QFontMetrics>
#include <QPainter>

#include "ui/widgets/symbols.h"
#include "ui/widgets/theme.h"

namespace kestrel::ui {

namespace {

constexpr int margin = 18, symbolSize = 13, radius = 13;

QFont titleFont() { return Theme::monospaced(8, QFont::Medium, 1); }
QFont valueFont() { return Theme::font(25, QFont::Medium); }
QFont subtitleFont() { return Theme::font(10); }

}  // namespace

StatView::StatView(QString title, QString symbol, QWidget* parent)
    : QWidget(parent), title_(std::move(title)), symbol_(std::move(symbol)) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void StatView::setValue(const QString& value, const QString& subtitle) {
    // Setting the same texts again costs no repaint.
    if (value == value_ && subtitle == subtitle_) return;
    value_ = value;
    subtitle_ = subtitle;
    setAccessibleName(title_ + QLatin1Char(' ') + value_);
    update();
}

QSize StatView::sizeHint() const {
    // The fixed parts come to 18 + 13 + 8 + 2 + 18 = 59; the two text lines add their font
    // heights.
    const int height = margin + symbolSize + 8 + QFontMetrics(valueFont()).height() + 2 +
                       QFontMetrics(subtitleFont()).height() + margin;
    return QSize(220, height);
}

void StatView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Theme::surface);
    painter.drawRoundedRect(QRectF(rect()), radius, radius);

    const QRect inner = rect().adjusted(margin, margin, -margin, -margin);
    painter.setFont(titleFont());
    painter.setPen(Theme::muted);
    const QRect top(inner.left(), inner.top(), inner.width(), symbolSize);
    painter.drawText(top.adjusted(0, 0, -symbolSize - 6, 0), Qt::AlignLeft | Qt::AlignVCenter, title_);
    // QRect::right() is left + width - 1, so the + 1 puts the symbol flush with the inner edge.
    Symbols::paint(painter, symbol_.toStdString(),
                   QRectF(top.right() - symbolSize + 1, top.top(), symbolSize, symbolSize), Theme::muted);

    const QFontMetrics valueMetrics(valueFont());
    // bottom() is also one short of top + height: + 9 leaves the gap of 8 that sizeHint counts,
    // and + 3 below leaves its 2.
    const QRect value(inner.left(), top.bottom() + 9, inner.width(), valueMetrics.height());
    painter.setFont(valueFont());
    painter.setPen(Theme::text);
    painter.drawText(value, Qt::AlignLeft | Qt::AlignVCenter, value_);

    const QRect subtitle(inner.left(), value.bottom() + 3, inner.width(), QFontMetrics(subtitleFont()).height());
    painter.setFont(subtitleFont());
    painter.setPen(Theme::muted);
    painter.drawText(subtitle, Qt::AlignLeft | Qt::AlignVCenter,
                     QFontMetrics(subtitleFont()).elidedText(subtitle_, Qt::ElideRight, subtitle.width()));
}

}  // namespace kestrel::ui
