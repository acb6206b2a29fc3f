#pragma once
// The dashboard shown when no machine is selected: the hero, the library's
// statistics, the three systems to start with, the machine cards that pass
// the search, and the footer line.
#include <QScrollArea>

#include "core/machine.h"

class QListView;

namespace kestrel {
class VMLibrary;
}

namespace kestrel::ui {

class MachineCardDelegate;
class MachineFilter;
class MachineListModel;
class ScreenThumbnails;
class StatView;

class Overview : public QScrollArea {
    Q_OBJECT

public:
    // macGuests: whether the native engine runs macOS on this host.
    Overview(VMLibrary& library, MachineListModel& machines, bool macGuests, QWidget* parent = nullptr);

    void setQuery(const QString& query);
    QListView& cards() const { return *cards_; }
    void refresh();
    // Running machines' cards show miniatures of their screens while in view.
    void showThumbnails(ScreenThumbnails& thumbnails);

    // The "RUNNING" tile counts only running machines.
    static int runningCount(const VMLibrary& library);

signals:
    void systemChosen(GuestOS os);
    void machineChosen(const kestrel::UUID& id);

private:
    QWidget* statistics();
    QWidget* systems();
    QWidget* machineSection();
    void fitCards();

    VMLibrary& library_;
    MachineListModel& machines_;
    bool macGuests_;
    MachineFilter* filter_;
    StatView* machineCount_;
    StatView* running_;
    StatView* memory_;
    QWidget* machineSection_;
    QListView* cards_;
    MachineCardDelegate* cardDelegate_;
};

}  // namespace kestrel::ui
