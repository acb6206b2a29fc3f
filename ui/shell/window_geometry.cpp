/*
 * Fits a window's sizes and position to the free area of its screen. An empty area, which
 * availableArea gives when there is no screen, means unknown: sizes then stay as asked and the
 * position is left alone.
 */
#include "ui/shell/window_geometry.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

namespace kestrel::ui {

QSize fittedSize(QSize wanted, QSize available) {
    if (available.isEmpty()) return wanted;
    // Each dimension is limited by itself: 1200 x 800 in 1000 x 900 gives 1000 x 800.
    return wanted.boundedTo(available);
}

void fitToScreen(QWidget& window, QSize minimum, QSize initial, const QRect& available) {
    window.setMinimumSize(fittedSize(minimum, available.size()));
    const QSize size = fittedSize(initial, available.size());
    window.resize(size);
    if (available.isEmpty()) return;
    QRect frame(QPoint(), size);
    frame.moveCenter(available.center());
    window.move(frame.topLeft());
}

QRect availableArea(const QWidget& window) {
    const QScreen* screen = window.screen();
    if (!screen) screen = QGuiApplication::primaryScreen();
    return screen ? screen->availableGeometry() : QRect();
}

}  // namespace kestrel::ui
