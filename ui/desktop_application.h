#pragma once
// The desktop application: the QApplication with its identity and look, the
// one library on the storage root, and the main window.
#include <filesystem>
#include <memory>

namespace kestrel::ui {

class MainWindow;

// The reverse-DNS name of the application: its desktop file, icon and
// AppStream metainfo carry it too.
inline constexpr const char* applicationID = KESTREL_APPLICATION_ID;

class DesktopApplication {
public:
    // Throws the store's error when the storage root cannot be opened.
    DesktopApplication(int& argc, char** argv, std::filesystem::path root);
    ~DesktopApplication();

    MainWindow& window();
    // Shows the main window in front and runs the event loop until the
    // application ends; returns its exit status.
    int exec();

private:
    struct Parts;
    std::unique_ptr<Parts> parts_;
};

// Runs the window on the storage root: the start of the application when no
// command is given. Returns the process's exit status; when the storage
// cannot be opened it says so on standard error and returns 1 before any
// window is shown.
int runDesktop(int argc, char** argv, const std::filesystem::path& root);

}  // namespace kestrel::ui
