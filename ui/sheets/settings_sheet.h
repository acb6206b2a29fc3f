#pragma once
// Where the Windows engine's tools live, whether QEMU may use KVM, the tool
// checks, the native engine's self-test and the machine storage folder. The
// sheet edits its own copy of the tool record, read afresh when it opens;
// only "Save settings" stores it and hands it to the library.
#include <QPointer>
#include <string>

#include "core/qemu_tools.h"
#include "ui/sheets/sheet.h"
#include "ui/shell/window_context.h"

class QLabel;
class QPushButton;

namespace QCoro {
template <typename T>
class Task;
}

namespace kestrel {
class VMLibrary;
}

namespace kestrel::ui {

class ToggleSwitch;

class SettingsSheet : public Sheet {
    Q_OBJECT

public:
    static constexpr const char* toolsPresent =
        "Required engine and firmware files are present. Boot validation happens when you start a machine.";

    SettingsSheet(VMLibrary& library, const WindowContext& context, QWidget* parent);

    // A tool check's sentence as it reads in this sheet, where the paths to
    // choose are the fields above it.
    static std::string hereInSettings(std::string message);

    const QEMUTools& tools() const { return tools_; }
    bool verifying() const { return verifying_; }

protected:
    bool dismissible() const override { return !verifying_; }

private:
    QWidget* form();
    QWidget* setupNote();
    void check(GuestArchitecture architecture);
    QCoro::Task<void> verify();
    void save();
    enum class Outcome { success, failure };
    void setStatus(const std::string& status, Outcome outcome);
    void updateEnablement();
    void fitHeight();

    VMLibrary& library_;
    WindowContext context_;
    QEMUTools tools_;
    bool verifying_ = false;
    QPushButton* verify_;
    QPushButton* cancel_;
    QPushButton* save_;
    QLabel* status_;
};

}  // namespace kestrel::ui
