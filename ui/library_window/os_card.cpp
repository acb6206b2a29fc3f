/*
 * Paints a clickable card that offers one guest system. The constructor stores the system's title
 * as the button text and its subtitle as the accessible description, and the painting reads both
 * back from there, so the screen and a screen reader give the same words. The engine line comes
 * ready-made from the caller, who can build it with the static function. sizeHint() and
 * paintEvent() walk down the same column of gaps and font heights, so a change to one needs the
 * same change in the other.
 */
#include "ui/library_window/os_card.h"

#include <QFontMetrics>
#include <QPainter>

#include "core/machine_defaults.h"
#include "ui/widgets/focus_style.h"
#include "ui/widgets/os_badge.h"
#include "ui/widgets/symbols.h"
#include "ui/widgets/text_label.h"
#include "ui/widgets/theme.h"

namespace kestrel::ui {

namespace {

constexpr int padding = 18, badge = 42;

QFont nameFont() { return Theme::font(16, QFont::Medium); }
QFont descriptionFont() { return Theme::font(11); }
QFont engineFont() { return Theme::font(9, QFont::Medium); }

}  // namespace

OSCard::OSCard(GuestOS os, QString engineLine, QWidget* parent)
    : QAbstractButton(parent), os_(os), engineLine_(std::move(engineLine)) {
    setObjectName(QStringLiteral("osCard-") + toQString(rawValue(os)));
    setText(toQString(title(os)));
    setAccessibleName(toQString(title(os)));
    setAccessibleDescription(toQString(subtitle(os)));
    setCursor(Qt::PointingHandCursor);
    // Has Qt repaint the card when the pointer enters or leaves; the outline depends on
    // underMouse().
    setAttribute(Qt::WA_Hover);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

// The host is consulted last: Windows has a fixed line, and macOS without macGuests returns its
// notice before an architecture is looked up. macGuests makes no difference to the other systems.
QString OSCard::engineLine(GuestOS os, const HostFacts& host, bool macGuests) {
    if (os == GuestOS::windows) return QStringLiteral("ARM64 / x64 \u00B7 QEMU");
    if (os == GuestOS::macOS && !macGuests) return QStringLiteral("macOS needs Apple hardware");
    return toQString(name(defaultArchitecture(os, host))) + QStringLiteral(" \u00B7 Native engine");
}

// With line heights of 20, 14 and 12 the sum is 18 + 42 + 16 + 20 + 3 + 14 + 8 + 12 + 18 = 151.
QSize OSCard::sizeHint() const {
    const int height = padding + badge + 16 + QFontMetrics(nameFont()).height() + 3 +
                       QFontMetrics(descriptionFont()).height() + 8 + QFontMetrics(engineFont()).height() + padding;
    return QSize(240, height);
}

// Only the width may shrink. At 180 the texts still have 180 - 36 = 144 pixels.
QSize OSCard::minimumSizeHint() const { return QSize(180, sizeHint().height()); }

void OSCard::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The half-pixel inset centres the one-pixel outline on whole pixels, which keeps it sharp and
    // inside the widget.
    const QRectF card = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    const double outline = isDown() ? 0.14 : underMouse() ? 0.11 : 0.06;
    painter.setPen(QPen(Theme::withOpacity(Qt::white, outline), 1));
    painter.setBrush(Theme::surface);
    painter.drawRoundedRect(card, 16, 16);

    OSBadge::paint(painter, QRectF(padding, padding, badge, badge), os_);
    Symbols::paint(painter, "arrow.up.right", QRectF(width() - padding - 12, padding, 12, 12), Theme::muted);

    const int textWidth = width() - padding * 2;
    double y = padding + badge + 16;
    const QFontMetrics nameMetrics(nameFont()), descriptionMetrics(descriptionFont()), engineMetrics(engineFont());
    painter.setFont(nameFont());
    painter.setPen(Theme::text);
    painter.drawText(QRectF(padding, y, textWidth, nameMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter, text());
    y += nameMetrics.height() + 3;
    painter.setFont(descriptionFont());
    painter.setPen(Theme::muted);
    painter.drawText(QRectF(padding, y, textWidth, descriptionMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
                     descriptionMetrics.elidedText(accessibleDescription(), Qt::ElideRight, textWidth));
    y += descriptionMetrics.height() + 8;
    painter.setFont(engineFont());
    painter.setPen(Theme::systemColour(os_));
    painter.drawText(QRectF(padding, y, textWidth, engineMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
                     engineLine_);
    if (showsFocus(*this)) paintFocusRing(painter, QRectF(rect()), 16);
}

}  // namespace kestrel::ui
