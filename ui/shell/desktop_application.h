#pragma once
// The desktop application: the QApplication with its identity and look, the
// one library on the storage root, and the main window.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/host_facts.h"

namespace kestrel {
class SettingsStore;
class VMLibrary;
namespace hv {
class Backend;
}
}  // namespace kestrel

namespace kestrel::ui {

// What the program's entry made once and hands to the window: the settings,
// the native engine's backend, the host's facts and the folder where this
// user's instances are found.
struct DesktopParts {
    SettingsStore& settings;
    std::shared_ptr<hv::Backend> backend;
    HostFacts host;
    std::filesystem::path runtimeFolder;
};

class MainWindow;

// The reverse-DNS name of the application: its desktop file, icon and
// AppStream metainfo carry it too.
inline constexpr const char* applicationID = KESTREL_APPLICATION_ID;

class DesktopApplication {
public:
    // Throws the store's error when the storage root cannot be opened. When
    // another process serves the root, its window is asked to come forward
    // and this one makes no window of its own.
    // installer: an installation image the desktop asked to open with the
    // application ("Open with", or the command line).
    DesktopApplication(int& argc, char** argv, std::filesystem::path root, DesktopParts parts,
                       std::optional<std::filesystem::path> installer = std::nullopt);
    ~DesktopApplication();

    // The exit status of a start that another process serves (having told
    // the user when no window could come forward); nothing when this one
    // has the window.
    std::optional<int> handedOver() const;
    MainWindow& window();
    // The controller of the library this window serves.
    VMLibrary& library();
    // The installation image the desktop last asked to open with the
    // application (this start's, or a later start's that this window
    // serves), for the new machine sheet to open with.
    const std::optional<std::filesystem::path>& openInstaller() const;
    // Shows the main window in front and runs the event loop until the
    // application ends; returns its exit status.
    int exec();

private:
    void refuse(const std::string& message);

    struct Parts;
    std::unique_ptr<Parts> parts_;
};

// Runs the window on the storage root: the start of the application when no
// command is given. Returns the process's exit status; when the storage
// cannot be opened it says so on standard error and returns 1 before any
// window is shown. A second start on a root whose window is open brings that
// window to the front and returns 0.
int runDesktop(int argc, char** argv, const std::filesystem::path& root, DesktopParts parts,
               std::optional<std::filesystem::path> installer = std::nullopt);

}  // namespace kestrel::ui
