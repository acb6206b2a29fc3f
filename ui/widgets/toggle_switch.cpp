/*
 * Paints a checkable button as a rounded track with a knob at one end. QAbstractButton keeps the
 * checked state and handles clicks and keys; each paint reads that state afresh.
 */
#include "ui/widgets/toggle_switch.h"

#include <QPainter>

#include "ui/widgets/focus_style.h"
#include "ui/widgets/theme.h"

namespace kestrel::ui {

ToggleSwitch::ToggleSwitch(QWidget* parent) : QAbstractButton(parent) {
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void ToggleSwitch::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF track = QRectF(rect()).adjusted(1, 1, -1, -1);
    QColor fill = isChecked() ? Theme::accent : Theme::raised.lighter(140);
    if (!isEnabled()) fill = Theme::withOpacity(fill, 0.4);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawRoundedRect(track, track.height() / 2, track.height() / 2);
    // At the hinted 38 × 22 the track is 36 × 20 and the knob 16 across, its left edge at 3 when
    // off and at 19 when on.
    const double knob = track.height() - 4;
    const double left = isChecked() ? track.right() - 2 - knob : track.left() + 2;
    painter.setPen(Qt::NoPen);
    painter.setBrush(isChecked() ? Theme::background : Theme::text);
    painter.drawEllipse(QRectF(left, track.top() + 2, knob, knob));
    if (showsFocus(*this)) paintFocusRing(painter, QRectF(rect()), height() / 2.0, isChecked());
}

}  // namespace kestrel::ui
