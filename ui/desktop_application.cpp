#include "ui/desktop_application.h"

#include <fontconfig/fontconfig.h>

#include <QApplication>
#include <QIcon>
#include <QPainter>
#include <QSvgRenderer>
#include <cstdio>
#include <thread>

#include "app/qt_settings_store.h"
#include "core/host_facts.h"
#include "core/qemu_tools.h"
#include "engine/hv/qemu_backend.h"
#include "library/vm_library.h"
#include "ui/application_style.h"
#include "ui/lazy_icon_engine.h"
#include "ui/main_window.h"
#include "ui/pick.h"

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

// Installed beside the executable as <prefix>/bin and <prefix>/share/kestrel-vm.
std::filesystem::path resourceFolder() {
    return std::filesystem::path(QCoreApplication::applicationDirPath().toStdString()) / KESTREL_RESOURCES_RELATIVE;
}

}  // namespace

// Reading the font configuration is the largest single step before the
// first frame and needs nothing else, so it runs beside the rest of the
// start until the first font is made.
class FontConfigurationWarmUp {
public:
    FontConfigurationWarmUp() : thread_([] { FcInit(); }) {}
    ~FontConfigurationWarmUp() { finish(); }
    void finish() {
        if (thread_.joinable()) thread_.join();
    }

private:
    std::thread thread_;
};

struct DesktopApplication::Parts {
    FontConfigurationWarmUp fonts;
    QApplication application;
    HostFacts host = HostFacts::current();
    std::shared_ptr<QtSettingsStore> settings = std::make_shared<QtSettingsStore>();
    std::shared_ptr<hv::QEMUBackend> backend;
    SystemPick pick;
    std::unique_ptr<VMLibrary> library;
    std::unique_ptr<MainWindow> window;

    Parts(int& argc, char** argv) : application(argc, argv) {}
};

DesktopApplication::DesktopApplication(int& argc, char** argv, std::filesystem::path root)
    : parts_(std::make_unique<Parts>(argc, argv)) {
    QCoreApplication::setApplicationName(QLatin1String(QtSettingsStore::application));
    QCoreApplication::setOrganizationName(QLatin1String(QtSettingsStore::organization));
    QCoreApplication::setApplicationVersion(QStringLiteral("0.1.0"));
    QGuiApplication::setDesktopFileName(QLatin1String(applicationID));
    // The native engine reads the tool settings on every use, so that a
    // change saved in Settings applies to the next start.
    const auto settings = parts_->settings;
    parts_->backend =
        std::make_shared<hv::QEMUBackend>([settings] { return QEMUTools::load(*settings); }, parts_->host);
    parts_->library =
        std::make_unique<VMLibrary>(std::move(root), *parts_->settings, parts_->backend, parts_->host, nullptr);

    parts_->fonts.finish();
    QGuiApplication::setWindowIcon(applicationIcon());
    applyApplicationStyle(parts_->application);
    const WindowContext context{*parts_->settings, parts_->backend, parts_->pick, resourceFolder()};
    parts_->window = std::make_unique<MainWindow>(*parts_->library, context,
                                                  MainWindow::platformFoldsTitleBar(QGuiApplication::platformName()));
}

DesktopApplication::~DesktopApplication() {
    if (!parts_) return;
    // Windows go before the library they show.
    parts_->window.reset();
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
    return desktop->exec();
}

}  // namespace kestrel::ui
