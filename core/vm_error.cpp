/*
 * Turns a caught exception into a sentence or a VMError by rethrowing it and letting the order of
 * the handlers pick the case.
 */
#include "core/vm_error.h"

namespace kestrel {

namespace {
constexpr const char* unexpected = "An unexpected error occurred.";
}

std::string describe(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return unexpected;
    }
}

VMError closedSessionError() { return VMError("The virtual machine session was closed.", VMError::Kind::closed); }

VMError asVMError(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const VMError& error) {
        // This handler must stand before the one for std::exception, a base of VMError, or the
        // error's kind would be lost and become failed.
        return error;
    } catch (const std::exception& error) {
        return VMError(error.what());
    } catch (...) {
        return VMError(unexpected);
    }
}

}  // namespace kestrel
