/*
 * Lists a machine's network, driver, USB, port forward and folder settings as read-only rows, with
 * a note on what its engine offers and a button that asks for the editor. The constructor lays out
 * the rows once under fixed keys; show() then fills them by the same keys and hides what doesn't
 * apply. The tab keeps no copy of the machine, so it shows a change only after the next show().
 */
#include "ui/machine/machine_detail_devices.h"

#include <QBoxLayout>
#include <QLabel>
#include <QPushButton>

#include "ui/machine/machine_detail_rows.h"
#include "ui/sheets/machine_editor_forwards.h"
#include "ui/sheets/machine_form.h"
#include "ui/widgets/text_label.h"

namespace kestrel::ui {

MachineDevicesTab::MachineDevicesTab(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("devicesTab"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(16);

    rows_ = new InfoRows(this);
    // The first text is the key that show() passes to setValue(), the second the visible label. A
    // key changed here must be changed there too.
    rows_->add(QStringLiteral("Network"), QStringLiteral("Network"));
    rows_->add(QStringLiteral("VirtualMAC"), QStringLiteral("Virtual MAC"));
    rows_->add(QStringLiteral("BridgeSocket"), QStringLiteral("Bridge socket"));
    // Added right after the bridge socket's row, which it explains; show() shows and hides the two
    // together.
    bridgeCaption_ = rows_->addCaption(QStringLiteral("bridgeCaption"));
    bridgeCaption_->setText(toQString(bridgeCaption));
    rows_->add(QStringLiteral("DriverISO"), QStringLiteral("Driver ISO"));
    rows_->add(QStringLiteral("USB"), QStringLiteral("USB assignment"));
    rows_->add(QStringLiteral("Forwards"), QStringLiteral("Port forwards"));
    rows_->add(QStringLiteral("FolderSharing"), QStringLiteral("Folder sharing"));
    column->addWidget(rows_);

    caption_ = MachineForm::caption(QString(), this);
    caption_->setObjectName(QStringLiteral("devicesCaption"));
    column->addWidget(caption_);

    // The doubled ampersand prints a single one; alone, it would mark a keyboard shortcut.
    configure_ = new QPushButton(QStringLiteral("Configure devices && drivers\u2026"), this);
    configure_->setObjectName(QStringLiteral("configureDevices"));
    configure_->setCursor(Qt::PointingHandCursor);
    connect(configure_, &QPushButton::clicked, this, &MachineDevicesTab::configureRequested);
    column->addWidget(configure_, 0, Qt::AlignLeft);
}

// Sets every row on each call, so nothing of a machine shown earlier is left behind. The inactive
// flag affects only the button: the settings stay readable while the machine runs.
void MachineDevicesTab::show(const Machine& machine, bool inactive) {
    const bool bridged = machine.network == VMNetwork::bridgedSocket;
    rows_->setValue(QStringLiteral("Network"), toQString(title(machine.network)));
    rows_->setValue(QStringLiteral("VirtualMAC"), toQString(machine.macAddress()));
    // The value is set even when the row is hidden, so the row is right as soon as a bridged
    // network brings it back.
    rows_->setValue(QStringLiteral("BridgeSocket"), toQString(machine.networkSocket));
    rows_->setRowVisible(QStringLiteral("BridgeSocket"), bridged);
    bridgeCaption_->setVisible(bridged);
    rows_->setValue(QStringLiteral("DriverISO"),
                    MachineForm::fileName(machine.driversPath, QStringLiteral("None attached")));
    // Names are joined in the machine's own order. An empty list gets a sentence, so the row is
    // never blank for want of devices.
    QStringList devices;
    for (const auto& device : machine.usbDevices) devices << toQString(device.name);
    rows_->setValue(QStringLiteral("USB"), devices.isEmpty() ? QStringLiteral("No physical USB devices assigned")
                                                             : devices.join(QStringLiteral(", ")));
    rows_->setValue(QStringLiteral("Forwards"), forwardsText(machine.forwards));
    // An unset folder has no path to read, so it is tested before it is dereferenced.
    rows_->setValue(QStringLiteral("FolderSharing"),
                    machine.sharedFolder ? toQString(*machine.sharedFolder) : QStringLiteral("Off"));

    caption_->setText(
        machine.os == GuestOS::windows
            ? QStringLiteral("USB assignment takes effect at boot and may disconnect the device from your computer. "
                             "Manufacturer drivers must match the guest architecture. Stop Windows before changing "
                             "assigned devices.")
            : QStringLiteral("Physical USB passthrough is not included for native guests in this build. Linux "
                             "supports a read-only host folder mounted with the KestrelShare 9p tag."));
    // Only the way into the editor closes while the machine is active.
    configure_->setEnabled(inactive);
}

// Keeps the order of the list and puts the separator only between entries, so a single forward
// stands without a dot.
QString MachineDevicesTab::forwardsText(const std::vector<PortForward>& forwards) {
    QStringList parts;
    for (const auto& forward : forwards) parts << PortForwards::rowText(forward);
    return parts.isEmpty() ? QStringLiteral("None") : parts.join(QStringLiteral(" \u00B7 "));
}

}  // namespace kestrel::ui
