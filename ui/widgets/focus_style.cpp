/*
 * Marks the focused control in two ways: style sheet rules for standard widgets, and helpers for
 * controls that paint themselves, which ask showsFocus before drawing a ring.
 */
#include "ui/widgets/focus_style.h"

#include <QPainter>
#include <QWidget>

#include "ui/widgets/theme.h"

namespace kestrel::ui {

// An ordinary button has a 1 pixel border and 6 by 14 padding, 7 and 15 in all; focused, 2 + 5 and
// 2 + 13 give the same. A prominent one has no border, so its padding drops by the full 2 pixels.
QString focusStyleSheet() {
    const QString accent = Theme::accent.name();
    // Widths stay as in the unfocused rules (padding gives back what a wider
    // border takes), so that focus never moves a control's neighbours.
    return QStringLiteral(R"(
QPushButton:focus { border: 2px solid %1; padding: 5px 13px; }
QPushButton[prominent="true"]:focus { border: 2px solid white; padding: 4px 12px; }
QPushButton[link="true"]:focus { border: none; border-bottom: 2px solid %1; padding: 2px 0 0 0; }
QToolButton:focus { border: 2px solid %1; }
QLineEdit:focus { border: 2px solid %1; padding: 4px 7px; }
QLineEdit[plain="true"]:focus { border: none; border-bottom: 2px solid %1; padding: 2px 0 0 0; }
QListView:focus { border: none; }
)")
        .arg(accent);
}

QString fieldFocusStyleSheet() {
    return QStringLiteral("QComboBox:focus, QPlainTextEdit:focus { border: 2px solid %1; padding: 3px 7px; }")
        .arg(Theme::accent.name());
}

bool showsFocus(const QWidget& control) {
    // Qt sets this window attribute when focus moves by keyboard, so a mere click shows no ring.
    return control.hasFocus() && control.window()->testAttribute(Qt::WA_KeyboardFocusChange);
}

void paintFocusRing(QPainter& painter, const QRectF& shape, double radius, bool onAccent) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(onAccent ? QColor(Qt::white) : Theme::accent, focusRingWidth));
    painter.setBrush(Qt::NoBrush);
    // The pen is centred on its path; moving the path in by half the width keeps the ring within
    // the shape.
    const double inset = focusRingWidth / 2;
    painter.drawRoundedRect(shape.adjusted(inset, inset, -inset, -inset), radius, radius);
    painter.restore();
}

}  // namespace kestrel::ui
