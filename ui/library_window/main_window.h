#pragma once
// The application's one main window, "Kestrel VM": the library view, the
// menu commands (new machine, the selected machine's actions, About, quit)
// and the quit policy. Where the
// platform lets the application draw its own title bar, the window has no
// frame of the window manager's: the top bar and the sidebar's brand move
// it, and the window's buttons sit at the right end of the top bar.
#include <QMainWindow>
#include <QPointer>
#include <filesystem>
#include <optional>

#include "ui/shell/quit_policy.h"
#include "ui/shell/window_context.h"

class QAction;
class QMenu;
class QMimeData;

namespace kestrel {
class VMLibrary;
}

namespace kestrel::ui {

class AboutDialog;
class LibraryView;

class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    static constexpr const char* title = "Kestrel VM";
    // Made smaller where the screen has less room.
    static constexpr QSize minimumDesignSize{1000, 680};
    static constexpr QSize initialDesignSize{1240, 820};

    MainWindow(VMLibrary& library, const WindowContext& context, bool foldTitleBar, QWidget* parent = nullptr);

    LibraryView& libraryView() { return *view_; }
    QAction& newMachineAction() { return *newMachine_; }
    QAction& aboutAction() { return *about_; }
    QAction& quitAction() { return *quit_; }
    QAction& findAction() { return *find_; }
    QAction& helpAction() { return *help_; }
    bool foldsTitleBar() const { return folded_; }

    void showAbout();
    // Offers "save all and quit" in the quit alert; null: not offered.
    void setSessionEnd(SessionEnd* end) { quitPolicy_.setSessionEnd(end); }
    // Opens the new-machine sheet with this installation image chosen.
    void offerInstaller(const std::filesystem::path& image);
    // An image file a drop would bring: one local .iso or .ipsw file.
    static std::optional<std::filesystem::path> droppedImage(const QMimeData& data);
    // Brings the window to the front, also when it is minimised.
    void bringToFront();

    // Whether the platform lets a window draw its own title bar and still be
    // moved and resized by the window system.
    static bool platformFoldsTitleBar(const QString& platformName);

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void buildMenus();
    void buildMenuBar();

    VMLibrary& library_;
    WindowContext context_;
    bool folded_;
    bool shown_ = false;
    LibraryView* view_;
    QMenu* mainMenu_;
    QMenu* machineMenu_;
    QAction* newMachine_;
    QAction* about_;
    QAction* quit_;
    QAction* find_;
    QAction* help_;
    QPointer<AboutDialog> aboutPanel_;
    QuitPolicy quitPolicy_;
};

}  // namespace kestrel::ui
