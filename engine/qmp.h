#pragma once
// Client for the QEMU Machine Protocol on a Unix socket. Each call is one
// self-contained exchange: connect, greeting, capabilities, one command, one
// answer, close. Nothing is kept between calls.
//
// The client's own failures are QMP::Error values: a kind a program can act
// on, and the protocol's own sentence about "the VM". QEMU's refusals are
// QMP::Refusal values that carry QEMU's error class and description. How an
// engine speaks of its guest is its own matter (engine/guest_words.h).
#include <QCoro/QCoroTask>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "core/vm_error.h"
#include "engine/qmp_reader.h"

namespace kestrel::QMP {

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

// The protocol's own sentence for a fault, about "the VM".
std::string sentence(Fault fault);

class Error : public VMError {
public:
    Error(Fault fault, Kind kind) : VMError(sentence(fault), kind), fault_(fault) {}
    Fault fault() const { return fault_; }

private:
    Fault fault_;
};

// QEMU refused the command and said why: its description unchanged, of kind
// rejected, and its error class, by which a program tells faults apart.
class Refusal : public VMError {
public:
    Refusal(const std::string& description, ErrorClass errorClass)
        : VMError(description, Kind::rejected), errorClass_(errorClass) {}
    ErrorClass errorClass() const { return errorClass_; }

private:
    ErrorClass errorClass_;
};

// How long one exchange may take as a whole (connect, greeting, capabilities,
// command, answer), however its peer trickles bytes or events: a QEMU that is
// stopped or stuck answers nothing, and nobody waits on it for longer.
inline constexpr std::chrono::milliseconds exchangeBound{10'000};
// How long the peer may stay silent within an exchange.
inline constexpr std::chrono::milliseconds silenceBound{4'000};

// The blocking exchange; returns the "return" value as compact JSON bytes.
// Throws QMP::Error, QMP::Refusal, or the JSON library's error for a line
// that is not JSON. The exchange ends
// with Fault::closedOrTimedOut once bound has passed.
std::string exchange(const std::string& socket, const std::string& name,
                     const nlohmann::json& arguments = nlohmann::json::object(),
                     std::chrono::milliseconds bound = exchangeBound);

// The same exchange on a background thread, awaited from the caller's thread.
QCoro::Task<std::string> command(std::string socket, std::string name,
                                 nlohmann::json arguments = nlohmann::json::object(),
                                 std::chrono::milliseconds bound = exchangeBound);

}  // namespace kestrel::QMP
