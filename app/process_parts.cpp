#include "app/process_parts.h"

#include "core/qemu_tools.h"

namespace kestrel {

ProcessParts makeProcessParts() {
    ProcessParts parts{HostFacts::current(), std::make_shared<QtSettingsStore>(), nullptr};
    parts.backend = std::make_shared<hv::QEMUBackend>(
        [settings = parts.settings] { return QEMUTools::load(*settings); }, parts.host);
    return parts;
}

}  // namespace kestrel
