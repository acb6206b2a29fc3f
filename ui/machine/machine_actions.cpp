/*
 * Turns a person's choice on one machine into a library operation, a question or a sheet.
 * MachineActions owns one QAction per MachineAction, and update sets their enabled state from
 * actionEnabled whenever the machine, its run state or the library's list changes. A triggered
 * action ends in trigger, which checks the state again before it acts, since that may have moved
 * on. Operations that wait for an answer keep the machine's id and look the machine up afresh
 * afterwards. MachineMenus catches context menu events on a view and opens a short-lived menu with
 * its own MachineActions.
 */
#include "ui/machine/machine_actions.h"

#include <QAbstractItemView>
#include <QAction>
#include <QContextMenuEvent>
#include <QMenu>
#include <QMessageBox>
#include <functional>

#include "library/transitions.h"
#include "library/vm_library.h"
#include "ui/library_window/machine_list_model.h"
#include "ui/machine/machine_detail_confirmations.h"
#include "ui/machine/missing_media.h"
#include "ui/sheets/duplicate_sheet.h"
#include "ui/sheets/error_alert.h"
#include "ui/sheets/machine_editor.h"
#include "ui/sheets/snapshot_sheet.h"
#include "ui/shell/pick.h"

namespace kestrel::ui {

namespace {

// One row of the table the constructor builds the QActions from. The object name is how an action
// can be found from outside, and the title is its first text.
struct ActionText {
    MachineAction action;
    const char* objectName;
    const char* title;
};

// The order of rows is free, because actions are stored by enum value and menuOrder sets the order
// in menus. A new MachineAction needs a row here, a larger size here and in actions_, and a place
// in menuOrder; without a row its slot in actions_ stays null.
constexpr std::array<ActionText, 11> texts{{
    {MachineAction::start, "startAction", "Start"},
    {MachineAction::pauseResume, "pauseResumeAction", "Pause"},
    {MachineAction::saveSession, "saveSessionAction", "Save session"},
    {MachineAction::shutDown, "shutDownAction", "Shut down"},
    {MachineAction::restart, "restartAction", "Restart\u2026"},
    {MachineAction::forceStop, "forceStopAction", "Force stop\u2026"},
    {MachineAction::snapshot, "snapshotAction", "Snapshot\u2026"},
    {MachineAction::duplicate, "duplicateAction", "Duplicate\u2026"},
    {MachineAction::showFiles, "showFilesAction", "Show files"},
    {MachineAction::edit, "editAction", "Edit\u2026"},
    {MachineAction::moveToTrash, "moveToTrashAction", "Move to Trash\u2026"},
}};

// Any verdict other than proceed counts as not available.
bool proceeds(MachineOperation operation, RunState state) { return decide(operation, state) == Verdict::proceed; }

// Asks the question over window; a yes runs effect on the machine as it is
// then, if it is still listed.
void confirmThen(VMLibrary& library, QWidget* window, const Confirmation& confirmation, const UUID& id,
                 std::function<OperationTask<>(VMLibrary&, const Machine&)> effect) {
    QMessageBox* box = openConfirmation(confirmation, window);
    // The question does not block, so the library or the window may be gone by the time it is
    // answered. The handler tests both pointers before it uses them.
    QPointer<VMLibrary> guard(&library);
    QPointer<QWidget> near(window);
    QObject::connect(box, &QDialog::finished, box, [box, guard, near, id, effect = std::move(effect)] {
        if (!confirmed(*box) || !guard || !near) return;
        // Looked up again by id, so the effect gets the machine's present settings and not those
        // from when the question opened. A machine removed meanwhile is passed over without an
        // alert.
        if (const auto machine = guard->machine(id)) alertOnFailure(near, effect(*guard, *machine));
    });
}

}  // namespace

QString unansweredShutdownText() {
    return QStringLiteral("The guest has not answered the shut down request. Force stop ends it at once.");
}

bool actionEnabled(MachineAction action, RunState state) {
    const bool live = state == RunState::running || state == RunState::paused;
    switch (action) {
        case MachineAction::start:
            return proceeds(MachineOperation::run, state);
        case MachineAction::pauseResume:
            // One action serves both directions, so it is enabled when either operation is
            // possible. update chooses the word that is shown.
            return proceeds(MachineOperation::pause, state) || proceeds(MachineOperation::resume, state);
        case MachineAction::saveSession:
            return proceeds(MachineOperation::saveSession, state);
        case MachineAction::shutDown:
            // A graceful request to a guest that is already shutting down
            // would only repeat itself.
            return live && proceeds(MachineOperation::stop, state);
        case MachineAction::restart:
            return proceeds(MachineOperation::restart, state);
        case MachineAction::forceStop:
            // There is no test for live here, so Force stop can stay available in a state where
            // Shut down is not, as far as the transition table allows stopping there.
            return proceeds(MachineOperation::stop, state);
        case MachineAction::snapshot:
            return proceeds(MachineOperation::snapshot, state);
        case MachineAction::duplicate:
            return proceeds(MachineOperation::clone, state);
        case MachineAction::showFiles:
            return true;
        case MachineAction::edit:
            // The editor opens on a machine at rest; it says itself when a
            // saved session keeps its settings locked.
            return atRest(state);
        case MachineAction::moveToTrash:
            return proceeds(MachineOperation::deleteMachine, state);
    }
    // The switch handles all enumerators; this is for a value outside the enum.
    return false;
}

MachineActions::MachineActions(VMLibrary& library, const WindowContext& context, QWidget* window, QObject* parent)
    : QObject(parent), library_(library), context_(context), window_(window) {
    for (const ActionText& text : texts) {
        auto* action = new QAction(QString::fromUtf8(text.title), this);
        action->setObjectName(QLatin1String(text.objectName));
        connect(action, &QAction::triggered, this, [this, which = text.action] { trigger(which); });
        // Stored at the enum's value, which is the index action() reads.
        actions_[static_cast<std::size_t>(text.action)] = action;
    }
    // Other machines and other kinds of change are skipped, as they cannot alter what is enabled
    // here.
    connect(&library_, &VMLibrary::machineChanged, this, [this](const UUID& id, MachineChange what) {
        if (machine_ == id && what == MachineChange::state) update();
    });
    // A change of the list may have removed the machine, in which case update disables the
    // actions.
    connect(&library_, &VMLibrary::listChanged, this, &MachineActions::update);
    update();
}

void MachineActions::setMachine(std::optional<UUID> id) {
    machine_ = id;
    update();
}

QList<QAction*> MachineActions::menuOrder() const {
    using enum MachineAction;
    QList<QAction*> order;
    for (const MachineAction which : {start, pauseResume, saveSession, shutDown, restart, forceStop})
        order << action(which);
    order << nullptr << action(snapshot) << action(duplicate) << action(showFiles) << action(edit) << nullptr
          << action(moveToTrash);
    return order;
}

// The menu shows these very actions and does not own them, so their text and enabled state follow
// update even while the menu is open. This object has to live as long as the menu shows them.
void MachineActions::addTo(QMenu& menu) const {
    for (QAction* entry : menuOrder()) {
        if (entry)
            menu.addAction(entry);
        else
            menu.addSeparator();
    }
}

void MachineActions::update() {
    const auto machine = machine_ ? library_.machine(*machine_) : std::nullopt;
    // The stopped state is a mere placeholder when there is no machine: the test of machine in the
    // next line disables the actions whatever the state.
    const RunState state = machine ? library_.state(machine->id) : RunState::stopped;
    // Sets each action afresh from the table, so the exception for macOS below has to come after
    // it and ends by itself once the state changes.
    for (const ActionText& text : texts) action(text.action)->setEnabled(machine && actionEnabled(text.action, state));
    // Only an express installation can be stopped while it installs; macOS
    // installs itself to the end.
    if (machine && state == RunState::installing && machine->os == GuestOS::macOS)
        action(MachineAction::forceStop)->setEnabled(false);
    action(MachineAction::pauseResume)
        ->setText(state == RunState::paused ? QStringLiteral("Resume") : QStringLiteral("Pause"));
}

// A running or paused machine shows its console, and one that may start is started. In other
// states, such as one where neither applies, the key does nothing.
void MachineActions::open() {
    const auto machine = machine_ ? library_.machine(*machine_) : std::nullopt;
    if (!machine) return;
    const RunState state = library_.state(machine->id);
    if (state == RunState::running || state == RunState::paused) {
        library_.showConsole(*machine);
    } else if (actionEnabled(MachineAction::start, state)) {
        trigger(MachineAction::start);
    }
}

// The enabled state of a QAction may lag behind the library, so the state is read and checked
// again here. Without a machine or a window nothing happens.
void MachineActions::trigger(MachineAction which) {
    const auto machine = machine_ ? library_.machine(*machine_) : std::nullopt;
    if (!machine || !window_ || !actionEnabled(which, library_.state(machine->id))) return;
    QWidget* near = window_;
    switch (which) {
        case MachineAction::start:
            startOfferingMedia(near, library_, *machine, context_.pick);
            break;
        case MachineAction::pauseResume:
            alertOnFailure(near, library_.pauseOrResume(*machine));
            break;
        case MachineAction::saveSession:
            alertOnFailure(near, library_.saveSession(*machine));
            break;
        case MachineAction::shutDown:
            // False asks the guest to shut down; the force stop below passes true.
            alertOnFailure(near, library_.stop(*machine, false));
            break;
        case MachineAction::restart:
            // Nothing is restarted yet. The lambda runs after a yes and is handed the machine
            // found at that moment.
            confirmThen(library_, near, restartConfirmation(QString::fromStdString(machine->name)), machine->id,
                        [](VMLibrary& library, const Machine& shown) { return library.restart(shown); });
            break;
        case MachineAction::forceStop:
            confirmThen(library_, near, forceStopConfirmation(QString::fromStdString(machine->name)), machine->id,
                        [](VMLibrary& library, const Machine& shown) { return library.stop(shown, true); });
            break;
        case MachineAction::snapshot: {
            // The same sheet as the snapshots tab's: a name, or the dated one.
            auto* sheet = openSnapshotSheet(near);
            // The window is the connection's context, not this object: in a context menu this
            // object is deleted with the menu, while the sheet is still open. If the window goes
            // first, the connection goes with it. The library is held by plain pointer and must
            // outlive the window.
            QObject::connect(sheet, &SnapshotSheet::chosen, near,
                             [library = &library_, near, id = machine->id](const std::optional<std::string>& name) {
                                 // The sheet may stay open for long, so the machine is looked up
                                 // by id when a name is chosen.
                                 if (const auto shown = library->machine(id))
                                     alertOnFailure(near, library->snapshot(*shown, name));
                             });
            break;
        }
        case MachineAction::duplicate: {
            auto* sheet = openDuplicateSheet(QString::fromStdString(machine->name), near);
            // Bound to the window and looked up by id for the same reasons as the snapshot sheet.
            QObject::connect(sheet, &DuplicateSheet::chosen, near,
                             [library = &library_, near, id = machine->id](const std::string& name) {
                                 if (const auto shown = library->machine(id))
                                     alertOnFailure(near, library->clone(*shown, name));
                             });
            break;
        }
        case MachineAction::showFiles:
            context_.pick.reveal(library_.store().bundle(machine->id));
            break;
        case MachineAction::edit:
            showMachineEditor(near, library_, context_, machine->id);
            break;
        case MachineAction::moveToTrash:
            confirmThen(library_, near, deleteConfirmation(), machine->id,
                        [](VMLibrary& library, const Machine& shown) { return library.deleteMachine(shown); });
            break;
    }
}

namespace {

// An event filter that lives as a child of its view and opens the machine menu for the row the
// event concerns. It must not outlive the library, which it holds by reference.
class MachineMenus : public QObject {
public:
    MachineMenus(QAbstractItemView& view, VMLibrary& library, const WindowContext& context, QWidget* window)
        : QObject(&view), view_(view), library_(library), context_(context), window_(window) {
        // A right click arrives at the viewport, the Menu key at the view that has the focus, so
        // both are watched.
        view.installEventFilter(this);
        view.viewport()->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::ContextMenu || !window_) return false;
        auto* request = static_cast<QContextMenuEvent*>(event);
        const bool byKey = request->reason() == QContextMenuEvent::Keyboard;
        // A key press says nothing useful about the pointer, so the current row stands in for the
        // row under it.
        const QModelIndex index = byKey ? view_.currentIndex() : view_.indexAt(request->pos());
        const auto id = UUID::parse(index.data(MachineListModel::IdRole).toString().toStdString());
        // Empty space or a row without a machine id: the event is left to its usual handling.
        if (!id) return false;
        // The menu opens at the middle of the current row for the keyboard and at the pointer for
        // the mouse. visualRect is in the viewport's coordinates, hence the mapping through the
        // viewport.
        const QPoint at = byKey ? view_.viewport()->mapToGlobal(view_.visualRect(index).center())
                                : static_cast<QWidget*>(watched)->mapToGlobal(request->pos());
        popUpMachineMenu(library_, context_, window_, *id, at);
        return true;
    }

private:
    QAbstractItemView& view_;
    VMLibrary& library_;
    WindowContext context_;
    QPointer<QWidget> window_;
};

}  // namespace

void offerMachineMenus(QAbstractItemView& view, VMLibrary& library, const WindowContext& context, QWidget* window) {
    // The view is the parent and deletes the filter, so no pointer needs to be kept.
    new MachineMenus(view, library, context, window);
}

QMenu* popUpMachineMenu(VMLibrary& library, const WindowContext& context, QWidget* window, const UUID& id,
                        QPoint globalPosition) {
    auto* menu = new QMenu(window);
    menu->setObjectName(QStringLiteral("machineMenu"));
    menu->setAttribute(Qt::WA_DeleteOnClose);
    // The menu is the parent, so the actions are deleted along with it when it closes.
    auto* actions = new MachineActions(library, context, window, menu);
    actions->setMachine(id);
    actions->addTo(*menu);
    // popup returns at once while the menu is still open, which is why the menu lives on the heap
    // and deletes itself.
    menu->popup(globalPosition);
    return menu;
}

}  // namespace kestrel::ui
