// The application's entry: chooses the storage root, opens the machine store
// and, with "--verify-native", runs the native engine's self-test, prints its
// report and exits with its status. Until the main window exists, a start
// without the switch lists the library's machines.
#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QStandardPaths>
#include <QStringList>
#include <QTimer>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "app/qt_settings_store.h"
#include "core/host_facts.h"
#include "core/machine_store.h"
#include "core/qemu_tools.h"
#include "engine/hv/qemu_backend.h"
#include "engine/verification.h"

namespace fs = std::filesystem;
using namespace kestrel;

namespace {

// The first "--data-root" with an argument after it names the root (relative
// to the working directory); otherwise the per-user data folder.
fs::path storageRoot(const QStringList& arguments) {
    for (qsizetype index = 1; index < arguments.size(); ++index) {
        if (arguments[index] != QLatin1String("--data-root")) continue;
        if (index + 1 < arguments.size()) return fs::absolute(arguments[index + 1].toStdString());
        break;
    }
    const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    return fs::path(data.toStdString()) / "Kestrel VM" / "Virtual Machines";
}

QCoro::Task<> verify(fs::path root, std::shared_ptr<hv::Backend> backend, HostFacts host) {
    const int status = co_await Verification::run(std::move(root), std::move(backend), host);
    QCoreApplication::exit(status);
}

void list(const MachineStore& store) {
    const auto machines = store.machines();
    std::printf("Kestrel VM 0.1.0: %zu machine%s in %s\n", machines.size(), machines.size() == 1 ? "" : "s",
                store.root().c_str());
    for (const auto& machine : machines)
        std::printf("  %s (%s)\n", machine.name.c_str(), std::string(title(machine.os)).c_str());
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QtSettingsStore::application);
    QCoreApplication::setApplicationVersion("0.1.0");
    const QStringList arguments = QCoreApplication::arguments();

    // The host is asked once; everything that depends on it is given these
    // facts. The native engine reads the tool locations from the settings on
    // every use, so a change in Settings applies to the next start.
    const HostFacts host = HostFacts::current();
    const auto settings = std::make_shared<QtSettingsStore>();
    const auto backend = std::make_shared<hv::QEMUBackend>([settings] { return QEMUTools::load(*settings); }, host);

    std::unique_ptr<MachineStore> store;
    try {
        store = std::make_unique<MachineStore>(storageRoot(arguments));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "Could not open machine storage: %s\n", error.what());
        return 1;
    }

    if (!arguments.contains(QLatin1String("--verify-native"))) {
        try {
            list(*store);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "Could not read your machine library. Existing data has been preserved. %s\n",
                         error.what());
            return 1;
        }
        return 0;
    }
    QTimer::singleShot(0, [root = store->root(), backend, host] { verify(root, backend, host); });
    return app.exec();
}
