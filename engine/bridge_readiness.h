#pragma once
// Whether a machine on the equipment LAN bridge can reach the bridge now. A
// session asks before it prepares or starts anything, so that a bridge that
// is not there costs the user one sentence and no half-started guest.
#include <string>
#include <string_view>

namespace kestrel {

struct Machine;
struct QEMUTools;

enum class BridgeReadiness { ready, notReady, notPermitted };

inline constexpr std::string_view bridgeNotReady =
    "The equipment LAN bridge is not ready. Install vde2, start a VDE switch on the LAN bridge, and select its "
    "control socket in machine settings. Shared internet remains available without the helper.";
inline constexpr std::string_view bridgeNotPermitted =
    "You may not use the equipment LAN bridge yet. Ask an administrator to add you to the switch's group (vde2-net), "
    "then log in again.";

// With QEMU's own VDE client, the switch's control socket networkSocket/ctl
// must be a socket that this process may write with its effective user and
// groups, as QEMU will when it connects; a folder on the way that it may not
// search counts as not permitted too. With a bridge client, the client must be
// an executable file and networkSocket a socket. Machines off the bridge are
// always ready.
BridgeReadiness bridgeReadiness(const Machine& machine, const QEMUTools& tools);
// The same for a guest on the bridge behind networkSocket.
BridgeReadiness bridgeReadiness(const std::string& networkSocket, const QEMUTools& tools);

// Throws VMError with the sentence for a bridge that is not ready or not
// permitted.
void requireBridge(const Machine& machine, const QEMUTools& tools);
void requireBridge(const std::string& networkSocket, const QEMUTools& tools);

}  // namespace kestrel
