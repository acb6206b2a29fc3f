#include "ui/console/vnc_client_library.h"

#include <dlfcn.h>

#include <map>
#include <mutex>
#include <optional>
#include <type_traits>

namespace kestrel::ui {

namespace {

std::optional<VncClientLibrary> load(const std::string& fileName) {
    // Local: the library's names must not stand in for anyone else's.
    void* handle = ::dlopen(fileName.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) return std::nullopt;
    bool complete = true;
    const auto resolve = [&](const char* name, auto& entry) {
        void* address = ::dlsym(handle, name);
        complete = complete && address;
        entry = reinterpret_cast<std::remove_reference_t<decltype(entry)>>(address);
    };
    VncClientLibrary library{};
    resolve("rfbGetClient", library.rfbGetClient);
    resolve("rfbClientCleanup", library.rfbClientCleanup);
    resolve("ConnectToRFBServer", library.ConnectToRFBServer);
    resolve("InitialiseRFBConnection", library.InitialiseRFBConnection);
    resolve("HandleRFBServerMessage", library.HandleRFBServerMessage);
    resolve("SendFramebufferUpdateRequest", library.SendFramebufferUpdateRequest);
    resolve("WriteToRFBServer", library.WriteToRFBServer);
    resolve("rfbClientLog", library.rfbClientLog);
    resolve("rfbClientErr", library.rfbClientErr);
    if (!complete) {
        ::dlclose(handle);
        return std::nullopt;
    }
    return library;
}

}  // namespace

const VncClientLibrary* VncClientLibrary::open(const std::string& fileName) {
    static std::mutex lock;
    static std::map<std::string, VncClientLibrary> opened;
    std::lock_guard guard(lock);
    if (const auto found = opened.find(fileName); found != opened.end()) return &found->second;
    const std::optional<VncClientLibrary> library = load(fileName);
    if (!library) return nullptr;
    return &opened.emplace(fileName, *library).first->second;
}

}  // namespace kestrel::ui
