#pragma once
// A shared library opened when it is first needed rather than linked, and its
// functions looked up into a caller's table of pointers. Opened local (its
// names never stand in for anyone else's) and bound at once (a missing
// function shows now, not at its first call). Unless kept, it is closed
// again when this goes: a library without every function asked for is not
// used at all.
#include <dlfcn.h>

#include <type_traits>

namespace kestrel {

class SharedLibrary {
public:
    explicit SharedLibrary(const char* fileName) : handle_(::dlopen(fileName, RTLD_NOW | RTLD_LOCAL)) {}
    ~SharedLibrary() {
        if (handle_ && !kept_) ::dlclose(handle_);
    }
    SharedLibrary(const SharedLibrary&) = delete;
    SharedLibrary& operator=(const SharedLibrary&) = delete;

    // Sets entry to the function called name; a null entry when there is none.
    template <typename Function>
    void resolve(const char* name, Function& entry) {
        static_assert(std::is_pointer_v<Function>);
        void* address = handle_ ? ::dlsym(handle_, name) : nullptr;
        complete_ = complete_ && address;
        entry = reinterpret_cast<Function>(address);
    }
    // Opened, and every function asked for was found.
    bool complete() const { return handle_ && complete_; }
    // Left open for the rest of the process: its functions are in use.
    void keep() { kept_ = true; }

private:
    void* handle_;
    bool complete_ = true;
    bool kept_ = false;
};

}  // namespace kestrel
