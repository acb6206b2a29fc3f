/*
 * Keeps one hook for the whole process in a function-local static, which setHook replaces and
 * point consults.
 */
#include "core/fault_injection.h"

namespace kestrel::FaultPoints {

namespace {
Hook& installed() {
    static Hook hook;
    return hook;
}
}  // namespace

void setHook(Hook hook) { installed() = std::move(hook); }

int point(std::string_view step) {
    const auto& hook = installed();
    return hook ? hook(step) : 0;
}

}  // namespace kestrel::FaultPoints
