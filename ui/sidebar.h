#pragma once
// The library window's left column: the brand, "All machines", every
// machine of the library (unfiltered), and the settings and help buttons.
#include <QWidget>
#include <filesystem>

class QListView;

namespace kestrel {
class VMLibrary;
}

namespace kestrel::ui {

class MachineListModel;
class SidebarButton;

class Sidebar : public QWidget {
    Q_OBJECT

public:
    static constexpr int width = 220;

    Sidebar(VMLibrary& library, MachineListModel& machines, const std::filesystem::path& resources,
            QWidget* parent = nullptr);

    void refresh();

signals:
    void settingsRequested();
    void helpRequested();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    VMLibrary& library_;
    MachineListModel& machines_;
    SidebarButton* allMachines_;
    QListView* list_;
};

}  // namespace kestrel::ui
