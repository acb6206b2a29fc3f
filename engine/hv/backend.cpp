#include "engine/hv/backend.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>

#include "core/uuid.h"
#include "engine/hv/qemu_backend.h"

namespace kestrel::hv {

namespace {
std::mutex currentLock;
std::shared_ptr<Backend>& currentSlot() {
    static std::shared_ptr<Backend> backend;
    return backend;
}
}  // namespace

std::shared_ptr<Backend> Backend::current() {
    std::lock_guard guard(currentLock);
    auto& slot = currentSlot();
    if (!slot) slot = std::make_shared<QEMUBackend>();
    return slot;
}

std::shared_ptr<Backend> Backend::install(std::shared_ptr<Backend> backend) {
    std::lock_guard guard(currentLock);
    auto previous = std::move(currentSlot());
    currentSlot() = std::move(backend);
    return previous;
}

std::optional<MacHardwareModel> Backend::hardwareModel(const std::string& dataRepresentation) const {
    if (dataRepresentation.empty()) return std::nullopt;
    return MacHardwareModel{dataRepresentation};
}

bool Backend::isSupported(const MacHardwareModel&) const { return false; }

std::optional<MacMachineIdentifier> Backend::machineIdentifier(const std::string& dataRepresentation) const {
    if (dataRepresentation.empty()) return std::nullopt;
    return MacMachineIdentifier{dataRepresentation};
}

MacMachineIdentifier Backend::newMachineIdentifier() const { return MacMachineIdentifier{Uuid::random().text()}; }

MacAuxiliaryStorage Backend::createAuxiliaryStorage(const std::filesystem::path& url, const MacHardwareModel&) {
    const int fd = ::open(url.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        throw std::filesystem::filesystem_error("Could not create the auxiliary storage", url,
                                                std::error_code(errno, std::generic_category()));
    ::close(fd);
    return MacAuxiliaryStorage{url};
}

}  // namespace kestrel::hv
