/*
 * Resolves the functions named in KESTREL_ARCHIVE_FUNCTIONS from libarchive at run time and hands
 * out one shared table of them.
 */
#include "engine/archive_library.h"

#include <dlfcn.h>

#include <mutex>
#include <optional>

namespace kestrel::Archive {

namespace {

std::optional<Library> load() {
    // Local: the library's names must not stand in for anyone else's.
    void* handle = ::dlopen("libarchive.so.13", RTLD_NOW | RTLD_LOCAL);
    if (!handle) return std::nullopt;
    // One missing name rejects the whole table, so whoever holds a Library never meets a null
    // function pointer.
    bool complete = true;
    Library library{};
#define KESTREL_ARCHIVE_RESOLVE(name)                                \
    {                                                                \
        void* address = ::dlsym(handle, #name);                      \
        complete = complete && address;                              \
        library.name = reinterpret_cast<decltype(&::name)>(address); \
    }
    KESTREL_ARCHIVE_FUNCTIONS(KESTREL_ARCHIVE_RESOLVE)
#undef KESTREL_ARCHIVE_RESOLVE
    if (!complete) {
        ::dlclose(handle);
        return std::nullopt;
    }
    return library;
}

}  // namespace

const Library* library() {
    static std::mutex lock;
    static std::optional<Library> opened;
    std::lock_guard guard(lock);
    // Only a complete table is stored, and it is not replaced afterwards, so the returned pointer
    // stays valid once the lock is released.
    if (!opened) opened = load();
    return opened ? &*opened : nullptr;
}

}  // namespace kestrel::Archive
