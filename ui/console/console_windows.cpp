/*
 * Keeps at most one top-level console window per machine, in a map from the machine's id. open()
 * builds a window or brings the existing one forward, and close() and closeAll() take windows
 * away. The map holds QPointers, so a window destroyed elsewhere reads as null.
 */
#include "ui/console/console_windows.h"

#include <QBoxLayout>

#include "core/machine.h"
#include "ui/console/console_view.h"
#include "ui/shell/window_geometry.h"
#include "ui/shell/window_memory.h"

namespace kestrel::ui {

// Has no parent widget, so no parent deletes it; ConsoleWindows does.
ConsoleWindow::ConsoleWindow(const Machine& machine, Session& session, VMLibrary& library, const WindowContext& context)
    : QWidget(nullptr, Qt::Window) {
    setObjectName(QStringLiteral("consoleWindow"));
    setWindowTitle(title(machine));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    view_ = new ConsoleView(machine, session, library, context, this);
    layout->addWidget(view_);
}

QString ConsoleWindow::title(const Machine& machine) {
    return QString::fromStdString(machine.name) + QStringLiteral(" — Kestrel VM");
}

ConsoleWindows::~ConsoleWindows() { closeAll(); }

void ConsoleWindows::open(const Machine& machine, Session& session) {
    // Nothing opens until both the library and the context are set.
    if (!library_ || !context_) return;
    if (windows_.contains(machine.id)) return bringToFront(machine.id);
    auto* window = new ConsoleWindow(machine, session, *library_, *context_);
    fitToScreen(*window, QSize(0, 0), ConsoleWindow::contentSize, availableArea(*window));
    if (settings_) new WindowMemory(*window, *settings_, WindowMemory::consoleKey(machine.id.text()));
    windows_[machine.id] = window;
    bringToFront(machine.id);
}

void ConsoleWindows::bringToFront(const UUID& machine) {
    ConsoleWindow* window = this->window(machine);
    if (!window) return;
    if (window->isMinimized()) window->showNormal();
    window->show();
    window->raise();
    window->activateWindow();
    // A window that is already shown gets no show event, yet its display may
    // have lost its connection.
    window->view().reconnect();
}

void ConsoleWindows::close(const UUID& machine) {
    const auto found = windows_.find(machine);
    if (found == windows_.end()) return;
    QPointer<ConsoleWindow> window = found->second;
    // Erased before hide(), so a lookup made while the window goes away no longer finds it.
    windows_.erase(found);
    if (!window) return;
    window->hide();
    // The library may be in the middle of a call from this window.
    window->deleteLater();
}

void ConsoleWindows::closeAll() {
    // Deleted at once, since the destructor also comes here and deleteLater() would need a running
    // event loop.
    for (auto& [id, window] : windows_) delete window.data();
    windows_.clear();
}

// Null for an unknown machine and for a window already destroyed, so callers must test the result.
ConsoleWindow* ConsoleWindows::window(const UUID& machine) const {
    const auto found = windows_.find(machine);
    return found == windows_.end() ? nullptr : found->second.data();
}

}  // namespace kestrel::ui
