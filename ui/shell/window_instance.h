#pragma once
// The window's part in the per-user instance of a storage root. The first
// window on a root takes its lock and serves its control socket, so that
// kestrel-vm commands run on the window's library; a second start finds the
// serving process and asks its window to come to the front.
#include <sys/types.h>

#include <QObject>
#include <filesystem>
#include <memory>
#include <optional>

#include "library/cli/commands.h"
#include "library/instance.h"
#include "library/instance_lock.h"

namespace kestrel::ui {

class MainWindow;

struct LibraryClaim {
    // Held: this process serves the root.
    std::unique_ptr<InstanceLock> lock;
    // Without the lock: whether the serving process had a window to bring
    // forward (a foreground kestrel-vm run has none).
    bool forwarded = false;
};

// Takes the root's lock, or asks the process that holds it to bring its
// window forward (claimInstance, as every kestrel-vm command claims), with
// the installation image this start was given, if any. Blocks; throws
// VMError when a check fails or the holder never answers.
LibraryClaim claimLibrary(const InstancePaths& paths, uid_t user,
                          const std::optional<std::filesystem::path>& installer = std::nullopt);

class WindowInstance : public QObject {
    Q_OBJECT

public:
    // Serves the socket with the lock of claimLibrary; throws VMError when
    // it cannot listen.
    WindowInstance(VMLibrary& library, std::shared_ptr<hv::Backend> backend, bool hasDisplay,
                   std::unique_ptr<InstanceLock> lock, uid_t user, const std::filesystem::path& socket,
                   MainWindow& window);
    ~WindowInstance() override;

signals:
    // A second start was given an installation image: the window opens the
    // new machine sheet with it.
    void installerRequested(const QString& path);

private:
    cli::InstanceRuns runs_;
    cli::CommandContext context_;
    Instance instance_;
};

}  // namespace kestrel::ui
