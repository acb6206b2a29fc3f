/*
 * Puts together the process's shared parts, the settings before the backend, whose tool loader
 * keeps them alive and reads them again on each call.
 */
#include "app/process_parts.h"

#include <cstdlib>
#include <optional>
#include <string>

#include "core/qemu_tools.h"
#include "library/instance_lock.h"

namespace kestrel {

namespace {
// A variable set to nothing yields an empty string, an unset one nullopt.
std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}
}  // namespace

ProcessParts makeProcessParts() {
    ProcessParts parts{
        HostFacts::current(), std::make_shared<QtSettingsStore>(), nullptr,
        runtimeFolder(environment("XDG_RUNTIME_DIR"), environment("XDG_CACHE_HOME"), environment("HOME"))};
    parts.backend = std::make_shared<hv::QEMUBackend>(
        [settings = parts.settings] { return QEMUTools::load(*settings); }, parts.host);
    return parts;
}

}  // namespace kestrel
