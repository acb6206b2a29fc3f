#pragma once
// The top of a machine's detail: its system badge, its name, a line naming
// system, architecture and engine, and its run state at the right.
#include <QWidget>

#include "core/host_facts.h"
#include "core/machine.h"
#include "core/qemu_tools.h"
#include "library/run_state.h"

class QLabel;

namespace kestrel::ui {

class ElidedLabel;
class OSBadge;
class StatePill;

class MachineDetailHeader : public QWidget {
    Q_OBJECT

public:
    explicit MachineDetailHeader(QWidget* parent = nullptr);

    // emulationNote, when not empty, shows under the system line.
    void show(const Machine& machine, RunState state, const QString& emulationNote = {});

    // "Linux · arm64 · Native engine".
    static QString systemLine(const Machine& machine);
    // Why a machine that would run with hardware acceleration here runs
    // emulated; empty when it is accelerated or was never meant to be.
    static QString emulationNote(const Machine& machine, const HostFacts& host, const QEMUTools& tools);

private:
    OSBadge* badge_;
    ElidedLabel* name_;
    QLabel* line_;
    QLabel* emulation_;
    StatePill* state_;
};

}  // namespace kestrel::ui
