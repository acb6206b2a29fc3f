#pragma once
// The machine editor's physical USB devices of a Windows machine: a switch
// per device plugged into the host, the assigned devices that are not
// plugged in, and a fresh scan on request. A machine stores a device by its
// vendor and product only, so identical devices plugged in together cannot
// be told apart: their switches are disabled until the duplicates go.
#include <QWidget>
#include <functional>
#include <vector>

#include "core/machine.h"
#include "engine/usb_devices.h"

class QVBoxLayout;

namespace kestrel::ui {

class USBAssignments : public QWidget {
    Q_OBJECT

public:
    using Scan = std::function<std::vector<HostUSBDevice>()>;

    // Edits machine.usbDevices, which must outlive the widget; scans once now.
    USBAssignments(Machine& machine, Scan scan, QWidget* parent = nullptr);

    // Replaces the listed devices with a new scan of the host.
    void rescan();

    static constexpr const char* duplicateNote = " \u00B7 Multiple identical devices: unplug duplicates first";

private:
    void rebuild();
    QWidget* deviceRow(const HostUSBDevice& device, bool duplicate);
    QWidget* unpluggedRow(const USBSelection& selection);
    void change(const USBSelection& selection, bool assign);

    Machine& machine_;
    Scan scan_;
    std::vector<HostUSBDevice> usb_;
    QVBoxLayout* rows_;
};

}  // namespace kestrel::ui
