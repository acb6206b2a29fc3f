#pragma once
// The detail's "Devices & network" tab: network and its address, the bridge
// socket, driver disc, USB assignments, port forwards and the shared folder,
// with what each engine offers, and the way into the editor.
#include <QWidget>

#include "core/machine.h"

class QLabel;
class QPushButton;

namespace kestrel::ui {

class InfoRows;

class MachineDevicesTab : public QWidget {
    Q_OBJECT

public:
    explicit MachineDevicesTab(QWidget* parent = nullptr);

    void show(const Machine& machine, bool inactive);

    // "127.0.0.1:8080 → guest:80 · 127.0.0.1:2222 → guest:22", or "None".
    static QString forwardsText(const std::vector<PortForward>& forwards);

signals:
    void configureRequested();

private:
    InfoRows* rows_;
    QLabel* bridgeCaption_;
    QLabel* caption_;
    QPushButton* configure_;
};

}  // namespace kestrel::ui
