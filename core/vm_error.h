#pragma once
// The one error type of the core and both engines: a finished, user-facing
// English sentence that is also the error's description, and a kind that lets
// a program act on the error without matching the sentence.
#include <exception>
#include <stdexcept>
#include <string>

namespace kestrel {

class VMError : public std::runtime_error {
public:
    enum class Kind {
        failed,       // anything without a more precise kind
        busy,         // the machine is held by someone else (a lease, another process)
        notReady,     // the peer or resource is not there yet; trying again later may work
        timedOut,     // a bounded wait ran out
        rejected,     // the peer refused the request (QEMU's own error, a refused state change)
        unsupported,  // this host, backend or configuration cannot do it
        io,           // a file or socket operation failed
        invalid,      // the input (a machine, a file, a setting) is not acceptable
        closed,       // the session or channel went away while the operation waited
    };

    explicit VMError(const std::string& message, Kind kind = Kind::failed) : std::runtime_error(message), kind_(kind) {}
    std::string message() const { return what(); }
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

// A caught failure as the sentence the user sees: its own description.
std::string describe(std::exception_ptr failure);
// A caught failure as a VMError: itself, or its description.
VMError asVMError(std::exception_ptr failure);
// What an operation meets when the session it waits on went away.
VMError closedSessionError();

}  // namespace kestrel
