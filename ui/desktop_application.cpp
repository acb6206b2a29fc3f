#include "ui/desktop_application.h"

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

#include "app/qt_settings_store.h"
#include "core/host_facts.h"
#include "core/machine_store.h"
#include "core/qemu_tools.h"
#include "engine/hv/qemu_backend.h"
#include "library/instance_lock.h"
#include "library/vm_library.h"
#include "ui/application_style.h"
#include "ui/background_thread.h"
#include "ui/console_windows.h"
#include "ui/lazy_icon_engine.h"
#include "ui/main_window.h"
#include "ui/pick.h"
#include "ui/system_artwork.h"
#include "ui/window_instance.h"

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
struct FontConfigurationWarmUp : BackgroundThread {
    FontConfigurationWarmUp() : BackgroundThread([] { FcInit(); }) {}
};

struct DesktopApplication::Parts {
    FontConfigurationWarmUp fonts;
    QApplication application;
    HostFacts host = HostFacts::current();
    std::shared_ptr<QtSettingsStore> settings = std::make_shared<QtSettingsStore>();
    std::shared_ptr<hv::QEMUBackend> backend;
    SystemPick pick;
    // Made before the library that shows its consoles through it.
    ConsoleWindows consoles;
    std::unique_ptr<VMLibrary> library;
    std::unique_ptr<MainWindow> window;
    std::unique_ptr<WindowInstance> instance;
    // Set when another process serves the root: this start's exit status.
    std::optional<int> handedOver;

    Parts(int& argc, char** argv) : application(argc, argv) {}
};

DesktopApplication::DesktopApplication(int& argc, char** argv, std::filesystem::path root)
    : parts_(std::make_unique<Parts>(argc, argv)) {
    QCoreApplication::setApplicationName(QLatin1String(QtSettingsStore::application));
    QCoreApplication::setOrganizationName(QLatin1String(QtSettingsStore::organization));
    QCoreApplication::setApplicationVersion(QStringLiteral("0.1.0"));
    QGuiApplication::setDesktopFileName(QLatin1String(applicationID));

    // The root as every process names it, which names its instance.
    const std::filesystem::path canonical = std::filesystem::canonical(MachineStore(root).root());
    const uid_t user = ::getuid();
    const InstancePaths paths =
        instancePaths(runtimeFolder(environment("XDG_RUNTIME_DIR"), environment("XDG_CACHE_HOME"), environment("HOME")),
                      instanceKey(canonical));
    LibraryClaim claim;
    try {
        claim = claimLibrary(paths, user);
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

    // The native engine reads the tool settings on every use, so that a
    // change saved in Settings applies to the next start.
    const auto settings = parts_->settings;
    parts_->backend =
        std::make_shared<hv::QEMUBackend>([settings] { return QEMUTools::load(*settings); }, parts_->host);
    parts_->library =
        std::make_unique<VMLibrary>(canonical, *parts_->settings, parts_->backend, parts_->host, &parts_->consoles);
    parts_->consoles.attach(*parts_->library);

    parts_->fonts.finish();
    // The second processor is free from here on: it draws the overview's
    // artwork while this thread builds the window.
    SystemArtwork::prepare(parts_->application.devicePixelRatio());
    QGuiApplication::setWindowIcon(applicationIcon());
    applyApplicationStyle(parts_->application);
    const WindowContext context{*parts_->settings, parts_->backend, parts_->pick, resourceFolder()};
    parts_->window = std::make_unique<MainWindow>(*parts_->library, context,
                                                  MainWindow::platformFoldsTitleBar(QGuiApplication::platformName()));
    const bool hasDisplay = environment("DISPLAY") || environment("WAYLAND_DISPLAY");
    try {
        parts_->instance = std::make_unique<WindowInstance>(*parts_->library, parts_->backend, hasDisplay,
                                                            std::move(claim.lock), user, paths.socket, *parts_->window);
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
    parts_->library.reset();
}

MainWindow& DesktopApplication::window() { return *parts_->window; }

int DesktopApplication::exec() {
    parts_->window->bringToFront();
    return QApplication::exec();
}

int runDesktop(int argc, char** argv, const std::filesystem::path& root) {
    std::unique_ptr<DesktopApplication> desktop;
    try {
        desktop = std::make_unique<DesktopApplication>(argc, argv, root);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "Could not open machine storage: %s\n", error.what());
        return 1;
    }
    if (const auto status = desktop->handedOver()) return *status;
    return desktop->exec();
}

}  // namespace kestrel::ui
