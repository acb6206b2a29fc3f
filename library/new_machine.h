#pragma once
// The creation of a new machine, shared by the new-machine sheet and the
// command line's create: what its installation medium is, the sizes a
// recognised system recommends, and the bundle itself (an empty sparse disk,
// or an existing disk image imported).
#include <QCoro/QCoroTask>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/machine_defaults.h"
#include "core/machine_store.h"
#include "engine/express_installation.h"
#include "engine/os_database.h"

namespace kestrel {

// Where a new machine's disk comes from besides an empty one, and how its
// creation is followed.
struct NewMachineSource {
    // An existing disk image, converted into the bundle's raw disk; the
    // machine's disk size is then the image's.
    std::optional<std::filesystem::path> diskImage;
    // qemu-img's folder is found beside this QEMU.
    std::filesystem::path qemuSystem;
    // The fraction done of a long creation (an import), on the main thread.
    std::function<void(double)> progress;
    // Set to stop an import under way; nothing is left behind.
    std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
    // An express installation of the recognised installation medium: the
    // script is made (the password leaves memory only inside it) and placed
    // in the new bundle's private express folder for the first start.
    std::optional<ExpressInstallation::Settings> express;
};

// Refuses an installation medium that plainly belongs to another
// architecture than the machine's before anything is written, then creates
// the bundle with the store (which validates again). Blocking.
void createMachine(const MachineStore& store, const Machine& machine, const HostFacts& host,
                   const MachineStore::DiskWriter& writeDisk = {}, const MachineStore::BundleWriter& addFiles = {});

// What the medium installs, read off the main thread; nothing for a medium
// that is not recognised.
QCoro::Task<std::optional<OSDatabase::RecognisedMedium>> recogniseMedium(std::filesystem::path medium);

// A new machine as a recognised medium makes it on this host: its system
// (when the medium names one Kestrel runs), architecture, sizes and name.
struct MediumDefaults {
    GuestOS os = GuestOS::linux;
    GuestArchitecture architecture = GuestArchitecture::x86_64;
    MachineDefaults sizes;
    std::string name;
};
// fallback is the system chosen so far, kept when the medium names none;
// cpuCount the processor count kept when the system recommends none.
MediumDefaults mediumDefaults(const OSDatabase::RecognisedMedium& medium, GuestOS fallback, const HostFacts& host,
                              std::int64_t cpuCount);

// A computer name (host name) made of the machine's name: lower-case letters,
// digits and hyphens, at most 15 characters (Windows takes no more).
std::string computerName(std::string_view machineName);

}  // namespace kestrel
