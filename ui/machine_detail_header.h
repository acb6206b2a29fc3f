#pragma once
// The top of a machine's detail: its system badge, its name, a line naming
// system, architecture and engine, and its run state at the right.
#include <QWidget>

#include "core/machine.h"
#include "library/run_state.h"

class QLabel;

namespace kestrel::ui {

class OSBadge;
class StatePill;

class MachineDetailHeader : public QWidget {
    Q_OBJECT

public:
    explicit MachineDetailHeader(QWidget* parent = nullptr);

    void show(const Machine& machine, RunState state);

    // "Linux · arm64 · Native engine".
    static QString systemLine(const Machine& machine);

private:
    OSBadge* badge_;
    QLabel* name_;
    QLabel* line_;
    StatePill* state_;
};

}  // namespace kestrel::ui
