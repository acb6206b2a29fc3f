/*
 * Covers the steps of making a new machine: recognising its medium, deriving defaults from it,
 * naming the guest and creating the bundle. Recognition reads the medium on a worker thread and
 * its result feeds the defaults; creation checks the medium against the final architecture before
 * the store is called.
 */
#include "library/new_machine.h"

#include <QCoro/QCoroFuture>
#include <QtConcurrent/QtConcurrentRun>
#include <cctype>

#include "core/host_facts.h"
#include "core/machine_store.h"
#include "engine/installer_media.h"

namespace kestrel {

void createMachine(const MachineStore& store, const Machine& machine, const HostFacts& host,
                   const MachineStore::DiskWriter& writeDisk, const MachineStore::BundleWriter& addFiles) {
    // A macOS restore image is no ISO; the engine reads it at installation.
    if (machine.os != GuestOS::macOS && machine.installerPath && !machine.installerPath->empty())
        InstallerMedia::requireMatching(*machine.installerPath, machine.architecture);
    store.create(machine, host, writeDisk, addFiles);
}

namespace {
// A plain function: GCC 12 mishandles lambdas inside coroutines that capture
// the coroutine's parameters by copy.
QFuture<std::optional<OSDatabase::RecognisedMedium>> identifying(std::filesystem::path medium) {
    // The closure owns its path, so the worker thread depends on nothing in the calling coroutine.
    return QtConcurrent::run([medium = std::move(medium)] { return OSDatabase::identify(medium); });
}
}  // namespace

QCoro::Task<std::optional<OSDatabase::RecognisedMedium>> recogniseMedium(std::filesystem::path medium) {
    co_return co_await identifying(std::move(medium));
}

MediumDefaults mediumDefaults(const OSDatabase::RecognisedMedium& medium, GuestOS fallback, const HostFacts& host,
                              std::int64_t cpuCount) {
    MediumDefaults defaults;
    defaults.os = medium.os.value_or(fallback);
    // The host's default for this system stands unless the medium names an architecture the system
    // can take; the sizes below depend on the final choice.
    defaults.architecture = defaultArchitecture(defaults.os, host);
    // Linux runs on ARM64 and Intel 64-bit; Windows on every profile.
    if (const auto architecture = medium.architecture;
        architecture && (defaults.os == GuestOS::windows || *architecture != GuestArchitecture::x86))
        defaults.architecture = *architecture;
    defaults.sizes =
        recommendedDefaults(defaults.os, defaults.architecture, host,
                            {medium.recommended.cpus, medium.recommended.memory, medium.recommended.storage}, cpuCount);
    defaults.name = medium.name;
    return defaults;
}

std::string computerName(std::string_view machineName) {
    std::string name;
    for (const char c : machineName) {
        // std::isalnum is undefined for negative values, which the bytes of UTF-8 letters can be
        // as plain char; such bytes count as separators.
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) && byte < 0x80)
            name += static_cast<char>(std::tolower(byte));
        else if (!name.empty() && name.back() != '-')
            name += '-';
        if (name.size() == 15) break;
    }
    while (!name.empty() && name.back() == '-') name.pop_back();
    // Reached with nothing when the machine's name has no ASCII letter or digit at all.
    return name.empty() ? "kestrel-vm" : name;
}

}  // namespace kestrel
