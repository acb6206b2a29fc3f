#pragma once
// What a process of the application makes once at its start and hands to
// everything below it: the host's facts (asked once), the per-user settings,
// the native engine's backend and the folder where this user's instances
// are found. The backend reads the tool locations from
// the settings on every use, so that a change in Settings applies to the
// next start.
#include <filesystem>
#include <memory>

#include "app/qt_settings_store.h"
#include "core/host_facts.h"
#include "engine/hv/qemu_backend.h"

namespace kestrel {

struct ProcessParts {
    HostFacts host;
    std::shared_ptr<QtSettingsStore> settings;
    std::shared_ptr<hv::QEMUBackend> backend;
    std::filesystem::path runtimeFolder;
};

ProcessParts makeProcessParts();

}  // namespace kestrel
