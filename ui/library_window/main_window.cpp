/*
 * Wraps the library view in the application's main window, with its menus, shortcuts, file drops
 * and closing. One set of actions is shared by the shortcuts, the main menu and the menu bar. With
 * a folded title bar the window draws its own buttons, and the menu bar waits for the view's first
 * paint: showEvent installs a filter, eventFilter catches the paint and buildMenuBar follows. A
 * dropped installer image passes droppedImage and ends up in the new-machine sheet.
 */
#include "ui/library_window/main_window.h"

#include <QAction>
#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMenu>
#include <QMenuBar>
#include <QMimeData>
#include <QTimer>

#include "library/vm_library.h"
#include "ui/library_window/library_view.h"
#include "ui/library_window/top_bar.h"
#include "ui/machine/machine_actions.h"
#include "ui/sheets/about_dialog.h"
#include "ui/sheets/new_machine_sheet.h"
#include "ui/shell/window_buttons.h"
#include "ui/shell/window_frame.h"
#include "ui/shell/window_geometry.h"
#include "ui/shell/window_memory.h"

namespace kestrel::ui {

MainWindow::MainWindow(VMLibrary& library, const WindowContext& context, bool foldTitleBar, QWidget* parent)
    : QMainWindow(parent), library_(library), context_(context), folded_(foldTitleBar) {
    setObjectName(QStringLiteral("library"));
    setWindowTitle(QLatin1String(title));
    // Set before the window is first shown, because changing window flags hides a window that is
    // already visible.
    if (folded_) setWindowFlag(Qt::FramelessWindowHint);
    // The view has to exist before buildMenus, which takes the machine actions from it, and
    // buildMenus has to run before WindowButtons, which is given mainMenu_.
    view_ = new LibraryView(library_, context_, this);
    setCentralWidget(view_);
    buildMenus();
    setAcceptDrops(true);
    fitToScreen(*this, minimumDesignSize, initialDesignSize, availableArea(*this));
    new WindowMemory(*this, context_.settings, WindowMemory::mainWindowKey);
    if (folded_) {
        view_->topBar().addTrailing(new WindowButtons(mainMenu_, this));
        new WindowFrame(this);
    }
}

// Matches Qt's platform plugin names for X11, Wayland and headless runs; other platforms keep the
// title bar of the system.
bool MainWindow::platformFoldsTitleBar(const QString& platformName) {
    return platformName == QLatin1String("xcb") || platformName == QLatin1String("wayland") ||
           platformName == QLatin1String("offscreen");
}

void MainWindow::buildMenus() {
    newMachine_ = new QAction(QStringLiteral("New virtual machine\u2026"), this);
    newMachine_->setObjectName(QStringLiteral("newMachineAction"));
    newMachine_->setShortcut(QKeySequence::New);
    connect(newMachine_, &QAction::triggered, this, [this] { view_->setCreating(true); });
    about_ = new QAction(QStringLiteral("About Kestrel VM"), this);
    about_->setObjectName(QStringLiteral("aboutAction"));
    // On macOS the role lets Qt move the entry into the application menu; the same goes for Quit
    // below.
    about_->setMenuRole(QAction::AboutRole);
    connect(about_, &QAction::triggered, this, &MainWindow::showAbout);
    quit_ = new QAction(QStringLiteral("Quit"), this);
    quit_->setObjectName(QStringLiteral("quitAction"));
    quit_->setShortcut(QKeySequence::Quit);
    quit_->setMenuRole(QAction::QuitRole);
    // Quitting closes the window, so it passes through closeEvent and the quit policy like the
    // close button does.
    connect(quit_, &QAction::triggered, this, &QWidget::close);
    find_ = new QAction(QStringLiteral("Find a machine"), this);
    find_->setObjectName(QStringLiteral("findAction"));
    find_->setShortcut(QKeySequence::Find);
    // The search field is on the overview.
    connect(find_, &QAction::triggered, this, [this] {
        // Clearing the selection brings the overview forward first, so the search field is there
        // to take the focus.
        view_->setSelected(std::nullopt);
        view_->topBar().focusSearch();
    });
    // "&&": a single ampersand in an action's text marks a mnemonic.
    help_ = new QAction(QStringLiteral("Setup && drivers"), this);
    help_->setObjectName(QStringLiteral("helpAction"));
    help_->setShortcut(QKeySequence::HelpContents);
    connect(help_, &QAction::triggered, this, [this] { view_->presentHelp(); });
    // The shortcuts work whether or not a menu is on screen.
    addActions({newMachine_, find_, help_, about_, quit_});

    // The selected machine's actions.
    machineMenu_ = new QMenu(QStringLiteral("&Machine"), this);
    machineMenu_->setObjectName(QStringLiteral("machineActionsMenu"));
    view_->machineActions().addTo(*machineMenu_);

    mainMenu_ = new QMenu(this);
    mainMenu_->addAction(newMachine_);
    mainMenu_->addAction(find_);
    mainMenu_->addMenu(machineMenu_);
    mainMenu_->addSeparator();
    mainMenu_->addAction(help_);
    mainMenu_->addAction(about_);
    mainMenu_->addSeparator();
    mainMenu_->addAction(quit_);
    // With a folded title bar the menu bar is only for a desktop's global
    // menu: it is made once the window is on screen.
    if (!folded_) buildMenuBar();
}

// Runs from the constructor when the title bar is not folded, otherwise once after the first
// paint. The machine menu and the actions are the same objects the main menu holds, so their state
// needs no syncing.
void MainWindow::buildMenuBar() {
    QMenu* file = menuBar()->addMenu(QStringLiteral("&File"));
    file->addAction(newMachine_);
    file->addAction(find_);
    file->addSeparator();
    file->addAction(quit_);
    menuBar()->addMenu(machineMenu_);
    QMenu* help = menuBar()->addMenu(QStringLiteral("&Help"));
    help->addAction(help_);
    help->addAction(about_);
    // In the window it would break the folded title bar, whose menu button
    // has the same commands.
    if (folded_ && !menuBar()->isNativeMenuBar()) menuBar()->hide();
}

void MainWindow::showAbout() {
    if (!aboutPanel_) {
        aboutPanel_ = new AboutDialog(context_.resources, context_.pick, this);
        // A closed panel goes later; the next request gets a new one.
        connect(aboutPanel_, &QDialog::finished, this, [this] { aboutPanel_ = nullptr; });
    }
    aboutPanel_->open();
    aboutPanel_->raise();
}

void MainWindow::offerInstaller(const std::filesystem::path& image) {
    bringToFront();
    view_->setCreating(true);
    // setCreating has made the sheet by now or kept the open one, and it is a child of this
    // window. The visibility test passes over a dismissed sheet that is still waiting to be
    // deleted.
    for (auto* sheet : findChildren<NewMachineSheet*>())
        if (sheet->isVisible()) sheet->useImage(image);
}

std::optional<std::filesystem::path> MainWindow::droppedImage(const QMimeData& data) {
    const QList<QUrl> urls = data.urls();
    // Exactly one local file is accepted; two files at once, or a web link, are refused.
    if (urls.size() != 1 || !urls.front().isLocalFile()) return std::nullopt;
    const std::filesystem::path path(urls.front().toLocalFile().toStdString());
    // Lower case first, so that Install.ISO counts as .iso.
    const std::string extension = QString::fromStdString(path.extension().string()).toLower().toStdString();
    std::error_code error;
    // The overload with an error code returns false for a path that cannot be examined, where the
    // other would throw in the middle of a drag.
    if ((extension != ".iso" && extension != ".ipsw") || !std::filesystem::is_regular_file(path, error))
        return std::nullopt;
    return path;
}

void MainWindow::dragEnterEvent(QDragEnterEvent* event) {
    // Qt delivers no drop to a widget that did not accept the drag, so other files are turned away
    // here.
    if (droppedImage(*event->mimeData())) event->acceptProposedAction();
}

void MainWindow::dropEvent(QDropEvent* event) {
    // Checked again because the file can disappear between entering the window and being dropped.
    const auto image = droppedImage(*event->mimeData());
    if (!image) return;
    event->acceptProposedAction();
    offerInstaller(*image);
}

void MainWindow::bringToFront() {
    // show() alone would leave a minimised window minimised.
    if (isMinimized()) showNormal();
    show();
    raise();
    activateWindow();
}

void MainWindow::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    // The window can be shown again, for example by bringToFront; the steps below belong to the
    // first time.
    if (shown_) return;
    shown_ = true;
    quitPolicy_.setLibrary(&library_);
    activateWindow();
    if (folded_) view_->installEventFilter(this);
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
    if (watched == view_ && event->type() == QEvent::Paint) {
        // Removed at the first paint, so that the menu bar is built once.
        view_->removeEventFilter(this);
        // The zero timer puts the work off until this paint event is over. Naming this window as
        // the context drops the call if the window is destroyed first.
        QTimer::singleShot(0, this, &MainWindow::buildMenuBar);
    }
    return QMainWindow::eventFilter(watched, event);
}

void MainWindow::closeEvent(QCloseEvent* event) {
    // Ignoring the event keeps the window open when the policy says no.
    if (quitPolicy_.shouldTerminate(this)) {
        event->accept();
    } else {
        event->ignore();
    }
}

}  // namespace kestrel::ui
