#pragma once
// The sheet in which the user changes an existing machine's settings. It
// edits a private copy of the record and hands the whole of it to the
// library's update on "Save changes"; a refused save keeps the sheet open
// with every edit, and "Cancel" drops the copy. Disk size, system and
// architecture are fixed once a machine exists.
#include <QCoro/QCoroTask>
#include <optional>
#include <string>

#include "core/machine.h"
#include "ui/sheets/sheet.h"
#include "ui/shell/window_context.h"

class QBoxLayout;
class QComboBox;
class QLabel;
class QPushButton;
class QSpinBox;
class QVBoxLayout;
class QWidget;

namespace kestrel {
class VMLibrary;
}

namespace kestrel::ui {

class PortForwards;

class MachineEditor : public Sheet {
    Q_OBJECT

public:
    static constexpr const char* sessionLock =
        "Clear the saved session before changing hardware or settings. The disk will stay intact.";

    MachineEditor(VMLibrary& library, const WindowContext& context, Machine machine, QWidget* parent);

    // The record as edited so far.
    const Machine& machine() const { return machine_; }

private:
    QWidget* form();
    // A section's rounded panel and the column its rows go in.
    struct Section {
        QWidget* panel;
        QVBoxLayout* rows;
    };
    Section section(QBoxLayout& form, const char* key, const QString& title);
    void machineSection(QBoxLayout& form);
    void networkSection(QBoxLayout& form);
    void driversSection(QBoxLayout& form);
    void usbSection(QBoxLayout& form);
    void folderSection(QBoxLayout& form);
    void clipboardSection(QBoxLayout& form);
    void remoteSection(QBoxLayout& form);
    void notesSection(QBoxLayout& form);
    void setNetwork(VMNetwork network);
    QCoro::Task<> save();
    void refresh();

    VMLibrary& library_;
    WindowContext context_;
    Machine machine_;
    std::optional<std::string> error_;

    QLabel* lock_;
    QLabel* errorLine_;
    QPushButton* save_;
    QLabel* installer_ = nullptr;
    QPushButton* eject_ = nullptr;
    QComboBox* network_ = nullptr;
    QWidget* bridge_ = nullptr;
    PortForwards* forwards_ = nullptr;
    QLabel* drivers_ = nullptr;
    QLabel* folder_ = nullptr;
};

// Opens the editor for the machine, window-modal on parent; the sheet
// deletes itself when it closes. Nothing opens (null) when the library no
// longer lists the machine.
MachineEditor* showMachineEditor(QWidget* parent, VMLibrary& library, const WindowContext& context, const UUID& id);

}  // namespace kestrel::ui
