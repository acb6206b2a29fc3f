#include "ui/shell/desktop_application.h"

#include <fontconfig/fontconfig.h>
#include <unistd.h>

#include <QApplication>
#include <QIcon>
#include <QMessageBox>
#include <QPainter>
#include <QSvgRenderer>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

#include "core/host_facts.h"
#include "core/machine_store.h"
#include "library/instance_lock.h"
#include "library/leftovers.h"
#include "library/session_end.h"
#include "library/shutdown_inhibitor.h"
#include "library/signal_pipe.h"
#include "library/vm_library.h"
#include "ui/console/console_windows.h"
#include "ui/library_window/main_window.h"
#include "ui/shell/pick.h"
#include "ui/shell/window_instance.h"
#include "ui/widgets/application_style.h"
#include "ui/widgets/lazy_icon_engine.h"

namespace kestrel::ui {

namespace {

// The scalable icon, compiled in so that the window has it before (or
// without) an installation; drawn at a size only when one is needed.
QIcon applicationIcon() {
    const auto svg = std::make_shared<std::unique_ptr<QSvgRenderer>>();
    const auto render = [svg](int pixels) {
        if (!*svg)
            *svg = std::make_unique<QSvgRenderer>(QStringLiteral(":/kestrel/") + QLatin1String(applicationID) +
                                                  QStringLiteral(".svg"));
        QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        (*svg)->render(&painter);
        return image;
    };
    QList<QSize> sizes;
    for (const int size : {16, 24, 32, 48, 64, 128, 256}) sizes << QSize(size, size);
    return QIcon(new LazyIconEngine(QStringLiteral("kestrel-application-icon"), render, sizes));
}

std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) return std::nullopt;
    return std::string(value);
}

// Installed beside the executable as <prefix>/bin and <prefix>/share/kestrel-vm.
std::filesystem::path resourceFolder() {
    return std::filesystem::path(QCoreApplication::applicationDirPath().toStdString()) / KESTREL_RESOURCES_RELATIVE;
}

}  // namespace

// Reading the font configuration is the largest single step before the
// first frame and needs nothing else, so it runs beside the rest of the
// start until the first font is made.
struct FontConfigurationWarmUp {
    std::thread reading{[] { FcInit(); }};
    ~FontConfigurationWarmUp() { finish(); }
    void finish() {
        if (reading.joinable()) reading.join();
    }
};

// The arguments Qt is given: the process's, then "-name" with the
// application's id, which the X11 platform makes the instance part of
// WM_CLASS. The desktop file's StartupWMClass names it, as Wayland's app id
// (the desktop file name) names the desktop file.
struct QtArguments {
    std::vector<char*> words;
    int count;
    QtArguments(int argc, char** argv) : words(argv, argv + argc) {
        words.push_back(const_cast<char*>("-name"));
        words.push_back(const_cast<char*>(applicationID));
        count = static_cast<int>(words.size());
        words.push_back(nullptr);
    }
};

struct DesktopApplication::Parts {
    FontConfigurationWarmUp fonts;
    QtArguments arguments;
    QApplication application;
    DesktopParts given;
    SystemPick pick;
    // Made before the library that shows its consoles through it.
    ConsoleWindows consoles;
    std::unique_ptr<VMLibrary> library;
    // The end of the desktop session (or of the host) saves what runs.
    std::unique_ptr<SessionEnd> sessionEnd;
    std::unique_ptr<ShutdownInhibitor> inhibitor;
    std::unique_ptr<SignalPipe> signalPipe;
    std::unique_ptr<MainWindow> window;
    std::unique_ptr<WindowInstance> instance;
    // Set when another process serves the root: this start's exit status.
    std::optional<int> handedOver;
    std::optional<std::filesystem::path> installer;

    Parts(int argc, char** argv, DesktopParts parts)
        : arguments(argc, argv),
          application(arguments.count, arguments.words.data()),
          given(std::move(parts)),
          pick(&given.settings) {}
};

