/*
 * Exercises the conversion of a Machine to its JSON manifest and back, and of a snapshot record to
 * and from its one-line form. Two fixed machines feed the tests: sample() leaves the optional
 * fields unset, and full() builds on it and fills them. A test encodes one of them, then inspects
 * the text, decodes it again, or parses it, damages the JSON and decodes the result. Refused input
 * has to surface as a DecodingError, and decodingFailure() turns that into a kind the tests can
 * compare.
 */
#include "core/manifest_codec.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <random>

#include "core/decoding_error.h"
#include "core/machine_snapshot.h"

using namespace kestrel;
using JSON = nlohmann::json;

namespace {

// The id is given in lowercase so that a test can show the encoder writes uppercase. The creation
// date is overwritten with a fixed value, and its fraction .25 is exact in binary, so it can be
// compared with plain equality.
Machine sample() {
    auto m = Machine::make(*UUID::parse("e621e1f8-c36c-41a3-9b2a-6b1c9f3a8a5d"), "Build box", GuestOS::windows,
                           GuestArchitecture::x86_64, 4);
    m.createdAt = Date{788918400.25};
    return m;
}

// Sets the five keys that sample() leaves out of the manifest and moves other fields off their
// defaults, such as shareClipboard to false. A field the codec dropped would come back as its
// default and break the equality in the round trip.
Machine full() {
    auto m = sample();
    m.installerPath = "/isos/win.iso";
    m.lastOpened = Date{788918500.5};
    m.sharedFolder = "/home/me/share";
    m.kestrelURL = "https://remote.example.com/x";
    // The newline has to be escaped inside a JSON string, and the accented letter lies outside
    // ASCII, so the notes test both on the way out and back.
    m.notes = "line one\nline two \u00e9";
    m.network = VMNetwork::bridgedSocket;
    m.driversPath = "/isos/virtio.iso";
    m.usbDevices = {{0x05AC, 0x12A8, "iPhone"}, {0x046D, 0xC52B, "Receiver"}};
    m.forwards = {PortForward::make(8080, 80), PortForward::make(2222, 22)};
    m.installed = true;
    m.shareClipboard = false;
    return m;
}

// Gives the kind of error a manifest is refused with. An exception of another type is not caught
// here, so it leaves the helper and fails the calling test.
DecodingError::Kind decodingFailure(const JSON& manifest) {
    try {
        decodeManifest(manifest.dump());
    } catch (const DecodingError& error) {
        return error.kind();
    }
    // ADD_FAILURE records the failure and carries on, which a function that returns a value needs,
    // as FAIL would return without one. The kind returned next is a filler: the test has already
    // failed, even if that kind happens to match.
    ADD_FAILURE() << "decoded: " << manifest.dump();
    return DecodingError::Kind::notJSON;
}

}  // namespace

TEST(ManifestCodec, DefaultsLeaveOptionalsOutAndSortKeys) {
    const std::string text = encodeManifest(sample());
    const JSON object = JSON::parse(text);
    // An unset optional has to be absent altogether, not written as null.
    for (const char* key : {"driversPath", "installerPath", "kestrelURL", "lastOpened", "sharedFolder"})
        EXPECT_FALSE(object.contains(key)) << key;
    EXPECT_EQ(object["forwards"], JSON::array());
    EXPECT_EQ(object["usbDevices"], JSON::array());
    EXPECT_EQ(object["network"], "shared");
    EXPECT_EQ(object["networkSocket"], "/run/vde2/lab.ctl");
    EXPECT_EQ(object["id"], "E621E1F8-C36C-41A3-9B2A-6B1C9F3A8A5D");  // uppercase, whatever was read
    EXPECT_EQ(object["createdAt"], 788918400.25);
    // The newline and exactly two spaces before the key show the indentation of a top-level
    // member.
    EXPECT_NE(text.find("\n  \"architecture\""), std::string::npos) << "pretty printed";
    EXPECT_LT(text.find("\"architecture\""), text.find("\"cpuCount\""));
    EXPECT_LT(text.find("\"usbDevices\""), text.rfind("}"));
}

