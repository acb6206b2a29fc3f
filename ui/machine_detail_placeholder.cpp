#include "ui/machine_detail_placeholder.h"

#include <QBoxLayout>

#include "library/vm_library.h"
#include "ui/os_badge.h"
#include "ui/state_pill.h"
#include "ui/text_label.h"
#include "ui/theme.h"

namespace kestrel::ui {

MachineDetailPlaceholder::MachineDetailPlaceholder(VMLibrary& library, const Machine& machine, QWidget* parent)
    : QWidget(parent), library_(library), id_(machine.id) {
    setObjectName(QStringLiteral("machineDetail"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(28, 10, 28, 28);
    column->setSpacing(14);
    auto* header = new QHBoxLayout;
    header->setSpacing(16);
    header->addWidget(new OSBadge(machine.os, 56, this));
    auto* lines = new QVBoxLayout;
    lines->setSpacing(6);
    auto* name = textLabel(QString::fromStdString(machine.name), Theme::font(27, QFont::Medium), Theme::text, this);
    name->setObjectName(QStringLiteral("machineName"));
    lines->addWidget(name);
    state_ = new StatePill(library_.state(id_), this);
    state_->setObjectName(QStringLiteral("machineState"));
    lines->addWidget(state_);
    header->addLayout(lines);
    header->addStretch();
    column->addLayout(header);
    column->addStretch();
}

void MachineDetailPlaceholder::refresh() { state_->setState(library_.state(id_)); }

}  // namespace kestrel::ui
