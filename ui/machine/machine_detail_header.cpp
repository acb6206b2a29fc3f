/*
 * Shows who a machine is at the top of its page: the system's badge, the name over a line of facts
 * and an optional emulation warning, and the run state at the right. show() writes every part
 * afresh from its arguments and keeps nothing else. The warning is worked out apart, by
 * emulationNote(), from the host and the QEMU settings, and its text is passed to show(), where an
 * empty one hides the label.
 */
#include "ui/machine/machine_detail_header.h"

#include <QBoxLayout>
#include <QLabel>

#include "ui/sheets/machine_form.h"
#include "ui/widgets/elided_label.h"
#include "ui/widgets/os_badge.h"
#include "ui/widgets/state_pill.h"
#include "ui/widgets/text_label.h"
#include "ui/widgets/theme.h"

namespace kestrel::ui {

MachineDetailHeader::MachineDetailHeader(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("detailHeader"));
    // As tall as its lines at its width: the note wraps on a narrow page.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(16);
    row->setAlignment(Qt::AlignVCenter);
    badge_ = new OSBadge(GuestOS::linux, 68, this);
    row->addWidget(badge_);
    auto* lines = new QVBoxLayout;
    lines->setSpacing(4);
    name_ = elidedLabel(QString(), Theme::font(33, QFont::Medium), Theme::text, this);
    name_->setObjectName(QStringLiteral("machineName"));
    lines->addWidget(name_);
    line_ = textLabel(QString(), Theme::font(11), Theme::muted, this);
    line_->setObjectName(QStringLiteral("machineSystemLine"));
    lines->addWidget(line_);
    emulation_ = textLabel(QString(), Theme::font(11), MachineForm::warning, this);
    emulation_->setObjectName(QStringLiteral("emulationNote"));
    emulation_->setWordWrap(true);
    // Hidden until show() brings a note, so that an empty line takes no height.
    emulation_->hide();
    lines->addWidget(emulation_);
    // The stretch gives the text all the spare width, which pushes the state pill to the right
    // edge and leaves the name and note as much room as the page allows.
    row->addLayout(lines, 1);
    state_ = new StatePill(RunState::stopped, this);
    state_->setObjectName(QStringLiteral("machineState"));
    row->addWidget(state_, 0, Qt::AlignVCenter);
}

// The note's visibility is set on every call, so a warning goes away once the reason for it has.
void MachineDetailHeader::show(const Machine& machine, RunState state, const QString& emulationNote) {
    badge_->setOS(machine.os);
    name_->setText(toQString(machine.name));
    line_->setText(systemLine(machine));
    emulation_->setText(emulationNote);
    emulation_->setVisible(!emulationNote.isEmpty());
    state_->setState(state);
}

// System, architecture and engine, in that order, with a middle dot between them.
QString MachineDetailHeader::systemLine(const Machine& machine) {
    return QStringList{toQString(title(machine.os)), toQString(rawValue(machine.architecture)),
                       toQString(machine.engine())}
        .join(QStringLiteral(" \u00B7 "));
}

// Returns an empty text when there is nothing to warn about. Three conditions must hold before KVM
// is even considered: the switch is on, the guest isn't x86, and its architecture equals the
// host's.
QString MachineDetailHeader::emulationNote(const Machine& machine, const HostFacts& host, const QEMUTools& tools) {
    // Only what the switch would accelerate and KVM cannot: another
    // architecture, the legacy profile or a switch turned off are emulated by
    // choice.
    const bool wanted = tools.hardwareAcceleration && machine.architecture != GuestArchitecture::x86 &&
                        machine.architecture == host.architecture;
    // The host's problem text is read only past this point, where acceleration was wanted and KVM
    // is known to be unusable.
    if (!wanted || host.kvmUsable) return {};
    return QStringLiteral("Runs emulated, without hardware acceleration. ") + QString::fromStdString(host.kvmProblem());
}

}  // namespace kestrel::ui
