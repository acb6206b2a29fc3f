/*
 * Builds a row of menu, minimize, maximize and close buttons that act on a given window, and keeps
 * the maximize button in step with that window. Clicks only ask the window to change; the symbol
 * and its text follow from the window's state change event, seen through an event filter.
 */
#include "ui/shell/window_buttons.h"

#include <QBoxLayout>
#include <QEvent>
#include <QMenu>
#include <QToolButton>

#include "ui/widgets/symbol_button.h"
#include "ui/widgets/theme.h"

namespace kestrel::ui {

WindowButtons::WindowButtons(QMenu* menu, QWidget* window, QWidget* parent) : QWidget(parent), window_(window) {
    setObjectName(QStringLiteral("windowButtons"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(8, 0, 0, 0);
    row->setSpacing(2);

    auto* more = symbolButton("mainMenu", "ellipsis", QStringLiteral("Menu"), Theme::muted, this);
    more->setMenu(menu);
    more->setPopupMode(QToolButton::InstantPopup);
    // Hides the arrow that Qt draws on a tool button with a menu.
    more->setStyleSheet(QStringLiteral("QToolButton::menu-indicator { image: none; }"));
    row->addWidget(more);
    row->addSpacing(6);

    auto* minimize = symbolButton("minimizeWindow", "minus", QStringLiteral("Minimize"), Theme::muted, this);
    connect(minimize, &QToolButton::clicked, window_, &QWidget::showMinimized);
    row->addWidget(minimize);
    maximize_ = symbolButton("maximizeWindow", "macwindow", QStringLiteral("Maximize"), Theme::muted, this);
    // The state is read at the click, so the action does not depend on which symbol is showing.
    connect(maximize_, &QToolButton::clicked, this,
            [this] { window_->isMaximized() ? window_->showNormal() : window_->showMaximized(); });
    row->addWidget(maximize_);
    auto* close = symbolButton("closeWindow", "xmark", QStringLiteral("Close"), Theme::muted, this);
    connect(close, &QToolButton::clicked, window_, &QWidget::close);
    row->addWidget(close);

    // Installed last, because the filter leads to showMaximizeState(), which uses maximize_.
    // Watching the window also catches changes made by the desktop, not just by these buttons.
    window_->installEventFilter(this);
}

bool WindowButtons::eventFilter(QObject* watched, QEvent* event) {
    if (watched == window_ && event->type() == QEvent::WindowStateChange) showMaximizeState();
    // False lets the window handle the event as well.
    return false;
}

void WindowButtons::showMaximizeState() {
    const bool maximized = window_->isMaximized();
    setSymbol(maximize_, maximized ? "macwindow.on.rectangle" : "macwindow",
              maximized ? QStringLiteral("Restore") : QStringLiteral("Maximize"), Theme::muted);
}

}  // namespace kestrel::ui