TEST(ManifestCodec, RoundTripsEveryField) {
    for (const Machine& m : {sample(), full()}) EXPECT_EQ(decodeManifest(encodeManifest(m)), m);
    const std::string nested = encodeManifest(full());
    // Keys are sorted inside nested objects too, not just at the top level.
    EXPECT_LT(nested.find("\"guestPort\""), nested.find("\"hostPort\""));
    // The search includes the value because the machine has a "name" key of its own. That one
    // sorts before "usbDevices", so a search for the bare key would find it first and prove
    // nothing about the nested object.
    EXPECT_LT(nested.find("\"name\": \"iPhone\""), nested.find("\"productID\""));
}

TEST(ManifestCodec, TheClipboardIsSharedUnlessTheManifestSaysOtherwise) {
    EXPECT_EQ(JSON::parse(encodeManifest(sample()))["shareClipboard"], true);
    // full() has the clipboard switched off, so a true value after the key is erased can come only
    // from the decoder's default.
    JSON older = JSON::parse(encodeManifest(full()));
    older.erase("shareClipboard");
    EXPECT_TRUE(decodeManifest(older.dump()).shareClipboard) << "written before the switch existed";
    older["shareClipboard"] = false;
    EXPECT_FALSE(decodeManifest(older.dump()).shareClipboard);
    older["shareClipboard"] = "no";
    EXPECT_EQ(decodingFailure(older), DecodingError::Kind::wrongType);
}

TEST(ManifestCodec, ReadsLenientFormsOfValidInput) {
    JSON object = JSON::parse(encodeManifest(full()));
    // Null counts as absent for an optional field; in a required one it is an error, as the "null
    // required" case below shows. The unknown key set next has to be ignored.
    object["lastOpened"] = nullptr;
    object["color"] = "red";
    // Written to the text as 4.0, a floating-point number. It is accepted for an integer field
    // because its value is whole, whereas 4.5 is refused below.
    object["cpuCount"] = 4.0;
    const Machine m = decodeManifest(object.dump());
    EXPECT_FALSE(m.lastOpened);
    EXPECT_EQ(m.cpuCount, 4);
    // Escaped slashes and any JSON white space.
    const std::string escaped = "{\n\t" + object.dump().substr(1);
    std::string withSlashes;
    // JSON allows a slash to be written as \/ inside a string, and slashes occur nowhere else in
    // the text, so replacing each one keeps the document valid.
    for (char c : escaped) withSlashes += c == '/' ? std::string("\\/") : std::string(1, c);
    EXPECT_EQ(decodeManifest(withSlashes).installerPath, "/isos/win.iso");
    // A point in time: 1 January 2026 00:00:00 UTC.
    EXPECT_DOUBLE_EQ(Date{788918400}.sinceUnixEpoch(), 1767225600.0);
}

TEST(ManifestCodec, RefusesEachKindOfBadInputWithItsOwnError) {
    using Kind = DecodingError::Kind;
    const JSON valid = JSON::parse(encodeManifest(full()));
    struct Case {
        const char* label;
        std::function<void(JSON&)> change;
        Kind kind;
    };
    // The kinds separate near neighbours. A number of the right sort with an unusable value is
    // outOfRange, such as 4.5 or 9223372036854775808, one more than INT64_MAX, while text in place
    // of a number is wrongType. Names of systems and networks are matched with their case, so
    // "Windows" is an unknownValue.
    const std::vector<Case> cases = {
        {"array", [](JSON& j) { j = JSON::array(); }, Kind::notObject},
        {"missing notes", [](JSON& j) { j.erase("notes"); }, Kind::missingKey},
        {"missing networkSocket", [](JSON& j) { j.erase("networkSocket"); }, Kind::missingKey},
        {"null required", [](JSON& j) { j["name"] = nullptr; }, Kind::wrongType},
        {"capital Windows", [](JSON& j) { j["os"] = "Windows"; }, Kind::unknownValue},
        {"unknown network", [](JSON& j) { j["network"] = "bridged"; }, Kind::unknownValue},
        {"string count", [](JSON& j) { j["cpuCount"] = "4"; }, Kind::wrongType},
        {"fraction", [](JSON& j) { j["memoryGiB"] = 4.5; }, Kind::outOfRange},
        {"too large", [](JSON& j) { j["diskGiB"] = 9223372036854775808ULL; }, Kind::outOfRange},
        {"huge float", [](JSON& j) { j["diskGiB"] = 1e300; }, Kind::outOfRange},
        {"bool installed", [](JSON& j) { j["installed"] = 1; }, Kind::wrongType},
        {"bad uuid", [](JSON& j) { j["id"] = "E621E1F8-C36C-41A3-9B2A-6B1C9F3A8A5"; }, Kind::invalidUUID},
        {"date as text", [](JSON& j) { j["createdAt"] = "2026-01-01"; }, Kind::wrongType},
        {"forwards object", [](JSON& j) { j["forwards"] = JSON::object(); }, Kind::wrongType},
        {"forward without id", [](JSON& j) { j["forwards"][0].erase("id"); }, Kind::missingKey},
        {"usb without name", [](JSON& j) { j["usbDevices"][1].erase("name"); }, Kind::missingKey},
        {"usb entry number", [](JSON& j) { j["usbDevices"][0] = 5; }, Kind::wrongType},
        {"optional wrong type", [](JSON& j) { j["installerPath"] = 3; }, Kind::wrongType},
    };
    for (const auto& c : cases) {
        // A fresh copy for each case, so that a manifest carries one defect and the kind reported
        // can have no other cause.
        JSON changed = valid;
        c.change(changed);
        EXPECT_EQ(decodingFailure(changed), c.kind) << c.label;
    }
    try {
        // Cut-off text needs a test of its own, because the cases above edit parsed JSON and
        // dump() writes that out well formed.
        decodeManifest("{\"name\": ");
        FAIL();
    } catch (const DecodingError& error) {
        EXPECT_EQ(error.kind(), Kind::notJSON);
    }
}

