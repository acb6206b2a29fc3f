/*
 * Filters the events of the window's native QWindow, before Qt hands them on to the widgets
 * inside, and turns some of them into moves, resizes and maximising. Moves without a button only
 * update the edge cursor; a left press is tested against the edges first and then against the drag
 * areas, and what matches neither passes on to the widgets. Press, move and release share
 * manualMove_ and grab_, which come into play only when the window system declines to move the
 * window.
 */
#include "ui/shell/window_frame.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QAbstractSlider>
#include <QComboBox>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMenuBar>
#include <QMouseEvent>
#include <QWidget>
#include <QWindow>

namespace kestrel::ui {

WindowFrame::WindowFrame(QWidget* window) : QObject(window), window_(window) {
    // winId() makes Qt create the native window; before that windowHandle() can be null, and the
    // next line uses it.
    window_->winId();
    window_->windowHandle()->installEventFilter(this);
}

// Tests both axes on their own, so a corner gives two edges. With a border of 6 and a width of
// 800, x from 0 to 5 is the left edge and 794 to 799 the right one.
Qt::Edges WindowFrame::edgesAt(QPoint position, QSize size) {
    Qt::Edges edges;
    if (position.x() < border) edges |= Qt::LeftEdge;
    if (position.x() >= size.width() - border) edges |= Qt::RightEdge;
    if (position.y() < border) edges |= Qt::TopEdge;
    if (position.y() >= size.height() - border) edges |= Qt::BottomEdge;
    return edges;
}

bool WindowFrame::isDragArea(QWidget* window, QPoint position) {
    // Walks from the innermost child outwards, and the first widget that is a control or a drag
    // area decides: a button inside a drag area stays clickable. Bare window background has no
    // child and does not drag.
    for (QWidget* widget = window->childAt(position); widget && widget != window; widget = widget->parentWidget()) {
        if (qobject_cast<QAbstractButton*>(widget) || qobject_cast<QLineEdit*>(widget) ||
            qobject_cast<QAbstractScrollArea*>(widget) || qobject_cast<QAbstractSlider*>(widget) ||
            qobject_cast<QComboBox*>(widget) || qobject_cast<QMenuBar*>(widget))
            return false;
        if (widget->property("windowDragArea").toBool()) return true;
    }
    return false;
}

void WindowFrame::setEdgeCursor(Qt::Edges edges) {
    // Override cursors form a stack in QGuiApplication, so each one set must be restored once;
    // overriding_ keeps this class to one at a time.
    if (edges == cursorEdges_) return;
    cursorEdges_ = edges;
    if (overriding_) {
        QGuiApplication::restoreOverrideCursor();
        overriding_ = false;
    }
    if (!edges) return;
    Qt::CursorShape shape = Qt::SizeAllCursor;
    // Corners are matched as exactly two edges; the diagonal shape follows the line between the
    // two opposite corners.
    if (edges == (Qt::LeftEdge | Qt::TopEdge) || edges == (Qt::RightEdge | Qt::BottomEdge)) {
        shape = Qt::SizeFDiagCursor;
    } else if (edges == (Qt::RightEdge | Qt::TopEdge) || edges == (Qt::LeftEdge | Qt::BottomEdge)) {
        shape = Qt::SizeBDiagCursor;
    } else if (edges & (Qt::LeftEdge | Qt::RightEdge)) {
        shape = Qt::SizeHorCursor;
    } else {
        shape = Qt::SizeVerCursor;
    }
    QGuiApplication::setOverrideCursor(shape);
    overriding_ = true;
}

bool WindowFrame::eventFilter(QObject* watched, QEvent* event) {
    auto* window = qobject_cast<QWindow*>(watched);
    if (!window) return false;
    // A maximised or full-screen window has no edges to grab, so a press at its rim goes straight
    // on to the drag area test.
    const bool resizable = !window_->isMaximized() && !window_->isFullScreen();
    switch (event->type()) {
        case QEvent::MouseMove: {
            const auto* mouse = static_cast<QMouseEvent*>(event);
            if (manualMove_ && (mouse->buttons() & Qt::LeftButton)) {
                // grab_ is the pointer's offset from the window's position at the press. Pressed
                // at (500, 310) with the window at (400, 300) it is (100, 10), so a pointer at
                // (520, 330) puts the window at (420, 320).
                window->setPosition(mouse->globalPosition().toPoint() - grab_);
                return true;
            }
            // While a button is held the cursor stays as it is, so dragging something inside the
            // window across the border does not change it.
            if (mouse->buttons() == Qt::NoButton)
                setEdgeCursor(resizable ? edgesAt(mouse->position().toPoint(), window->size()) : Qt::Edges());
            return false;
        }
        case QEvent::MouseButtonPress: {
            const auto* mouse = static_cast<QMouseEvent*>(event);
            if (mouse->button() != Qt::LeftButton) return false;
            const QPoint position = mouse->position().toPoint();
            const Qt::Edges edges = resizable ? edgesAt(position, window->size()) : Qt::Edges();
            // When the system declines the resize, false lets the press go on to the widgets.
            if (edges) return window->startSystemResize(edges);
            if (!isDragArea(window_, position)) return false;
            if (!window->startSystemMove()) {
                manualMove_ = true;
                grab_ = mouse->globalPosition().toPoint() - window->position();
            }
            return true;
        }
        case QEvent::MouseButtonRelease:
            // The widgets did not get the press that began a manual move, so its release is kept
            // from them too.
            if (manualMove_) {
                manualMove_ = false;
                return true;
            }
            return false;
        case QEvent::MouseButtonDblClick: {
            const auto* mouse = static_cast<QMouseEvent*>(event);
            if (mouse->button() != Qt::LeftButton || !isDragArea(window_, mouse->position().toPoint())) return false;
            window_->isMaximized() ? window_->showNormal() : window_->showMaximized();
            return true;
        }
        case QEvent::Leave:
            // The override cursor holds for the whole application and no more moves arrive from
            // outside, so it has to go here.
            setEdgeCursor({});
            return false;
        default:
            return false;
    }
}

}  // namespace kestrel::ui
