/*
 * Turns the raw bytes of a monitor connection into typed messages. LineFraming buffers what
 * arrives and cuts it at line feeds; parse reads one such line as JSON, tells its kind by the
 * members it holds and looks up event and error class names in two tables. One append can complete
 * several lines, so next is meant to be called until it returns nullopt.
 */
#include "engine/qmp_reader.h"

#include <utility>

namespace kestrel::QMP {

namespace {

constexpr std::pair<std::string_view, Event> eventNames[] = {
    {"STOP", Event::stop},
    {"RESUME", Event::resume},
    {"SHUTDOWN", Event::shutdown},
    {"RESET", Event::reset},
    {"GUEST_PANICKED", Event::guestPanicked},
};

constexpr std::pair<std::string_view, ErrorClass> errorClassNames[] = {
    {"GenericError", ErrorClass::genericError},       {"CommandNotFound", ErrorClass::commandNotFound},
    {"DeviceNotActive", ErrorClass::deviceNotActive}, {"DeviceNotFound", ErrorClass::deviceNotFound},
    {"KVMMissingCap", ErrorClass::kvmMissingCap},
};

// Null means the key is absent; a key holding JSON null still gives a pointer. The pointer leads
// into object and is valid only while that lives.
const nlohmann::json* member(const nlohmann::json& object, const char* key) {
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

}  // namespace

Event event(std::string_view name) {
    for (const auto& [text, value] : eventNames)
        if (text == name) return value;
    return Event::other;
}

ErrorClass errorClass(std::string_view name) {
    for (const auto& [text, value] : errorClassNames)
        if (text == name) return value;
    return ErrorClass::other;
}

std::optional<Message> parse(std::string_view line) {
    const nlohmann::json object = nlohmann::json::parse(line);
    if (!object.is_object()) return std::nullopt;
    Message message;
    // The first match wins, so an object with both an "error" object and a "return" is a refusal.
    if (member(object, "QMP")) {
        message.kind = Message::Kind::greeting;
    } else if (const auto* error = member(object, "error"); error && error->is_object()) {
        // An "error" that is not an object is no answer of QEMU's: unknown.
        message.kind = Message::Kind::refusal;
        if (const auto* name = member(*error, "class"); name && name->is_string())
            message.errorClass = errorClass(name->get<std::string>());
        if (const auto* description = member(*error, "desc"); description && description->is_string())
            message.description = description->get<std::string>();
    } else if (const auto* result = member(object, "return")) {
        message.kind = Message::Kind::answer;
        // Copied, because object ends with this call.
        message.value = *result;
    } else if (const auto* name = member(object, "event"); name && name->is_string()) {
        message.kind = Message::Kind::event;
        message.eventName = name->get<std::string>();
        message.event = event(message.eventName);
        if (const auto* data = member(object, "data"); data && data->is_object())
            if (const auto* reason = member(*data, "reason"); reason && reason->is_string())
                message.reason = reason->get<std::string>();
    }
    return message;
}

bool LineFraming::append(std::string_view bytes) {
    // Tested before the bytes are added, so the last accepted append may carry the buffer past the
    // limit. Whole lines not yet taken by next count too.
    if (pending_.size() >= limit) return false;
    pending_.append(bytes);
    return true;
}

std::optional<std::string> LineFraming::next() {
    const auto end = pending_.find('\n');
    if (end == std::string::npos) return std::nullopt;
    std::string line = pending_.substr(0, end);
    // Drops the line feed as well: "a\nb" yields "a" and leaves "b" waiting.
    pending_.erase(0, end + 1);
    return line;
}

}  // namespace kestrel::QMP
