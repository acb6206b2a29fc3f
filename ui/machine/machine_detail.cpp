/*
 * Shows one machine as a scrolling column of header, banner, action buttons and four tab pages,
 * and carries out what those parts request. The view keeps its own copy of the machine: refresh
 * renews the copy and then redraws, while showState, showProgress and showSnapshots redraw from
 * the copy and the library's present state. Requests from the parts arrive as signals wired in
 * connectActions. Destructive ones open a question whose pointer is kept, so that it is not asked
 * twice at once and can be closed with the view.
 */
#include "ui/machine/machine_detail.h"

#include <QAction>
#include <QBoxLayout>
#include <QMessageBox>
#include <array>

#include "library/vm_library.h"
#include "ui/machine/machine_actions.h"
#include "ui/machine/machine_detail_actions.h"
#include "ui/machine/machine_detail_banner.h"
#include "ui/machine/machine_detail_confirmations.h"
#include "ui/machine/machine_detail_devices.h"
#include "ui/machine/machine_detail_header.h"
#include "ui/machine/machine_detail_overview.h"
#include "ui/machine/machine_detail_persistence.h"
#include "ui/machine/machine_detail_snapshots.h"
#include "ui/machine/machine_detail_tab_bar.h"
#include "ui/sheets/error_alert.h"
#include "ui/sheets/machine_editor.h"
#include "ui/sheets/snapshot_sheet.h"
#include "ui/shell/pick.h"
#include "ui/widgets/text_label.h"

namespace kestrel::ui {

MachineDetail::MachineDetail(VMLibrary& library, const Machine& machine, const WindowContext& context, QWidget* parent)
    : QScrollArea(parent), library_(library), context_(context), machine_(machine) {
    setObjectName(QStringLiteral("machineDetail"));
    setWidgetResizable(true);
    // Its controls take the keyboard, not the area that scrolls them.
    setFocusPolicy(Qt::NoFocus);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);

    auto* content = new QWidget(this);
    content->setObjectName(QStringLiteral("machineDetailContent"));
    content->setStyleSheet(QStringLiteral("QWidget#machineDetailContent { background: transparent; }"));
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(28, 10, 28, 28);
    column->setSpacing(26);
    header_ = new MachineDetailHeader(content);
    column->addWidget(header_);
    banner_ = new MachineDetailBanner(content);
    column->addWidget(banner_);
    // Made before the buttons, which are built on it. This view is passed as the window, so the
    // questions, sheets and editor it opens belong to the view.
    machineActions_ = new MachineActions(library_, context_, this, this);
    machineActions_->setMachine(machine_.id);
    actions_ = new MachineDetailActions(*machineActions_, content);
    column->addWidget(actions_);
    column->addWidget(tabs());
    column->addStretch();
    setWidget(content);

    // The parts must exist before they are wired. setTab then hides three of the four pages, and
    // refresh fills the parts with the machine's data.
    connectActions();
    setTab(tab_);
    refresh();
}

MachineDetail::~MachineDetail() {
    // A question about this machine goes with its view, unanswered.
    for (auto* box : {clear_.data(), delete_.data(), restore_.data(), deleteSnapshot_.data()}) {
        if (!box) continue;
        // done emits finished, so the handler is cut off first; otherwise it would run on an
        // object that is being destroyed.
        box->disconnect(this);
        box->done(QMessageBox::Cancel);
    }
    if (snapshotSheet_) {
        snapshotSheet_->disconnect(this);
        snapshotSheet_->reject();
    }
}

QWidget* MachineDetail::tabs() {
    // Made without a parent; the layout of the content takes it over when the constructor adds it.
    auto* area = new QWidget;
    auto* column = new QVBoxLayout(area);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(22);
    tabBar_ = new MachineDetailTabBar(area);
    column->addWidget(tabBar_);
    overview_ = new MachineOverviewTab(area);
    devices_ = new MachineDevicesTab(area);
    snapshots_ = new MachineSnapshotsTab(area);
    persistence_ = new MachinePersistenceTab(area);
    // The pages share one column. A hidden page takes no room there, so the page setTab leaves
    // visible sits right below the tab bar.
    for (QWidget* page : std::initializer_list<QWidget*>{overview_, devices_, snapshots_, persistence_})
        column->addWidget(page);
    return area;
}

