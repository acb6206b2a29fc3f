/*
 * Shows one row per USB device found by the last scan, then one per stored selection that has no
 * match in it, and writes each press straight into the machine. rescan() replaces the snapshot in
 * usb_, and rebuild() draws the rows again from that snapshot and the machine's own list. Devices
 * are matched by selection id throughout. Edits from both kinds of row go through change(), which
 * hands the same snapshot along with the edit.
 */
#include "ui/sheets/machine_editor_usb.h"

#include <QBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <algorithm>

#include "library/machine_edits.h"
#include "ui/sheets/machine_form.h"
#include "ui/widgets/layout_rows.h"
#include "ui/widgets/text_label.h"
#include "ui/widgets/theme.h"
#include "ui/widgets/toggle_switch.h"

namespace kestrel::ui {

namespace {

bool assigned(const Machine& machine, const std::string& id) {
    return std::any_of(machine.usbDevices.begin(), machine.usbDevices.end(),
                       [&](const USBSelection& device) { return device.id() == id; });
}

}  // namespace

USBAssignments::USBAssignments(Machine& machine, Scan scan, QWidget* parent)
    : QWidget(parent), machine_(machine), scan_(std::move(scan)) {
    setObjectName(QStringLiteral("usb"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    column->addWidget(MachineForm::caption(
        QStringLiteral("Only explicitly selected devices are captured at boot. A captured device may be unavailable "
                       "to your computer until Windows stops. Avoid your computer's only keyboard, mouse, or network "
                       "adapter."),
        this));
    // The rows have a layout of their own, so rebuild() can empty it without touching the caption
    // above or the refresh button below.
    rows_ = new QVBoxLayout;
    rows_->setSpacing(8);
    column->addLayout(rows_);
    auto* refresh = MachineForm::button(QStringLiteral("Refresh USB devices"), "refreshUSB", this);
    connect(refresh, &QPushButton::clicked, this, &USBAssignments::rescan);
    auto* line = new QHBoxLayout;
    line->addWidget(refresh);
    line->addStretch();
    column->addLayout(line);
    // Comes last because rebuild() needs rows_ to exist.
    rescan();
}

void USBAssignments::rescan() {
    usb_ = scan_();
    rebuild();
}

void USBAssignments::rebuild() {
    removeRows(*rows_);
    for (const HostUSBDevice& device : usb_) {
        const std::string id = device.selection.id();
        // A device counts itself, so one alone gives 1. Two with the same id give 2 for each of
        // them, and both rows are marked as duplicates.
        const auto twins = std::count_if(usb_.begin(), usb_.end(),
                                         [&](const HostUSBDevice& other) { return other.selection.id() == id; });
        rows_->addWidget(deviceRow(device, twins > 1));
    }
    // A selection whose id is in the snapshot already has its switch above. Only the rest are
    // listed here, so that they can still be unassigned.
    for (const USBSelection& selection : machine_.usbDevices) {
        const std::string id = selection.id();
        const bool plugged = std::any_of(usb_.begin(), usb_.end(),
                                         [&](const HostUSBDevice& device) { return device.selection.id() == id; });
        if (!plugged) rows_->addWidget(unpluggedRow(selection));
    }
}

QWidget* USBAssignments::deviceRow(const HostUSBDevice& device, bool duplicate) {
    // Identical devices share their selection id, so the object names are built from the registry
    // id instead.
    const QString key = QString::number(device.registryID);
    auto* row = new QWidget(this);
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    auto* lines = new QVBoxLayout;
    lines->setSpacing(2);
    auto* name = textLabel(QString::fromStdString(device.selection.name), Theme::font(12), Theme::text, row);
    name->setObjectName(QStringLiteral("usbName-") + key);
    lines->addWidget(name);
    QString identifier = QString::fromStdString(device.selection.id());
    if (duplicate) identifier += QString::fromUtf8(duplicateNote);
    auto* caption = MachineForm::caption(identifier, row);
    caption->setObjectName(QStringLiteral("usbCaption-") + key);
    lines->addWidget(caption);
    line->addLayout(lines, 1);
    auto* toggle = new ToggleSwitch(row);
    toggle->setObjectName(QStringLiteral("usb-") + key);
    toggle->setAccessibleName(name->text());
    toggle->setChecked(assigned(machine_, device.selection.id()));
    // The disabled switch still shows whether the id is assigned.
    toggle->setEnabled(!duplicate);
    // The selection is captured by value: the device belongs to usb_, which the next rescan()
    // replaces.
    connect(toggle, &ToggleSwitch::toggled, this,
            [this, selection = device.selection](bool on) { change(selection, on); });
    line->addWidget(toggle, 0, Qt::AlignVCenter);
    return row;
}

QWidget* USBAssignments::unpluggedRow(const USBSelection& selection) {
    const QString key = QString::fromStdString(selection.id());
    auto* row = new QWidget(this);
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    auto* name = textLabel(QString::fromStdString(selection.name) + QStringLiteral(" \u00B7 unplugged"),
                           Theme::font(12), Theme::text, row);
    name->setObjectName(QStringLiteral("unplugged-") + key);
    line->addWidget(name, 1);
    auto* unassign = MachineForm::button(QStringLiteral("Unassign"), "", row);
    unassign->setObjectName(QStringLiteral("unassign-") + key);
    // The copy matters here: the parameter refers to an entry of machine_.usbDevices, the list
    // that change() edits. The rows are then rebuilt because this one stood for the stored entry
    // alone.
    connect(unassign, &QPushButton::clicked, this, [this, selection] {
        change(selection, false);
        rebuild();
    });
    line->addWidget(unassign);
    return row;
}

// The same rules as the command line's edits: one entry per identifier, and
// removing takes every entry with it.
void USBAssignments::change(const USBSelection& selection, bool assign) {
    SettingChange edit;
    edit.field = assign ? SettingChange::Field::addUSB : SettingChange::Field::removeUSB;
    edit.usb = selection;
    applyChanges(machine_, {edit}, usb_);
}

}  // namespace kestrel::ui
