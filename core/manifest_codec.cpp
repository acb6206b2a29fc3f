/*
 * Turns a Machine into the text of its JSON manifest and back. Encoding builds one JSON object and
 * dumps it; decoding parses the bytes and fills a Machine field by field, so the first field that
 * cannot be read ends it with an exception and the caller gets no half-filled record. The two
 * directions share only the key names, which each spells out itself, so a key that is added or
 * renamed must change in both.
 */
#include "core/manifest_codec.h"

#include "core/json_fields.h"

namespace kestrel {

using namespace JSONFields;

namespace {

// A word that fromRaw does not know is an error, not a default: a machine must not come up with
// another network or architecture than the one its manifest names.
template <typename Enum>
Enum enumeration(const JSON& value, const char* key) {
    const auto raw = JSONFields::string(value, key);
    const auto parsed = fromRaw<Enum>(raw);
    if (!parsed)
        throw DecodingError(DecodingError::Kind::unknownValue,
                            std::string("The value \"") + raw + "\" of \"" + key + "\" is not known.");
    return *parsed;
}

// Only an absent value gives nullopt; one that is found goes through the same string reader as a
// required field.
std::optional<std::string> optionalString(const JSON& object, const char* key) {
    if (const JSON* value = optional(object, key)) return JSONFields::string(*value, key);
    return std::nullopt;
}

}  // namespace

// Text that had invalid UTF-8 does not survive a round trip, as the replacement characters are
// what is read back. Other non-ASCII text is written unescaped.
std::string encodeManifest(const Machine& m) {
    // nlohmann::json keeps object keys in a std::map, so every level is sorted.
    JSON usb = JSON::array();
    // Starting from JSON::array() writes an empty list as [], where a default JSON value would be
    // null and not the array decoding asks for. The IDs are plain numbers: 0x046d is written as
    // 1133.
    for (const auto& device : m.usbDevices)
        usb.push_back({{"name", device.name}, {"productID", device.productID}, {"vendorID", device.vendorID}});
    JSON forwards = JSON::array();
    for (const auto& forward : m.forwards)
        forwards.push_back(
            {{"guestPort", forward.guestPort}, {"hostPort", forward.hostPort}, {"id", forward.id.text()}});

    JSON object = {
        {"architecture", rawValue(m.architecture)},
        {"cpuCount", m.cpuCount},
        {"createdAt", m.createdAt.sinceReference},
        {"diskGiB", m.diskGiB},
        {"forwards", forwards},
        {"id", m.id.text()},
        {"installed", m.installed},
        {"memoryGiB", m.memoryGiB},
        {"name", m.name},
        {"network", rawValue(m.network)},
        {"networkSocket", m.networkSocket},
        {"notes", m.notes},
        {"os", rawValue(m.os)},
        {"schemaVersion", m.schemaVersion},
        {"shareClipboard", m.shareClipboard},
        {"usbDevices", usb},
    };
    // An optional that is set but holds an empty string is still written; only an unset one loses
    // its key.
    if (m.driversPath) object["driversPath"] = *m.driversPath;
    if (m.installerPath) object["installerPath"] = *m.installerPath;
    if (m.kestrelURL) object["kestrelURL"] = *m.kestrelURL;
    if (m.lastOpened) object["lastOpened"] = m.lastOpened->sinceReference;
    if (m.sharedFolder) object["sharedFolder"] = *m.sharedFolder;
    // Invalid UTF-8 in user text is replaced rather than failing the save.
    return object.dump(2, ' ', false, JSON::error_handler_t::replace) + "\n";
}

Machine decodeManifest(std::string_view bytes) {
    const JSON object = parseObject(bytes, "manifest");
    // Starts with Machine's own defaults, which stay wherever an optional key is missing below.
    Machine m;
    m.architecture = enumeration<GuestArchitecture>(require(object, "architecture"), "architecture");
    m.cpuCount = integer(require(object, "cpuCount"), "cpuCount");
    m.createdAt = date(require(object, "createdAt"), "createdAt");
    m.diskGiB = integer(require(object, "diskGiB"), "diskGiB");
    m.driversPath = optionalString(object, "driversPath");
    for (const auto& entry : array(require(object, "forwards"), "forwards")) {
        // Keys can only be looked up in an object, so a bare number or string in the list is
        // turned away first.
        if (!entry.is_object())
            throw DecodingError(DecodingError::Kind::wrongType, "A port forward is not a JSON object.");
        // Filled by position: both ports come from the same reader, so swapping the two lines
        // would still compile and reverse the forward.
        m.forwards.push_back(PortForward{uuid(require(entry, "id"), "id"),
                                         integer(require(entry, "hostPort"), "hostPort"),
                                         integer(require(entry, "guestPort"), "guestPort")});
    }
    m.id = uuid(require(object, "id"), "id");
    m.installed = boolean(require(object, "installed"), "installed");
    m.installerPath = optionalString(object, "installerPath");
    m.kestrelURL = optionalString(object, "kestrelURL");
    if (const JSON* value = optional(object, "lastOpened")) m.lastOpened = date(*value, "lastOpened");
    m.memoryGiB = integer(require(object, "memoryGiB"), "memoryGiB");
    m.name = JSONFields::string(require(object, "name"), "name");
    m.network = enumeration<VMNetwork>(require(object, "network"), "network");
    m.networkSocket = JSONFields::string(require(object, "networkSocket"), "networkSocket");
    m.notes = JSONFields::string(require(object, "notes"), "notes");
    m.os = enumeration<GuestOS>(require(object, "os"), "os");
    // Carried over as read; no other field is decoded differently because of it.
    m.schemaVersion = integer(require(object, "schemaVersion"), "schemaVersion");
    m.sharedFolder = optionalString(object, "sharedFolder");
    // Manifests from before the switch share, as new machines do.
    if (const JSON* value = optional(object, "shareClipboard")) m.shareClipboard = boolean(*value, "shareClipboard");
    for (const auto& entry : array(require(object, "usbDevices"), "usbDevices")) {
        if (!entry.is_object())
            throw DecodingError(DecodingError::Kind::wrongType, "A USB device is not a JSON object.");
        m.usbDevices.push_back(USBSelection{integer(require(entry, "vendorID"), "vendorID"),
                                            integer(require(entry, "productID"), "productID"),
                                            JSONFields::string(require(entry, "name"), "name")});
    }
    // Whether the values suit one another or the host has not been looked at here.
    return m;
}

}  // namespace kestrel