void MachineDetail::connectActions() {
    // Routed through the shared action, so the banner's button passes the same state check as the
    // menus.
    connect(banner_, &MachineDetailBanner::startRequested, machineActions_->action(MachineAction::start),
            &QAction::trigger);
    connect(banner_, &MachineDetailBanner::consoleRequested, this, [this] { library_.showConsole(machine_); });
    connect(tabBar_, &MachineDetailTabBar::tabPressed, this, &MachineDetail::setTab);
    connect(overview_, &MachineOverviewTab::connectRequested, this, &MachineDetail::connectThroughKestrel);
    connect(devices_, &MachineDevicesTab::configureRequested, this, &MachineDetail::edit);
    connect(snapshots_, &MachineSnapshotsTab::snapshotRequested, this, &MachineDetail::askSnapshotName);
    connect(snapshots_, &MachineSnapshotsTab::restoreRequested, this, &MachineDetail::askRestore);
    connect(snapshots_, &MachineSnapshotsTab::deleteRequested, this, &MachineDetail::askDeleteSnapshot);
    // The pointer passed along identifies the question, so clearing the session and deleting the
    // machine each have their own box.
    connect(persistence_, &MachinePersistenceTab::clearRequested, this,
            [this] { confirm(clear_, clearSessionConfirmation(), &MachineDetail::clearSession); });
    connect(persistence_, &MachinePersistenceTab::removeRequested, this,
            [this] { confirm(delete_, deleteConfirmation(), &MachineDetail::moveToTrash); });
}

void MachineDetail::showThumbnails(ScreenThumbnails& thumbnails) { banner_->setThumbnails(thumbnails); }

void MachineDetail::refresh() {
    // If the library no longer lists the machine, the last copy stays and the view can still be
    // drawn.
    if (auto current = library_.machine(machine_.id)) machine_ = std::move(*current);
    overview_->show(machine_);
    showState();
}

// Does not reload the machine, so changed settings need refresh. The state is read once and handed
// to the parts, which keeps them in step with each other.
void MachineDetail::showState() {
    const RunState state = library_.state(machine_.id);
    const bool resting = atRest(state);
    header_->show(machine_, state, MachineDetailHeader::emulationNote(machine_, library_.host(), library_.tools()));
    showProgress();
    // Brought up to date before the buttons are shown, since those are built on these actions.
    machineActions_->update();
    actions_->show(state);
    devices_->show(machine_, resting);
    snapshots_->show(library_.store(), machine_.id, library_.revision(), resting);
    persistence_->show(library_.hasSession(machine_), resting);
}

void MachineDetail::showProgress() {
    // Stays empty when the library reports no progress for this machine, which the banner can tell
    // apart from a progress of 0.
    std::optional<double> progress;
    if (const auto found = library_.progress().find(machine_.id); found != library_.progress().end())
        progress = found->second;
    banner_->show(machine_, library_.state(machine_.id), progress, library_.showsQEMUWindow(machine_.id),
                  library_.shutdownUnanswered(machine_.id));
}

void MachineDetail::showSnapshots() {
    snapshots_->show(library_.store(), machine_.id, library_.revision(), atRest(library_.state(machine_.id)));
}

// Any title other than the first three shows the persistence tab.
void MachineDetail::setTab(const QString& title) {
    tab_ = title;
    tabBar_->setCurrent(title);
    const auto& titles = MachineDetailTabBar::titles;
    // Stops at the last title without comparing it. With four titles, the second gives 1, and an
    // unknown one ends at 3.
    std::size_t shown = 0;
    while (shown + 1 < titles.size() && title != QLatin1String(titles[shown])) ++shown;
    // The order must match MachineDetailTabBar::titles, because the index found there selects the
    // page here.
    const std::array<QWidget*, 4> pages{overview_, devices_, snapshots_, persistence_};
    for (std::size_t index = 0; index < pages.size(); ++index) pages[index]->setVisible(index == shown);
}

