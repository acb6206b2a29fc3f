#pragma once
// Client for the QEMU Machine Protocol on a Unix socket. Each call is one
// self-contained exchange: connect, greeting, capabilities, one command, one
// answer, close. Nothing is kept between calls.
//
// The client's own failures are QMP::Error values: a kind a program can act
// on, and a sentence about "the VM". Each engine shows them in its own words
// through describe(); QEMU's refusals carry QEMU's description unchanged.
#include <QCoro/QCoroTask>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "core/vm_error.h"

namespace kestrel::QMP {

// Whose controls an error speaks of: a Windows session names "Windows", the
// native engine "the VM".
enum class Subject { windows, vm };

// What went wrong in an exchange, whoever the guest is.
enum class Fault {
    openChannel,       // no socket could be made
    pathTooLong,       // the socket path does not fit a Unix address
    notReady,          // nothing accepts on the socket (yet)
    handshake,         // the greeting is not QEMU's
    send,              // the request could not be written
    closedOrTimedOut,  // the peer closed, stayed silent or flooded the channel
    refused,           // an error answer without a description of its own
    unacknowledged,    // no answer among the messages a call reads
};

std::string sentence(Fault fault, Subject subject);

class Error : public VMError {
public:
    Error(Fault fault, Kind kind) : VMError(sentence(fault, Subject::vm), kind), fault_(fault) {}
    Fault fault() const { return fault_; }

private:
    Fault fault_;
};

// The error as the subject's engine shows it: a client failure (also one
// copied into a plain VMError) in the subject's words with its kind kept; any
// other VMError (QEMU's own description) unchanged.
VMError describe(const VMError& error, Subject subject);

// How long one exchange may take as a whole (connect, greeting, capabilities,
// command, answer), however its peer trickles bytes or events: a QEMU that is
// stopped or stuck answers nothing, and nobody waits on it for longer.
inline constexpr std::chrono::milliseconds exchangeBound{10'000};
// How long the peer may stay silent within an exchange.
inline constexpr std::chrono::milliseconds silenceBound{4'000};

// The blocking exchange; returns the "return" value as compact JSON bytes.
// Throws QMP::Error, a VMError of kind rejected carrying QEMU's description,
// or the JSON library's error for a line that is not JSON. The exchange ends
// with Fault::closedOrTimedOut once bound has passed.
std::string exchange(const std::string& socket, const std::string& name,
                     const nlohmann::json& arguments = nlohmann::json::object(),
                     std::chrono::milliseconds bound = exchangeBound);

// The same exchange on a background thread, awaited from the caller's thread.
QCoro::Task<std::string> command(std::string socket, std::string name,
                                 nlohmann::json arguments = nlohmann::json::object(),
                                 std::chrono::milliseconds bound = exchangeBound);

}  // namespace kestrel::QMP
