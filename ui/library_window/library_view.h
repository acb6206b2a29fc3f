#pragma once
// The main window's content: the sidebar, and on the right the top bar above
// either the selected machine's detail or the overview. It presents the
// new-machine, settings and help sheets and the library's error alert. It
// reads the library's published state and calls its operations only; what
// the window shows (the selection, whether a new machine is being made) is
// its own.
#include <QPointer>
#include <QWidget>
#include <optional>

#include "core/machine.h"
#include "ui/shell/window_context.h"

class QMessageBox;
class QStackedWidget;

namespace kestrel {
class VMLibrary;
enum class MachineChange;
}  // namespace kestrel

namespace kestrel::ui {

class HelpSheet;
class MachineActions;
class MachineDetail;
class MachineListModel;
class NewMachineSheet;
class Overview;
class ScreenThumbnails;
class SettingsSheet;
class Sidebar;
class TopBar;

class LibraryView : public QWidget {
    Q_OBJECT

public:
    LibraryView(VMLibrary& library, const WindowContext& context, QWidget* parent = nullptr);
    ~LibraryView() override;

    TopBar& topBar() { return *topBar_; }
    // The actions on the selected machine, for the window's menu.
    MachineActions& machineActions() { return *actions_; }
    // Miniatures of running machines' screens, for their cards and banner.
    ScreenThumbnails& thumbnails() { return *thumbnails_; }
    // The system the new-machine sheet preselects.
    GuestOS newOS() const { return newOS_; }

    void presentSettings();
    void presentHelp();

    // The machine shown in the detail; one that names no machine shows the
    // overview.
    const std::optional<UUID>& selected() const { return selected_; }
    void setSelected(std::optional<UUID> id);
    // Whether the new-machine sheet is asked for; asking again while it is
    // open keeps the one sheet.
    bool creating() const { return creating_; }
    void setCreating(bool creating);

signals:
    void selectionChanged();
    void creatingChanged();

private:
    void machineChanged(const UUID& id, MachineChange what);
    // The machine the keys act on: the current row of a machine list that
    // has the focus, else the selected machine.
    std::optional<UUID> keyboardMachine() const;
    void onKeyboardMachine(void (*act)(MachineActions&));
    void addKeys();
    void showDetail();
    void presentNewMachine();
    void presentError();
    void requestNewMachine(GuestOS os);

    VMLibrary& library_;
    WindowContext context_;
    GuestOS newOS_ = GuestOS::macOS;
    std::optional<UUID> selected_;
    bool creating_ = false;
    MachineListModel* machines_;
    ScreenThumbnails* thumbnails_;
    Sidebar* sidebar_;
    TopBar* topBar_;
    QStackedWidget* detail_;
    Overview* overview_;
    MachineDetail* machine_ = nullptr;
    MachineActions* actions_;
    QPointer<NewMachineSheet> newMachine_;
    QPointer<SettingsSheet> settings_;
    QPointer<HelpSheet> help_;
    QPointer<QMessageBox> alert_;
};

}  // namespace kestrel::ui
