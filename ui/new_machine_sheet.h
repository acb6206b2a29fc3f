#pragma once
// The sheet in which the user creates a machine: the guest system, its name,
// processors, memory, disk and installation medium. It validates the new
// machine before anything is written, creates the bundle through the
// library's store off the main thread, then selects the new machine and
// closes. Every failure shows in the sheet's own error line with every
// entry kept.
#include <QPointer>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "core/machine.h"
#include "ui/sheets/sheet.h"
#include "ui/shell/window_context.h"

class QComboBox;
class QFormLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;

namespace QCoro {
template <typename T>
class Task;
}

namespace kestrel {
class VMLibrary;
}

namespace kestrel::ui {

class SystemCard;
class ToggleSwitch;

class NewMachineSheet : public Sheet {
    Q_OBJECT

public:
    NewMachineSheet(VMLibrary& library, const WindowContext& context, GuestOS os, QWidget* parent);

    GuestOS os() const { return os_; }
    bool saving() const { return saving_; }
    // An image the user brought (dropped on the window, or named on the
    // command line): chosen as if picked, with a system that takes it.
    void useImage(const std::filesystem::path& image);

signals:
    // The machine is in the library; the sheet closes next.
    void created(const kestrel::UUID& id);

protected:
    bool dismissible() const override { return !saving_; }

private:
    QWidget* header();
    QWidget* systems();
    QWidget* form();
    QWidget* medium();
    QWidget* links();
    QWidget* bottomBar();

    void choose(GuestOS os);
    void applyDefaults();
    void setCompass(bool on);
    void chooseImage();
    QCoro::Task<void> lookUpImage();
    QCoro::Task<void> create();
    void setError(std::optional<std::string> error);
    void refresh();
    void fitHeight();

    VMLibrary& library_;
    WindowContext context_;
    bool macGuests_;  // whether the native engine runs macOS on this host
    GuestOS os_;
    GuestArchitecture architecture_ = GuestArchitecture::arm64;
    std::int64_t cpus_ = 4;
    std::int64_t memory_ = 8;
    std::int64_t disk_ = 64;
    std::optional<std::filesystem::path> image_;
    bool loadingImage_ = false;
    std::optional<std::string> localError_;
    bool saving_ = false;
    bool compass_ = false;

    std::map<GuestOS, SystemCard*> cards_;
    QFormLayout* form_;
    QLineEdit* name_;
    ToggleSwitch* compassSwitch_;
    QComboBox* architecturePicker_;
    QSpinBox* cpusStepper_;
    QSpinBox* memoryStepper_;
    QSpinBox* diskStepper_;
    QLabel* mediumSymbol_;
    QLabel* imageName_;
    QLabel* imageKind_;
    QPushButton* getImage_;
    QLabel* windowsNote_;
    QLabel* error_;
    QPushButton* cancel_;
    QPushButton* create_;
};

}  // namespace kestrel::ui
