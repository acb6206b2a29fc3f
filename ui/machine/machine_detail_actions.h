#pragma once
// The row of lifecycle buttons under the banner: pause or resume, save the
// session, shut down and force stop while the guest lives, and always "Show
// files" and "Edit…" at the right end. Each button is the machine's shared
// action (machine_actions.h), so pressing it takes the same road as the menus
// and keys; which buttons are offered follows the same table.
#include <QWidget>
#include <array>

#include "library/run_state.h"

class QToolButton;

namespace kestrel::ui {

class MachineActions;

class MachineDetailActions : public QWidget {
    Q_OBJECT

public:
    MachineDetailActions(MachineActions& actions, QWidget* parent = nullptr);

    void show(RunState state);

private:
    MachineActions& actions_;
    QToolButton* pauseResume_;
    std::array<QToolButton*, 3> whileLive_{};  // save session, shut down, force stop
};

}  // namespace kestrel::ui
