#pragma once
// The sheet in which the user creates a machine: the guest system, its name,
// processors, memory, disk and installation medium. It validates the new
// machine before anything is written, creates the bundle through the
// library's store off the main thread, then selects the new machine and
// closes. Every failure shows in the sheet's own error line with every
// entry kept.
#include <QPointer>
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/machine.h"
#include "engine/os_database.h"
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
    QWidget* express();
    QWidget* bottomBar();

    void choose(GuestOS os);
    void applyDefaults();
    void setCompass(bool on);
    void chooseImage();
    // An existing disk image in place of an installation medium: copied in
    // as the machine's disk, whose size it gives.
    void chooseDiskImage();
    // Identifies the chosen medium off the main thread and applies what it
    // recognises: system, architecture, name and sizes.
    QCoro::Task<void> recognise();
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
    std::optional<OSDatabase::RecognisedMedium> recognised_;
    // Counts the media chosen, so that a late answer about an earlier one is
    // dropped.
    int recognition_ = 0;
    // The user typed a name of their own: a recognised medium keeps it.
    bool nameEdited_ = false;
    // image_ is an existing disk image, not an installation medium.
    bool diskImage_ = false;
    // An import under way: its fraction done, and how to stop it.
    std::optional<double> importing_;
    std::shared_ptr<std::atomic<bool>> cancelImport_;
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
    QWidget* expressBox_;
    ToggleSwitch* expressSwitch_;
    QWidget* expressFields_;
    QLineEdit* fullName_;
    QLineEdit* userName_;
    QLineEdit* password_;
    QLineEdit* passwordAgain_;
    QLineEdit* computerName_;
};

}  // namespace kestrel::ui
