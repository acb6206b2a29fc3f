#pragma once
// The library window's left column: the brand, "All machines", every
// machine of the library (unfiltered), and the settings and help buttons.
#include <QWidget>
#include <filesystem>
#include <optional>

#include "core/uuid.h"

class QListView;

namespace kestrel::ui {

class MachineListModel;
class SidebarButton;

class Sidebar : public QWidget {
    Q_OBJECT

public:
    static constexpr int width = 220;

    Sidebar(MachineListModel& machines, const std::filesystem::path& resources, QWidget* parent = nullptr);

    QListView& list() const { return *list_; }
    // Highlights "All machines" when nothing is selected.
    void showSelection(bool anything);

signals:
    // A click on "All machines" (nothing) or on a machine.
    void selectionRequested(std::optional<kestrel::UUID> id);
    void settingsRequested();
    void helpRequested();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    MachineListModel& machines_;
    SidebarButton* allMachines_;
    QListView* list_;
};

}  // namespace kestrel::ui
