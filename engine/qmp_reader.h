#pragma once
// How QEMU's monitor talks, read once for every connection to it: the command
// exchange (engine/qmp.h) and the event connection a QEMU instance keeps open
// (engine/qemu_instance.h) share the line framing, the one parser of a line
// and the one table of the events the engines act on.
#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace kestrel::QMP {

// The events the engines act on; any other is Event::other.
enum class Event {
    stop,           // the guest stopped running (pause, migration, fault)
    resume,         // it runs again
    shutdown,       // QEMU is ending the guest; "reason" says why
    reset,          // a reboot asked by the guest or its hardware
    guestPanicked,  // the guest reported a crash
    other,
};

// The classes QEMU gives its error answers; any other is ErrorClass::other.
enum class ErrorClass {
    genericError,
    commandNotFound,
    deviceNotActive,
    deviceNotFound,
    kvmMissingCap,
    other,
};

Event event(std::string_view name);
ErrorClass errorClass(std::string_view name);

// One line of QEMU's stream, told apart by its members.
struct Message {
    enum class Kind {
        greeting,  // {"QMP": …}, the first line of every connection
        answer,    // {"return": …}
        refusal,   // {"error": {"class": …, "desc": …}}
        event,     // {"event": "NAME", "data": …}
        unknown,   // an object with none of these
    };
    Kind kind = Kind::unknown;
    nlohmann::json value;  // answer: the "return" value
    // Refusal: QEMU's class and, when it gives one, its description.
    ErrorClass errorClass = ErrorClass::other;
    std::optional<std::string> description;
    // Event: its name as QEMU spells it, its entry in the table and the
    // "reason" of its data where it has one.
    std::string eventName;
    Event event = Event::other;
    std::string reason;
};

// Reads one line (without its line feed; a trailing carriage return is white
// space). A JSON value that is not an object is no message: nullopt. A line
// that is not JSON throws the JSON library's parse error; the caller decides
// whether that ends the connection.
std::optional<Message> parse(std::string_view line);

// Cuts the byte stream of one connection into lines. A peer that sends this
// much without a line feed floods the channel and is as good as gone.
class LineFraming {
public:
    static constexpr std::size_t limit = 0x100000;

    // Keeps the bytes received; false once the text waiting for its line
    // feed has reached the limit (the bytes are then not kept).
    bool append(std::string_view bytes);
    // The next whole line without its line feed, or nullopt until one arrives.
    std::optional<std::string> next();
    void clear() { pending_.clear(); }

private:
    std::string pending_;
};

}  // namespace kestrel::QMP
