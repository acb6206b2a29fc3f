#pragma once
// The main window's content: the sidebar, and on the right the top bar above
// either the selected machine's detail or the overview. It presents the
// new-machine, settings and help sheets and the library's error alert. It
// reads the library's published state and calls its operations only.
#include <QPointer>
#include <QWidget>

#include "core/machine.h"
#include "ui/window_context.h"

class QMessageBox;
class QStackedWidget;

namespace kestrel {
class VMLibrary;
}

namespace kestrel::ui {

class HelpSheet;
class MachineDetail;
class MachineListModel;
class NewMachineSheet;
class Overview;
class SettingsSheet;
class Sidebar;
class TopBar;

class LibraryView : public QWidget {
    Q_OBJECT

public:
    LibraryView(VMLibrary& library, const WindowContext& context, QWidget* parent = nullptr);
    ~LibraryView() override;

    TopBar& topBar() { return *topBar_; }
    // The system the new-machine sheet preselects.
    GuestOS newOS() const { return newOS_; }

    void presentSettings();
    void presentHelp();

private:
    void machineChanged(const Uuid& id);
    void showDetail();
    void presentNewMachine();
    void presentError();
    void requestNewMachine(GuestOS os);

    VMLibrary& library_;
    WindowContext context_;
    GuestOS newOS_ = GuestOS::macOS;
    MachineListModel* machines_;
    Sidebar* sidebar_;
    TopBar* topBar_;
    QStackedWidget* detail_;
    Overview* overview_;
    MachineDetail* machine_ = nullptr;
    QPointer<NewMachineSheet> newMachine_;
    QPointer<SettingsSheet> settings_;
    QPointer<HelpSheet> help_;
    QPointer<QMessageBox> alert_;
};

}  // namespace kestrel::ui
