/*
 * Joins the library, the selection and the widgets that show them. Sidebar rows, cards and a newly
 * created machine lead to setSelected, which stores the id, passes it to the actions and the list
 * model, and lets showDetail pick the page. Library signals arrive through the connections made in
 * the constructor and redraw the part they concern. A request for a new machine goes through
 * setCreating, whose flag presentNewMachine turns into an open or closed sheet.
 */
#include "ui/library_window/library_view.h"

#include <QAction>
#include <QBoxLayout>
#include <QListView>
#include <QMessageBox>
#include <QStackedWidget>

#include "library/mac_guests.h"
#include "library/vm_library.h"
#include "ui/console/screen_thumbnails.h"
#include "ui/library_window/leftovers_notice.h"
#include "ui/library_window/machine_list_model.h"
#include "ui/library_window/overview.h"
#include "ui/library_window/sidebar.h"
#include "ui/library_window/top_bar.h"
#include "ui/machine/machine_actions.h"
#include "ui/machine/machine_detail.h"
#include "ui/sheets/error_alert.h"
#include "ui/sheets/help_sheet.h"
#include "ui/sheets/new_machine_sheet.h"
#include "ui/sheets/settings_sheet.h"
#include "ui/widgets/theme.h"

namespace kestrel::ui {

LibraryView::LibraryView(VMLibrary& library, const WindowContext& context, QWidget* parent)
    : QWidget(parent), library_(library), context_(context) {
    setObjectName(QStringLiteral("libraryView"));
    // The model connects to listChanged in its own constructor, ahead of this view's connection
    // below. Direct connections run in the order they were made, so the rows are up to date when
    // showDetail runs.
    machines_ = new MachineListModel(library_, this);
    thumbnails_ = new ScreenThumbnails(library_, this);

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    sidebar_ = new Sidebar(*machines_, context_.resources, this);
    connect(sidebar_, &Sidebar::selectionRequested, this, &LibraryView::setSelected);
    connect(sidebar_, &Sidebar::settingsRequested, this, &LibraryView::presentSettings);
    connect(sidebar_, &Sidebar::helpRequested, this, &LibraryView::presentHelp);
    row->addWidget(sidebar_);

    auto* rule = new QWidget(this);
    rule->setObjectName(QStringLiteral("sidebarRule"));
    rule->setFixedWidth(1);
    rule->setAutoFillBackground(true);
    QPalette rulePalette = rule->palette();
    rulePalette.setColor(QPalette::Window, Theme::withOpacity(Qt::white, 0.05));
    rule->setPalette(rulePalette);
    row->addWidget(rule);

    auto* area = new QVBoxLayout;
    area->setSpacing(0);
    topBar_ = new TopBar(this);
    // The top bar's button names no system and asks for macOS; the overview passes on the one that
    // was chosen there.
    connect(topBar_, &TopBar::newMachineRequested, this, [this] { requestNewMachine(GuestOS::macOS); });
    area->addWidget(topBar_);
    detail_ = new QStackedWidget(this);
    detail_->setObjectName(QStringLiteral("detailArea"));
    // The backend may be null, so it is tested before it is dereferenced; without one the overview
    // is told that macOS guests do not run here.
    overview_ = new Overview(library_, *machines_, context_.backend && macGuestsRunHere(*context_.backend), detail_);
    overview_->showThumbnails(*thumbnails_);
    connect(overview_, &Overview::systemChosen, this, &LibraryView::requestNewMachine);
    connect(overview_, &Overview::machineChosen, this, &LibraryView::setSelected);
    connect(topBar_, &TopBar::queryChanged, overview_, &Overview::setQuery);
    detail_->addWidget(overview_);
    area->addWidget(detail_, 1);
    area->addWidget(new LeftoversNotice(library_, this));
    row->addLayout(area, 1);

    actions_ = new MachineActions(library_, context_, this, this);
    offerMachineMenus(sidebar_->list(), library_, context_, this);
    offerMachineMenus(overview_->cards(), library_, context_, this);
    addKeys();

    connect(&library_, &VMLibrary::listChanged, this, &LibraryView::showDetail);
    connect(&library_, &VMLibrary::machineChanged, this, &LibraryView::machineChanged);
    connect(&library_, &VMLibrary::snapshotsChanged, this, [this](const UUID& id) {
        if (machine_ && machine_->machineID() == id) machine_->showSnapshots();
    });
    connect(&library_, &VMLibrary::toolsChanged, this, [this] {
        if (machine_) machine_->refresh();
    });
    connect(&library_, &VMLibrary::errorChanged, this, &LibraryView::presentError);
    // Neither call waits for a signal: the first page has to be chosen now, and an error published
    // before the connections above were made would otherwise go unseen.
    showDetail();
    presentError();
}

LibraryView::~LibraryView() = default;

// Both keys are actions added to this widget, so they work without a menu. Each goes through
// onKeyboardMachine, because the row with the focus can differ from the selected machine.
void LibraryView::addKeys() {
    auto* trash = new QAction(this);
    trash->setObjectName(QStringLiteral("moveToTrashKey"));
    trash->setShortcut(QKeySequence::Delete);
    connect(trash, &QAction::triggered, this, [this] {
        // The plus sign turns the captureless lambda into the plain function pointer that
        // onKeyboardMachine takes.
        onKeyboardMachine(+[](MachineActions& actions) { actions.action(MachineAction::moveToTrash)->trigger(); });
    });
    auto* open = new QAction(this);
    open->setObjectName(QStringLiteral("openKey"));
    // Qt reports the main Return key and the keypad's Enter as different keys, so both are listed.
    open->setShortcuts({QKeySequence(Qt::Key_Return), QKeySequence(Qt::Key_Enter)});
    connect(open, &QAction::triggered, this,
            [this] { onKeyboardMachine(+[](MachineActions& actions) { actions.open(); }); });
    addActions({trash, open});
}

// A list that has the focus but no current row is passed over, and the selection decides. An id
// text that does not parse gives none, so the key then does nothing and does not fall back to the
// selection.
std::optional<UUID> LibraryView::keyboardMachine() const {
    for (QAbstractItemView* list :
         {static_cast<QAbstractItemView*>(&sidebar_->list()), static_cast<QAbstractItemView*>(&overview_->cards())}) {
        if (!list->hasFocus() || !list->currentIndex().isValid()) continue;
        return UUID::parse(list->currentIndex().data(MachineListModel::IdRole).toString().toStdString());
    }
    return selected_;
}

void LibraryView::onKeyboardMachine(void (*act)(MachineActions&)) {
    const auto target = keyboardMachine();
    if (!target) return;
    // The same actions, aimed at the key's machine for the one press.
    actions_->setMachine(target);
    act(*actions_);
    // This reads selected_ after the action has run, not a copy from before. If the action took
    // the selected machine off the list, showDetail may already have cleared the selection, and
    // the old id must not come back.
    actions_->setMachine(selected_);
}

// selected_ is stored first because showDetail reads it, and the signal goes out last so that
// listeners find the new page in place. Choosing the same machine again is not skipped: it
// refreshes its detail.
void LibraryView::setSelected(std::optional<UUID> id) {
    selected_ = id;
    actions_->setMachine(id);
    machines_->setSelected(id);
    sidebar_->showSelection(id.has_value());
    showDetail();
    emit selectionChanged();
}

// The flag changes before presentNewMachine, which compares it with the sheet that exists. Closing
// from here makes the sheet emit finished with creating_ already false, so its handler does not
// call back a second time.
void LibraryView::setCreating(bool creating) {
    creating_ = creating;
    presentNewMachine();
    emit creatingChanged();
}

// A progress tick redraws the detail's banner only; the overview shows no
// progress.
void LibraryView::machineChanged(const UUID& id, MachineChange what) {
    if (what == MachineChange::progress) {
        if (machine_ && machine_->machineID() == id) machine_->showProgress();
        return;
    }
    if (machine_ && machine_->machineID() == id) machine_->showState();
    // A hidden overview can be left stale, since showDetail refreshes it before bringing it to the
    // front.
    if (detail_->currentWidget() == overview_) overview_->refresh();
}

// The selected machine's detail, or the overview when nothing is selected or
// the selection names no machine (then the caption still says "Machine").
void LibraryView::showDetail() {
    auto machine = selected_ ? library_.machine(*selected_) : std::nullopt;
    // The machine shown has gone from the list (moved to the Trash): the
    // window goes back to all machines.
    if (!machine && machine_ && machine_->machineID() == selected_) {
        // Example: A is selected and shown, then leaves the list. The lookup gives none while
        // machine_ is still A, so the selection is cleared. That runs showDetail again with no
        // selection, which removes A's page below; this outer call has nothing left to do.
        setSelected(std::nullopt);
        return;
    }
    topBar_->showOverview(!selected_);
    if (machine_ && (!machine || machine_->machineID() != machine->id)) {
        // Taking the page out of the stack does not delete it. deleteLater keeps the object alive
        // until control is back in the event loop, so a call still running inside the detail can
        // finish.
        detail_->removeWidget(machine_);
        machine_->hide();
        machine_->deleteLater();
        machine_ = nullptr;
    }
    if (machine) {
        // A new detail shows the machine as it is from its constructor on.
        if (!machine_) {
            machine_ = new MachineDetail(library_, *machine, context_, detail_);
            machine_->showThumbnails(*thumbnails_);
            detail_->addWidget(machine_);
        } else {
            machine_->refresh();
        }
        detail_->setCurrentWidget(machine_);
    } else {
        overview_->refresh();
        detail_->setCurrentWidget(overview_);
    }
}

void LibraryView::requestNewMachine(GuestOS os) {
    // Set before setCreating, because the sheet takes newOS_ in its constructor. The menu's
    // command calls setCreating directly and so gets the system asked for last, macOS at first.
    newOS_ = os;
    setCreating(true);
}

void LibraryView::presentNewMachine() {
    if (creating_ && !newMachine_) {
        newMachine_ = new NewMachineSheet(library_, context_, newOS_, window());
        connect(newMachine_, &NewMachineSheet::created, this, [this](const UUID& id) { setSelected(id); });
        // A dismissed sheet goes later; the next request gets a new one.
        connect(newMachine_, &QDialog::finished, this, [this] {
            // The pointer is cleared before setCreating(false); otherwise presentNewMachine would
            // still see a sheet and call done on it again.
            newMachine_ = nullptr;
            if (creating_) setCreating(false);
        });
        newMachine_->open();
    } else if (!creating_ && newMachine_) {
        newMachine_->done(QDialog::Rejected);
    }
}

void LibraryView::presentSettings() {
    if (settings_) {
        settings_->raise();
        return;
    }
    settings_ = new SettingsSheet(library_, context_, window());
    // A QPointer clears itself when its object is destroyed, not when the dialog closes. Clearing
    // it here lets the next request build a new sheet instead of raising a closed one.
    connect(settings_, &QDialog::finished, this, [this] { settings_ = nullptr; });
    settings_->open();
}

void LibraryView::presentHelp() {
    if (help_) {
        help_->raise();
        return;
    }
    help_ = new HelpSheet(context_.pick, window());
    connect(help_, &QDialog::finished, this, [this] { help_ = nullptr; });
    help_->open();
}

// A failure the library published; OK clears it. The alert stays until the
// user dismisses it, whatever else happens to the library meanwhile.
void LibraryView::presentError() {
    const auto& error = library_.error();
    if (!error) return;
    const QString text = QString::fromStdString(*error);
    if (alert_ && alert_->text() == text) return;
    QMessageBox* shown = showErrorAlert(this, text);
    // The same box coming back already has its finished connection; another one would run the
    // handler twice.
    if (shown == alert_) return;
    alert_ = shown;
    connect(alert_, &QDialog::finished, this, [this] {
        if (library_.error()) library_.setError(std::nullopt);
    });
}

}  // namespace kestrel::ui
