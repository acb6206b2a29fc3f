#pragma once
// What libosinfo's database knows about an installation medium: the system
// it installs, the resources that system asks for, where its installer's
// kernel and initrd lie, and whether an unattended installation script
// exists for it. The database is the system's osinfo-db, a newer one the
// user imported (osinfo-db-import --local or --user), and Kestrel's own small
// one beside them, which describes releases newer than the system's database.
//
// Blocking (the database is read once per process, the medium's volume
// descriptor on every call): run it off the main thread. libosinfo is opened
// when first needed, not linked, so that starts that never look at a medium
// do not load it and its many dependencies.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/machine.h"

namespace kestrel::OSDatabase {

struct Resources {
    std::optional<std::int64_t> cpus;
    std::optional<std::uint64_t> memory;   // bytes
    std::optional<std::uint64_t> storage;  // bytes
    bool operator==(const Resources&) const = default;
};

struct RecognisedMedium {
    std::string osID;     // "http://debian.org/debian/11"
    std::string shortID;  // "debian11"
    std::string name;     // "Debian 11"
    std::string version;  // "11"
    // The medium's kind when its variant says one ("netinst", "server"),
    // else empty.
    std::string variant;
    // Linux or Windows when the system is one of those; other systems are
    // named but choose no guest system.
    std::optional<GuestOS> os;
    // The architecture the medium boots on, when it is one a machine can
    // have.
    std::optional<GuestArchitecture> architecture;
    Resources minimum;
    Resources recommended;
    // Paths inside the medium; empty when the database names none.
    std::string kernel;
    std::string initrd;
    // The medium can be installed unattended with a script of the database.
    bool expressInstallation = false;

    // "Debian 11 · Intel 64-bit netinst": what the new-machine sheet and
    // the command line say they recognised.
    std::string summary() const;
};

// Where Kestrel's own database lies: the installed one, else (running from
// the build tree) the one in the source tree.
std::filesystem::path kestrelDatabase();

// The system the medium installs, or nothing for a medium the database does
// not know, for a file that is no ISO image and for one that cannot be read:
// an unknown medium is normal. Never throws.
std::optional<RecognisedMedium> identify(const std::filesystem::path& medium);

}  // namespace kestrel::OSDatabase
