#pragma once
// Window sizes that fit the screen they open on: a window's design size is
// in device-independent pixels, and at a large scale factor a screen has
// fewer of those than the design asks for.
#include <QRect>
#include <QSize>

class QWidget;

namespace kestrel::ui {

// The wanted size, made no larger than the available area.
QSize fittedSize(QSize wanted, QSize available);

// Gives the window a minimum and an initial size that fit the available
// area, centred in it.
void fitToScreen(QWidget& window, QSize minimum, QSize initial, const QRect& available);

// The available area of the screen the window opens on (the primary screen
// before it has one of its own).
QRect availableArea(const QWidget& window);

}  // namespace kestrel::ui
