/*
 * Draws and configures one selectable card for a guest system. The constructor makes it a
 * checkable button that takes keyboard focus, with its texts taken from the system's value. An
 * optional note decides both whether the card is enabled and which of two layouts paintEvent uses.
 */
#include "ui/sheets/new_machine_system_card.h"

#include <QPainter>

#include "ui/widgets/focus_style.h"
#include "ui/widgets/symbols.h"
#include "ui/widgets/text_label.h"
#include "ui/widgets/theme.h"

namespace kestrel::ui {

SystemCard::SystemCard(GuestOS os, QWidget* parent) : QAbstractButton(parent), os_(os) {
    setObjectName(QStringLiteral("systemCard-") + toQString(rawValue(os)));
    setText(toQString(title(os)));
    setAccessibleName(toQString(title(os)));
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_Hover);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

// An empty note enables the card again and brings back the plain layout, so the same call sets and
// clears the restriction.
void SystemCard::setNote(const QString& note) {
    note_ = note;
    setAccessibleDescription(note);
    setEnabled(note.isEmpty());
    update();
}

void SystemCard::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor colour = Theme::systemColour(os_);
    // Moving each edge in by half a pixel puts the 1-pixel outline on whole pixels instead of half
    // outside the widget.
    const QRectF card = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    if (isChecked()) {
        painter.setPen(QPen(Theme::withOpacity(colour, 0.7), 1.5));
        painter.setBrush(Theme::raised);
    } else {
        painter.setPen(QPen(Theme::withOpacity(Qt::white, underMouse() || hasFocus() ? 0.12 : 0.06), 1));
        painter.setBrush(Theme::surface);
    }
    painter.drawRoundedRect(card, 12, 12);
    if (showsFocus(*this)) paintFocusRing(painter, QRectF(rect()), 12);
    if (note_.isEmpty()) {
        Symbols::paint(painter, symbol(os_), QRectF(card.center().x() - 11, 14, 22, 22), colour);
        painter.setFont(Theme::font(12, QFont::Medium));
        painter.setPen(isChecked() ? Theme::text : Theme::muted);
        painter.drawText(QRectF(8, 44, width() - 16, 20), Qt::AlignCenter, text());
        return;
    }
    // The note needs a third line, so everything moves up: symbol from 8 to 26, name from 30 to
    // 48, note from 50 to 68, within the hinted height of 76.
    Symbols::paint(painter, symbol(os_), QRectF(card.center().x() - 9, 8, 18, 18), Theme::withOpacity(colour, 0.5));
    painter.setFont(Theme::font(12, QFont::Medium));
    painter.setPen(Theme::muted);
    painter.drawText(QRectF(8, 30, width() - 16, 18), Qt::AlignCenter, text());
    painter.setFont(Theme::font(10));
    painter.drawText(QRectF(6, 50, width() - 12, 18), Qt::AlignCenter, note_);
}

}  // namespace kestrel::ui
