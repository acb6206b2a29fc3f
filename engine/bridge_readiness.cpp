#include "engine/bridge_readiness.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "core/executable_file.h"
#include "core/machine.h"
#include "core/qemu_tools.h"
#include "core/vm_error.h"

namespace kestrel {

namespace {

// Failing to read the attributes counts as not a socket.
bool isSocket(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode);
}

// The switch's control folder is typically group-only (Debian's vde2 makes
// /run/vde2 mode 2770), so a user outside the group cannot even see the
// socket: that is a missing permission, not a missing switch. The write test
// uses the effective identity, the one QEMU connects with.
BridgeReadiness switchReadiness(const std::string& controlFolder) {
    const std::string control = controlFolder + "/ctl";
    struct stat status {};
    if (::stat(control.c_str(), &status) != 0)
        return errno == EACCES ? BridgeReadiness::notPermitted : BridgeReadiness::notReady;
    if (!S_ISSOCK(status.st_mode)) return BridgeReadiness::notReady;
    if (::faccessat(AT_FDCWD, control.c_str(), W_OK, AT_EACCESS) != 0)
        return errno == EACCES ? BridgeReadiness::notPermitted : BridgeReadiness::notReady;
    return BridgeReadiness::ready;
}

}  // namespace

BridgeReadiness bridgeReadiness(const Machine& machine, const QEMUTools& tools) {
    if (machine.network != VMNetwork::bridgedSocket) return BridgeReadiness::ready;
    return bridgeReadiness(machine.networkSocket, tools);
}

BridgeReadiness bridgeReadiness(const std::string& networkSocket, const QEMUTools& tools) {
    if (!tools.wrapsBridge()) return switchReadiness(networkSocket);
    return isExecutableFile(tools.networkClient) && isSocket(networkSocket) ? BridgeReadiness::ready
                                                                            : BridgeReadiness::notReady;
}

void requireBridge(const Machine& machine, const QEMUTools& tools) {
    if (machine.network == VMNetwork::bridgedSocket) requireBridge(machine.networkSocket, tools);
}

void requireBridge(const std::string& networkSocket, const QEMUTools& tools) {
    switch (bridgeReadiness(networkSocket, tools)) {
        case BridgeReadiness::ready:
            return;
        case BridgeReadiness::notReady:
            throw VMError(std::string(bridgeNotReady), VMError::Kind::notReady);
        case BridgeReadiness::notPermitted:
            throw VMError(std::string(bridgeNotPermitted), VMError::Kind::unsupported);
    }
}

}  // namespace kestrel
