/*
 * Paints a sidebar button whose look depends on the highlight flag, the pointer and the press. A
 * click leaves the flag alone; the owner sets it through setHighlighted(), so it decides which
 * button looks current.
 */
#include "ui/library_window/sidebar_button.h"

#include <QPainter>

#include "ui/widgets/focus_style.h"
#include "ui/widgets/symbols.h"
#include "ui/widgets/theme.h"

namespace kestrel::ui {

SidebarButton::SidebarButton(QString symbol, const QString& title, QWidget* parent)
    : QAbstractButton(parent), symbol_(std::move(symbol)) {
    setText(title);
    // The title is plain text: "Setup & drivers" has no mnemonic.
    setAccessibleName(title);
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover);
    setFont(Theme::font(12, QFont::Medium));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void SidebarButton::setHighlighted(bool highlighted) {
    // An unchanged value ends here and costs no repaint.
    if (highlighted == highlighted_) return;
    highlighted_ = highlighted;
    update();
}

QSize SidebarButton::sizeHint() const { return QSize(180, 34); }

void SidebarButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (highlighted_ || underMouse() || isDown()) {
        painter.setPen(Qt::NoPen);
        // The highlight wins over the other two states. Otherwise a press gives twice the opacity
        // of a mere hover, 0.05 against 0.025.
        painter.setBrush(highlighted_ ? Theme::raised : Theme::withOpacity(Qt::white, isDown() ? 0.05 : 0.025));
        painter.drawRoundedRect(QRectF(rect()), 8, 8);
    }
    const QColor colour = highlighted_ ? Theme::text : Theme::text.darker(115);
    Symbols::paint(painter, symbol_.toStdString(), QRectF(12, (height() - 14) / 2.0, 14, 14),
                   highlighted_ ? Theme::accent : Theme::muted);
    painter.setPen(colour);
    painter.setFont(font());
    // The text starts after margin, symbol and gap, at 12 + 14 + 10 = 36, and stops 8 before the
    // right edge: 148 pixels in a button 192 wide. No mnemonic flag is passed, so an ampersand is
    // drawn as it stands.
    painter.drawText(rect().adjusted(12 + 14 + 10, 0, -8, 0), Qt::AlignLeft | Qt::AlignVCenter, text());
    if (showsFocus(*this)) paintFocusRing(painter, QRectF(rect()), 8);
}

}  // namespace kestrel::ui