DesktopApplication::DesktopApplication(int& argc, char** argv, std::filesystem::path root, DesktopParts parts,
                                       std::optional<std::filesystem::path> installer)
    : parts_(std::make_unique<Parts>(argc, argv, std::move(parts))) {
    parts_->installer = std::move(installer);
    QCoreApplication::setApplicationName(QLatin1String(MainWindow::title));
    QCoreApplication::setOrganizationName(QLatin1String(MainWindow::title));
    QCoreApplication::setApplicationVersion(QStringLiteral(KESTREL_VERSION));
    QGuiApplication::setDesktopFileName(QLatin1String(applicationID));

    // The root as every process names it, which names its instance.
    const std::filesystem::path canonical = std::filesystem::canonical(MachineStore(root).root());
    const uid_t user = ::getuid();
    const InstancePaths paths = instancePaths(parts_->given.runtimeFolder, instanceKey(canonical), canonical);
    LibraryClaim claim;
    try {
        claim = claimLibrary(paths, user, parts_->installer);
    } catch (const std::exception& error) {
        refuse(error.what());
        return;
    }
    if (!claim.lock) {
        if (claim.forwarded) {
            parts_->handedOver = 0;
        } else {
            refuse(
                "A kestrel-vm run in a terminal serves this machine library. Open the window once that run has "
                "ended.");
        }
        return;
    }

    // Guests whose processes are gone have left their runtime folders.
    removeStaleRuntimeDirectories(user);

    const DesktopParts& given = parts_->given;
    parts_->library =
        std::make_unique<VMLibrary>(canonical, given.settings, given.backend, given.host, &parts_->consoles);
    parts_->consoles.attach(*parts_->library, &given.settings);
    parts_->sessionEnd = std::make_unique<SessionEnd>(*parts_->library, SessionEnd::Options{});
    parts_->inhibitor = std::make_unique<ShutdownInhibitor>([] { return QDBusConnection::systemBus(); },
                                                            *parts_->library, *parts_->sessionEnd);
    parts_->signalPipe = std::make_unique<SignalPipe>();
    QObject::connect(parts_->signalPipe.get(), &SignalPipe::received, parts_->sessionEnd.get(), &SessionEnd::signalled);
    // Nobody may be watching the window now: said where a session's log keeps it.
    QObject::connect(parts_->sessionEnd.get(), &SessionEnd::failed, &parts_->application,
                     [](const std::string& reason) { std::fprintf(stderr, "%s\n", reason.c_str()); });
    QObject::connect(parts_->sessionEnd.get(), &SessionEnd::mayEnd, &parts_->application, [](bool guestsLeft) {
        if (guestsLeft) endLeavingGuestsRunning(0);
        QCoreApplication::exit(0);
    });

    parts_->fonts.finish();
    QGuiApplication::setWindowIcon(applicationIcon());
    applyApplicationStyle(parts_->application);
    const WindowContext context{given.settings, given.backend, parts_->pick, resourceFolder()};
    parts_->consoles.setContext(context);
    parts_->window = std::make_unique<MainWindow>(*parts_->library, context,
                                                  MainWindow::platformFoldsTitleBar(QGuiApplication::platformName()));
    parts_->window->setSessionEnd(parts_->sessionEnd.get());
    const bool hasDisplay = environment("DISPLAY") || environment("WAYLAND_DISPLAY");
    try {
        parts_->instance = std::make_unique<WindowInstance>(*parts_->library, given.backend, hasDisplay,
                                                            std::move(claim.lock), user, paths.socket, *parts_->window);
        // An image opened with the application while this window serves.
        QObject::connect(parts_->instance.get(), &WindowInstance::installerRequested, parts_->window.get(),
                         [parts = parts_.get()](const QString& path) {
                             parts->installer = path.toStdString();
                             parts->window->offerInstaller(*parts->installer);
                         });
        // The guests an earlier instance left running come back under this one.
        parts_->library->reattach();
    } catch (const std::exception& error) {
        // The window works on; kestrel-vm commands then run on their own.
        std::fprintf(stderr, "%s\n", error.what());
    }
}

void DesktopApplication::refuse(const std::string& message) {
    parts_->handedOver = 1;
    std::fprintf(stderr, "%s\n", message.c_str());
    const QString platform = QGuiApplication::platformName();
    if (platform == QLatin1String("xcb") || platform == QLatin1String("wayland")) {
        // The message may quote a path: shown as it is, never as markup.
        QMessageBox box(QMessageBox::Warning, QStringLiteral("Kestrel VM"), QString::fromStdString(message));
        box.setTextFormat(Qt::PlainText);
        box.exec();
    }
}

std::optional<int> DesktopApplication::handedOver() const { return parts_->handedOver; }

DesktopApplication::~DesktopApplication() {
    if (!parts_) return;
    // Windows go before the library they show.
    parts_->window.reset();
    parts_->consoles.closeAll();
    parts_->signalPipe.reset();
    parts_->inhibitor.reset();
    parts_->sessionEnd.reset();
    parts_->library.reset();
}

MainWindow& DesktopApplication::window() { return *parts_->window; }

VMLibrary& DesktopApplication::library() { return *parts_->library; }

const std::optional<std::filesystem::path>& DesktopApplication::openInstaller() const { return parts_->installer; }

int DesktopApplication::exec() {
    parts_->window->bringToFront();
    const int status = QApplication::exec();
    // Guests still running when the window ends stay so: the controller's
    // teardown would end them with their sessions.
    if (parts_->library && parts_->library->activeCount() > 0) endLeavingGuestsRunning(status);
    return status;
}

int runDesktop(int argc, char** argv, const std::filesystem::path& root, DesktopParts parts,
               std::optional<std::filesystem::path> installer) {
    std::unique_ptr<DesktopApplication> desktop;
    try {
        desktop = std::make_unique<DesktopApplication>(argc, argv, root, std::move(parts), std::move(installer));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "Could not open machine storage: %s\n", error.what());
        return 1;
    }
    if (const auto status = desktop->handedOver()) return *status;
    if (const auto& image = desktop->openInstaller()) desktop->window().offerInstaller(*image);
    return desktop->exec();
}

}  // namespace kestrel::ui
