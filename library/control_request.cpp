/*
 * Translates a parsed command into a JSON object and back. commandRequest writes the fields, with
 * changeJSON doing so for each setting change, and leaves unset optionals out. requestedCommand
 * reads them through small typed readers and returns nothing as soon as one of them refuses, so a
 * partly filled Invocation never gets out. The keys and value types are spelled out once for each
 * direction, so a field added or renamed on one side needs the same change on the other.
 */
#include "library/control_request.h"

namespace kestrel::cli {

namespace {

using nlohmann::json;
using Field = SettingChange::Field;

// The upper bound that changeOf accepts, so removeUSB has to stay the last enumerator: a field
// added after it would be written but refused on reading.
constexpr int lastField = static_cast<int>(Field::removeUSB);

// Each reader leaves its target alone and answers false when the value is
// missing or of another type.
bool read(const json& object, const char* key, std::string& target) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return false;
    target = found->get<std::string>();
    return true;
}
bool read(const json& object, const char* key, bool& target) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_boolean()) return false;
    target = found->get<bool>();
    return true;
}
bool read(const json& object, const char* key, std::int64_t& target) {
    const auto found = object.find(key);
    // Fractional notation is refused even for whole values: 4 passes, while 4.0 is parsed as a
    // floating-point number and does not.
    if (found == object.end() || !found->is_number_integer()) return false;
    target = found->get<std::int64_t>();
    return true;
}
template <typename Enum>
bool readEnum(const json& object, const char* key, Enum& target) {
    // Enums travel as their raw strings. A string that fromRaw does not know counts as a refusal,
    // and target keeps its earlier value.
    std::string raw;
    if (!read(object, key, raw)) return false;
    const auto value = fromRaw<Enum>(raw);
    if (value) target = *value;
    return value.has_value();
}
// An optional field: absent (or null) leaves it empty.
template <typename Value>
bool readOptional(const json& object, const char* key, std::optional<Value>& target) {
    // True means that nothing is wrong, not that a value was found, which lets the optional
    // readers stand in one chain with the required ones. A value that is present but of the wrong
    // type still fails instead of passing for unset.
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) return true;
    Value value{};
    if (!read(object, key, value)) return false;
    target = std::move(value);
    return true;
}
template <typename Enum>
bool readOptionalEnum(const json& object, const char* key, std::optional<Enum>& target) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) return true;
    Enum value{};
    if (!readEnum(object, key, value)) return false;
    target = value;
    return true;
}
template <typename Value>
void writeOptional(json& object, const char* key, const std::optional<Value>& value) {
    if (value) object[key] = *value;
}

json changeJSON(const SettingChange& change) {
    // The field goes out as its enumerator's number, so both processes must number Field alike;
    // inserting an enumerator in the middle shifts the meaning of those after it. All the other
    // members are written whichever field is set, because changeOf requires every key.
    return {{"field", static_cast<int>(change.field)},
            {"text", change.text},
            {"number", change.number},
            {"guestPort", change.guestPort},
            {"network", rawValue(change.network)},
            {"vendorID", change.usb.vendorID},
            {"productID", change.usb.productID},
            {"usbName", change.usb.name}};
}

std::optional<SettingChange> changeOf(const json& object) {
    if (!object.is_object()) return std::nullopt;
    SettingChange change;
    std::int64_t field = -1;
    // The range is checked before the number is cast to Field: -1 or lastField + 1 refuses the
    // change.
    if (!read(object, "field", field) || field < 0 || field > lastField || !read(object, "text", change.text) ||
        !read(object, "number", change.number) || !read(object, "guestPort", change.guestPort) ||
        !readEnum(object, "network", change.network) || !read(object, "vendorID", change.usb.vendorID) ||
        !read(object, "productID", change.usb.productID) || !read(object, "usbName", change.usb.name))
        return std::nullopt;
    change.field = static_cast<Field>(field);
    return change;
}

}  // namespace

