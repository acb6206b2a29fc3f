#pragma once
// The machine editor's port forwards of a Windows machine on shared
// internet: one row per forward with "Remove", then the entry of a new one.
// The ports are only parsed here; their ranges and uniqueness are the
// controller's to refuse when the machine is saved.
#include <QWidget>

#include "core/machine.h"

class QLineEdit;
class QVBoxLayout;

namespace kestrel::ui {

class PortForwards : public QWidget {
    Q_OBJECT

public:
    // Edits machine.forwards, which must outlive the widget.
    PortForwards(Machine& machine, QWidget* parent = nullptr);

    // Shows the machine's forwards as they are now.
    void refresh();

    // "127.0.0.1:<host> → guest:<guest>"
    static QString rowText(const PortForward& forward);

private:
    void add();

    Machine& machine_;
    QVBoxLayout* rows_;
    QLineEdit* hostPort_;
    QLineEdit* guestPort_;
};

}  // namespace kestrel::ui
