#pragma once
// Holds the detail area's place for the selected machine: its badge, name
// and run state. Made afresh for each selected machine.
#include <QWidget>

#include "core/machine.h"

namespace kestrel {
class VMLibrary;
}

namespace kestrel::ui {

class StatePill;

class MachineDetailPlaceholder : public QWidget {
    Q_OBJECT

public:
    MachineDetailPlaceholder(VMLibrary& library, const Machine& machine, QWidget* parent = nullptr);

    const Uuid& machineID() const { return id_; }
    void refresh();

private:
    VMLibrary& library_;
    Uuid id_;
    StatePill* state_;
};

}  // namespace kestrel::ui
