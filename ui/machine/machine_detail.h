#pragma once
// The right-hand side of the library window while a machine is selected:
// the machine's page. Its header, status banner and action row sit above four
// tabs (overview, devices and network, snapshots, persistence); destructive
// operations are confirmed first. (The Machine menu, a row's context menu and
// the keys act on the selected machine too, through MachineActions.) Every
// action is a call of a library operation; the view changes no machine data
// itself. It redoes only the part a change concerns: the run state, the
// progress, the snapshots (read off the main thread) or, on a new list,
// everything.
//
// Made for one machine id: another selection gets a fresh view, with its
// own tab and confirmations.
#include <QMessageBox>
#include <QPointer>
#include <QScrollArea>
#include <optional>

#include "core/machine.h"
#include "core/machine_snapshot.h"
#include "ui/shell/window_context.h"

namespace kestrel {
class VMLibrary;
}

namespace kestrel::ui {

class MachineActions;
class MachineDetailActions;
class MachineDetailBanner;
class MachineDetailHeader;
class MachineDetailTabBar;
class MachineDevicesTab;
class MachineOverviewTab;
class MachinePersistenceTab;
class MachineSnapshotsTab;
class ScreenThumbnails;
struct Confirmation;

class MachineDetail : public QScrollArea {
    Q_OBJECT

public:
    MachineDetail(VMLibrary& library, const Machine& machine, const WindowContext& context, QWidget* parent = nullptr);
    ~MachineDetail() override;

    const UUID& machineID() const { return machine_.id; }
    // Re-reads the machine, its state and what the store holds for it.
    void refresh();
    // What shows the run state: the header, banner and buttons, and which
    // tabs offer changes; the machine's settings and snapshots as shown.
    void showState();
    // The banner's progress of the work under way.
    void showProgress();
    // The snapshots as the store lists them now.
    void showSnapshots();
    // The banner shows the running machine's screen from these miniatures.
    void showThumbnails(ScreenThumbnails& thumbnails);

    const QString& tab() const { return tab_; }
    void setTab(const QString& title);

    // The editor sheet is open.
    bool editing() const;
    // The confirmations under way.
    bool clearing() const { return presented(clear_); }
    bool deleting() const { return presented(delete_); }
    const std::optional<MachineSnapshot>& restoring() const { return restoring_; }
    const std::optional<MachineSnapshot>& deletingSnapshot() const { return deletingSnapshot_; }
    // The sheet that names a new snapshot is open.
    bool namingSnapshot() const { return presented(snapshotSheet_); }

private:
    // A dismissed sheet lingers, hidden, until it is deleted.
    template <typename Dialog>
    static bool presented(const QPointer<Dialog>& dialog) {
        return dialog && dialog->isVisible();
    }
    QWidget* tabs();
    void connectActions();
    void connectThroughKestrel();
    void edit();
    // Opens the confirmation unless it is already open; the effect runs only
    // when the user confirms.
    void confirm(QPointer<QMessageBox>& box, const Confirmation& confirmation, void (MachineDetail::*effect)());
    void askRestore(const MachineSnapshot& snapshot);
    void askSnapshotName();
    void askDeleteSnapshot(const MachineSnapshot& snapshot);
    void clearSession();
    void moveToTrash();

    VMLibrary& library_;
    WindowContext context_;
    Machine machine_;
    QString tab_ = QStringLiteral("Overview");
    std::optional<MachineSnapshot> restoring_, deletingSnapshot_;
    QPointer<QMessageBox> clear_, delete_, restore_, deleteSnapshot_;
    QPointer<QDialog> snapshotSheet_;

    MachineDetailHeader* header_;
    MachineDetailBanner* banner_;
    MachineDetailActions* actions_;
    // The same actions as the Machine menu's, on this machine: Start, pause or
    // resume, save and shut down are triggered there whichever button asks.
    MachineActions* machineActions_;
    MachineDetailTabBar* tabBar_;
    MachineOverviewTab* overview_;
    MachineDevicesTab* devices_;
    MachineSnapshotsTab* snapshots_;
    MachinePersistenceTab* persistence_;
};

}  // namespace kestrel::ui