// Does nothing for a machine without a link. The link is validated just before use and the
// validated text is what gets opened; a failed validation throws, and its message is shown as an
// alert.
void MachineDetail::connectThroughKestrel() {
    if (!machine_.kestrelURL) return;
    try {
        const KestrelURL link = Machine::validatedKestrelURL(*machine_.kestrelURL);
        context_.pick.open(toQString(link.text));
    } catch (const std::exception& error) {
        showErrorAlert(this, QString::fromUtf8(error.what()));
    }
}

void MachineDetail::edit() { machineActions_->action(MachineAction::edit)->trigger(); }

// The editors are looked for among this view's descendants. One that has been closed but not yet
// deleted is hidden and does not count.
bool MachineDetail::editing() const {
    const auto editors = findChildren<MachineEditor*>();
    return std::any_of(editors.begin(), editors.end(), [](const MachineEditor* editor) { return editor->isVisible(); });
}

// Keeps at most one open question per box: a second request raises the one that is there. The
// effect is a method without arguments, so it works on the machine as this view holds it when the
// answer comes.
void MachineDetail::confirm(QPointer<QMessageBox>& box, const Confirmation& confirmation,
                            void (MachineDetail::*effect)()) {
    if (presented(box)) {
        box->raise();
        return;
    }
    box = openConfirmation(confirmation, this);
    // The handler keeps the box it belongs to, because the member behind the reference may point
    // to another one later.
    QMessageBox* opened = box;
    connect(opened, &QDialog::finished, this, [this, opened, effect] {
        if (confirmed(*opened)) (this->*effect)();
    });
}

void MachineDetail::askRestore(const MachineSnapshot& snapshot) {
    // Leaves before the snapshot is stored. If the question is open for one snapshot and restore
    // is pressed on a second, a yes still restores the first.
    if (presented(restore_)) return;
    restoring_ = snapshot;
    restore_ = openConfirmation(restoreConfirmation(), this);
    QMessageBox* opened = restore_;
    // However the question is dismissed, nothing waits for restore after it.
    connect(opened, &QDialog::finished, this, [this, opened] {
        const auto snapshot = std::move(restoring_);
        // Moving out of an optional leaves it holding a moved-from value, so the reset is what
        // empties it.
        restoring_.reset();
        if (confirmed(*opened) && snapshot) alertOnFailure(this, library_.restore(*snapshot, machine_));
    });
}

void MachineDetail::askSnapshotName() {
    if (presented(snapshotSheet_)) {
        snapshotSheet_->raise();
        return;
    }
    auto* sheet = openSnapshotSheet(this);
    snapshotSheet_ = sheet;
    // Uses the view's copy of the machine at the time a name is chosen, which refresh may have
    // renewed since the sheet opened.
    connect(sheet, &SnapshotSheet::chosen, this, [this](const std::optional<std::string>& name) {
        alertOnFailure(this, library_.snapshot(machine_, name));
    });
}

void MachineDetail::askDeleteSnapshot(const MachineSnapshot& snapshot) {
    // As with restore, a second request is dropped, so the snapshot deleted is the one whose name
    // the question shows.
    if (presented(deleteSnapshot_)) return;
    deletingSnapshot_ = snapshot;
    deleteSnapshot_ = openConfirmation(deleteSnapshotConfirmation(toQString(snapshot.name)), this);
    QMessageBox* opened = deleteSnapshot_;
    connect(opened, &QDialog::finished, this, [this, opened] {
        const auto snapshot = std::move(deletingSnapshot_);
        // Emptied before the answer is checked, so a cancelled question leaves no snapshot marked
        // for deletion.
        deletingSnapshot_.reset();
        if (confirmed(*opened) && snapshot) alertOnFailure(this, library_.deleteSnapshot(*snapshot, machine_));
    });
}

// This and moveToTrash run as effects of confirm, after a yes; calling them directly would skip
// the question.
void MachineDetail::clearSession() { alertOnFailure(this, library_.clearSession(machine_)); }
void MachineDetail::moveToTrash() { alertOnFailure(this, library_.deleteMachine(machine_)); }

}  // namespace kestrel::ui
