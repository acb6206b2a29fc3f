#pragma once
// The one look of keyboard focus: a ring in the accent colour around the
// focused control. Controls drawn by Qt's style get it from the style sheet
// rules here; controls that paint themselves draw it with paintFocusRing.
#include <QRectF>
#include <QString>

class QPainter;
class QWidget;

namespace kestrel::ui {

inline constexpr double focusRingWidth = 2;

// Whether a control that paints itself shows its focus: while it has it and
// the keyboard moved it there (a click or a newly shown window do not).
bool showsFocus(const QWidget& control);

// Style sheet rules for the focused state of Qt's own controls.
QString focusStyleSheet();

// The same for the combo boxes and text areas that a sheet styles itself
// (its own rules would hide the application's).
QString fieldFocusStyleSheet();

// A ring just inside the given shape (a rounded rectangle of the radius), in
// the accent colour or, on an accent fill, in white.
void paintFocusRing(QPainter& painter, const QRectF& shape, double radius, bool onAccent = false);

}  // namespace kestrel::ui
