/*
 * Opens the VNC client library at run time and hands out a table of its entry points. open() looks
 * the name up in a process-wide map and calls load() only on a miss, so a caller gets either a
 * full table or null.
 */
#include "ui/console/vnc_client_library.h"

#include <map>
#include <mutex>
#include <optional>

#include "core/shared_library.h"

namespace kestrel::ui {

namespace {

std::optional<VncClientLibrary> load(const std::string& fileName) {
    SharedLibrary shared(fileName.c_str());
    VncClientLibrary library{};
    shared.resolve("rfbGetClient", library.rfbGetClient);
    shared.resolve("rfbClientCleanup", library.rfbClientCleanup);
    shared.resolve("ConnectToRFBServer", library.ConnectToRFBServer);
    shared.resolve("InitialiseRFBConnection", library.InitialiseRFBConnection);
    shared.resolve("HandleRFBServerMessage", library.HandleRFBServerMessage);
    shared.resolve("SendFramebufferUpdateRequest", library.SendFramebufferUpdateRequest);
    shared.resolve("WriteToRFBServer", library.WriteToRFBServer);
    shared.resolve("rfbClientLog", library.rfbClientLog);
    shared.resolve("rfbClientErr", library.rfbClientErr);
    // One unresolved entry rejects the whole table, so callers need not test single pointers.
    if (!shared.complete()) return std::nullopt;
    shared.keep();
    return library;
}

}  // namespace

const VncClientLibrary* VncClientLibrary::open(const std::string& fileName) {
    static std::mutex lock;
    static std::map<std::string, VncClientLibrary> opened;
    // Held through load() too, so two threads asking for one name cannot both load it.
    std::lock_guard guard(lock);
    if (const auto found = opened.find(fileName); found != opened.end()) return &found->second;
    const std::optional<VncClientLibrary> library = load(fileName);
    if (!library) return nullptr;
    // Map nodes do not move, so this pointer outlasts later insertions.
    return &opened.emplace(fileName, *library).first->second;
}

}  // namespace kestrel::ui