TEST(ManifestCodec, LargestSignedIntegersSurvive) {
    auto m = full();
    // INT64_MAX has no exact double: it would round up to 9223372036854775808. The round trip
    // therefore holds only if integers are never passed through floating point.
    m.diskGiB = INT64_MAX;
    m.usbDevices[0].vendorID = INT64_MIN;
    EXPECT_EQ(decodeManifest(encodeManifest(m)), m);
}

// Random corruption of a valid manifest: the decoder either reads it or raises
// a decoding error, and never crashes or raises anything else.
TEST(ManifestCodec, SurvivesRandomCorruption) {
    const std::string valid = encodeManifest(full());
    // The seed is fixed and the numbers are reduced with % instead of a library distribution,
    // whose results may differ between implementations, so a failing round can be repeated.
    std::mt19937 random(20261215);
    // Mostly characters with a meaning in JSON, which reach deeper into the parser than arbitrary
    // bytes would. The last two break UTF-8 in most places: 0xff never occurs in it, and 0x80 only
    // continues a character.
    const std::string alphabet = "{}[]\",:0123456789.eE+-truefalsnul \\/\n\xff\x80";
    for (int round = 0; round < 20000; ++round) {
        std::string text = valid;
        const int edits = 1 + static_cast<int>(random() % 8);
        // Erasing can use up the text, and the check for emptiness keeps the remainder by size()
        // below from dividing by zero.
        for (int e = 0; e < edits && !text.empty(); ++e) {
            const std::size_t at = random() % text.size();
            switch (random() % 3) {
                case 0:
                    text[at] = alphabet[random() % alphabet.size()];
                    break;
                case 1:
                    // Takes out 1 to 16 bytes. Since at is below size(), erase does not throw, and
                    // it stops at the end of the text.
                    text.erase(at, 1 + random() % 16);
                    break;
                default:
                    text.insert(at, 1, alphabet[random() % alphabet.size()]);
                    break;
            }
        }
        try {
            decodeManifest(text);
        } catch (const DecodingError&) {
        }
    }
    // Depth is the point here: a decoder that recursed once per bracket could run out of stack.
    // The brackets are never closed, so a DecodingError is the right outcome.
    std::string deep(100000, '[');
    EXPECT_THROW(decodeManifest(deep), DecodingError);
}

TEST(SnapshotRecord, CompactRoundTripAndRequiredKeys) {
    const auto record = MachineSnapshot::make(UUID::random(), "Before update");
    const std::string text = encodeSnapshotRecord(record);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_EQ(decodeSnapshotRecord(text), record);
    // Each key is removed from a fresh parse of the same text, so every one of the four is shown
    // to be required on its own.
    for (const char* key : {"id", "machineID", "name", "createdAt"}) {
        JSON object = JSON::parse(text);
        object.erase(key);
        EXPECT_THROW(decodeSnapshotRecord(object.dump()), DecodingError) << key;
    }
}
