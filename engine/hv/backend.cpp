/*
 * Default Mac identity and storage operations for backends that do not override them. Identity
 * data is wrapped without being parsed, and the storage file is created empty.
 */
#include "engine/hv/backend.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/uuid.h"

namespace kestrel::hv {

// Only empty data is refused; a value returned here does not mean that isSupported accepts the
// model.
std::optional<MacHardwareModel> Backend::hardwareModel(const std::string& dataRepresentation) const {
    if (dataRepresentation.empty()) return std::nullopt;
    return MacHardwareModel{dataRepresentation};
}

bool Backend::isSupported(const MacHardwareModel&) const { return false; }

std::optional<MacMachineIdentifier> Backend::machineIdentifier(const std::string& dataRepresentation) const {
    if (dataRepresentation.empty()) return std::nullopt;
    return MacMachineIdentifier{dataRepresentation};
}

MacMachineIdentifier Backend::newMachineIdentifier() const { return MacMachineIdentifier{UUID::random().text()}; }

MacAuxiliaryStorage Backend::createAuxiliaryStorage(const std::filesystem::path& url, const MacHardwareModel&) {
    // O_EXCL makes the existence test and the creation one step, so a file already at this path
    // gives EEXIST and the throw below.
    const int fd = ::open(url.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        throw std::filesystem::filesystem_error("Could not create the auxiliary storage", url,
                                                std::error_code(errno, std::generic_category()));
    ::close(fd);
    return MacAuxiliaryStorage{url};
}

}  // namespace kestrel::hv
