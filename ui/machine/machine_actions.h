#pragma once
// The actions a person takes on one machine, as QActions: the window's
// Machine menu, the context menu of a machine row or card and the library's
// keys share them. Whether each may be taken follows one table of run
// states, which the machine detail's buttons and the console bar read as
// well. Destructive actions ask first, with the detail's own questions.
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <array>
#include <optional>

#include "core/uuid.h"
#include "library/run_state.h"
#include "ui/shell/window_context.h"

class QAbstractItemView;
class QAction;
class QMenu;
class QWidget;

namespace kestrel {
class VMLibrary;
}

namespace kestrel::ui {

enum class MachineAction {
    start,
    pauseResume,
    saveSession,
    shutDown,
    restart,
    forceStop,
    snapshot,
    duplicate,
    showFiles,
    edit,
    moveToTrash,
};

// What the views say of a guest that has not answered a shut down for long;
// Force stop is offered beside it.
QString unansweredShutdownText();

// Whether the action may be taken on a machine in state; where a library
// operation stands behind the action, its transition table decides.
bool actionEnabled(MachineAction action, RunState state);

class MachineActions : public QObject {
    Q_OBJECT

public:
    // Questions, alerts and the editor open over window.
    MachineActions(VMLibrary& library, const WindowContext& context, QWidget* window, QObject* parent = nullptr);

    // The machine acted on; without one every action is disabled.
    void setMachine(std::optional<UUID> id);
    const std::optional<UUID>& machine() const { return machine_; }

    QAction* action(MachineAction which) const { return actions_[static_cast<std::size_t>(which)]; }
    // Every action in menu order, a null entry where a separator goes.
    QList<QAction*> menuOrder() const;
    void addTo(QMenu& menu) const;

    // The Return key: Start, or Open console when the machine runs.
    void open();

    // Follows the machine's state now. The actions follow every state change
    // themselves; a view that redraws on the same change calls this first, so
    // that its buttons and the rest of it agree whichever hears it first.
    void update();

private:
    void trigger(MachineAction which);

    VMLibrary& library_;
    WindowContext context_;
    QPointer<QWidget> window_;
    std::optional<UUID> machine_;
    std::array<QAction*, 11> actions_{};
};

// A context menu of the actions on id, at a global position; it goes when
// it closes.
QMenu* popUpMachineMenu(VMLibrary& library, const WindowContext& context, QWidget* window, const UUID& id,
                        QPoint globalPosition);

// Gives the machine rows of view (a model with MachineListModel's roles) the
// machine's context menu: on a right click at the row under the pointer, on
// the Menu key at the current row.
void offerMachineMenus(QAbstractItemView& view, VMLibrary& library, const WindowContext& context, QWidget* window);

}  // namespace kestrel::ui
