#pragma once
// The application's one dark palette, the colour of each guest system, and the
// fonts the views use. Sizes are given in points, which map one to one to
// device-independent pixels.
#include <QColor>
#include <QFont>

#include "core/machine.h"

namespace kestrel::ui::Theme {

inline const QColor background = QColor::fromRgbF(0.035f, 0.047f, 0.057f);
inline const QColor surface = QColor::fromRgbF(0.065f, 0.082f, 0.095f);
inline const QColor raised = QColor::fromRgbF(0.095f, 0.12f, 0.13f);
inline const QColor muted = QColor::fromRgbF(0.52f, 0.59f, 0.62f);
inline const QColor accent = QColor::fromRgbF(0.75f, 0.94f, 0.44f);
inline const QColor text = QColor(Qt::white);

QColor systemColour(GuestOS os);
// White (or any colour) at a fraction of full opacity.
QColor withOpacity(QColor colour, double opacity);

QFont font(double points, QFont::Weight weight = QFont::Normal);
// Monospaced, with letter spacing in points.
QFont monospaced(double points, QFont::Weight weight = QFont::Normal, double spacing = 0);

}  // namespace kestrel::ui::Theme