json commandRequest(const Invocation& invocation) {
    // The keys in this list are written even when they hold defaults, since requestedCommand
    // refuses a command that lacks one; that is why "changes" starts as an empty array.
    json command{{"command", commandName(invocation.command)},
                 {"machine", invocation.machine},
                 {"snapshot", invocation.snapshot},
                 {"json", invocation.json},
                 {"force", invocation.force},
                 {"yes", invocation.yes},
                 {"headless", invocation.headless},
                 {"onSignal", invocation.onSignal == OnSignal::save ? "save" : "shutdown"},
                 {"express", invocation.express},
                 {"changes", json::array()}};
    // Absent when the installation medium is to tell.
    if (invocation.os) command["os"] = rawValue(*invocation.os);
    // An unset optional leaves its key out altogether, which readOptional turns back into an empty
    // one.
    writeOptional(command, "name", invocation.name);
    // Absent when the command leaves the architecture to this computer's default.
    if (invocation.architecture) command["architecture"] = rawValue(*invocation.architecture);
    writeOptional(command, "cpus", invocation.cpus);
    writeOptional(command, "memory", invocation.memory);
    writeOptional(command, "disk", invocation.disk);
    writeOptional(command, "installer", invocation.installer);
    writeOptional(command, "diskImage", invocation.diskImage);
    writeOptional(command, "user", invocation.user);
    // Read by the client; it travels only over the instance's private socket.
    writeOptional(command, "password", invocation.password);
    for (const auto& change : invocation.changes) command["changes"].push_back(changeJSON(change));
    // The double braces give an object with one key; single braces would give an array of two
    // elements.
    return {{"command", std::move(command)}};
}

std::optional<Invocation> requestedCommand(const json& request) {
    // A request of another kind, such as {"front": true}, ends here with nothing.
    const auto found = request.find("command");
    if (found == request.end() || !found->is_object()) return std::nullopt;
    const json& command = *found;
    Invocation invocation;
    std::string name;
    std::string onSignal;
    // The chain stops at the first refusal. Keys it does not name are ignored, not refused.
    if (!read(command, "command", name) || !read(command, "machine", invocation.machine) ||
        !read(command, "snapshot", invocation.snapshot) || !read(command, "json", invocation.json) ||
        !read(command, "force", invocation.force) || !read(command, "yes", invocation.yes) ||
        !read(command, "headless", invocation.headless) || !read(command, "onSignal", onSignal) ||
        !readOptionalEnum(command, "os", invocation.os) ||
        !readOptionalEnum(command, "architecture", invocation.architecture) ||
        !read(command, "express", invocation.express) || !readOptional(command, "diskImage", invocation.diskImage) ||
        !readOptional(command, "user", invocation.user) || !readOptional(command, "password", invocation.password) ||
        !readOptional(command, "name", invocation.name) || !readOptional(command, "cpus", invocation.cpus) ||
        !readOptional(command, "memory", invocation.memory) || !readOptional(command, "disk", invocation.disk) ||
        !readOptional(command, "installer", invocation.installer))
        return std::nullopt;
    const auto named = commandNamed(name);
    // Without the check on onSignal, any unknown word would be taken for shutdown by the choice
    // below.
    if (!named || (onSignal != "save" && onSignal != "shutdown")) return std::nullopt;
    invocation.command = *named;
    invocation.onSignal = onSignal == "save" ? OnSignal::save : OnSignal::shutdown;
    const auto changes = command.find("changes");
    if (changes == command.end() || !changes->is_array()) return std::nullopt;
    for (const auto& entry : *changes) {
        auto change = changeOf(entry);
        // One bad entry refuses the whole command, so a request is never carried out with only
        // some of its changes.
        if (!change) return std::nullopt;
        invocation.changes.push_back(std::move(*change));
    }
    return invocation;
}

}  // namespace kestrel::cli
