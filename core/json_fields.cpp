/*
 * Turns JSON into typed values and reports a mismatch as a DecodingError that names the key or
 * record at fault. A caller gets an object from parseObject, takes members with require or
 * optional, and hands each to a typed reader together with its key, which serves only the message.
 * What require, optional and array return points into the caller's JSON, so that JSON must outlive
 * it.
 */
#include "core/json_fields.h"

#include <cmath>

namespace kestrel::JSONFields {

namespace {
[[noreturn]] void wrongType(const char* key, const char* expected) {
    throw DecodingError(DecodingError::Kind::wrongType,
                        std::string("The value of \"") + key + "\" is not " + expected + ".");
}
}  // namespace

JSON parseObject(std::string_view bytes, std::string_view what) {
    JSON parsed = JSON::parse(bytes.begin(), bytes.end(), nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded())
        throw DecodingError(DecodingError::Kind::notJSON, "The " + std::string(what) + " is not valid JSON.");
    if (!parsed.is_object())
        throw DecodingError(DecodingError::Kind::notObject, "The " + std::string(what) + " is not a JSON object.");
    return parsed;
}

// A member that is present but null passes here; the typed readers then refuse it as the wrong
// type.
const JSON& require(const JSON& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end())
        throw DecodingError(DecodingError::Kind::missingKey, std::string("The key \"") + key + "\" is missing.");
    return *found;
}

const JSON* optional(const JSON& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) return nullptr;
    return &*found;
}

std::string string(const JSON& value, const char* key) {
    if (!value.is_string()) wrongType(key, "a string");
    return value.get<std::string>();
}

std::int64_t integer(const JSON& value, const char* key) {
    // The library counts unsigned numbers as integers too, and its parser stores non-negative ones
    // as unsigned. So -5 is read here, while 5 takes the next branch, where values above INT64_MAX
    // drop to the final throw.
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
    if (value.is_number_unsigned()) {
        const auto unsignedValue = value.get<std::uint64_t>();
        if (unsignedValue <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(unsignedValue);
    } else if (value.is_number_float()) {
        // An integral number written with a fraction or exponent (5.0, 1e3) is
        // still an integer; anything outside the signed 64-bit range is not.
        const double real = value.get<double>();
        if (std::trunc(real) != real)
            throw DecodingError(DecodingError::Kind::outOfRange,
                                std::string("The value of \"") + key + "\" is not a whole number.");
        // The upper bound is exclusive: 2^63 is exact as a double but one more than INT64_MAX, and
        // casting it would be undefined. The lower bound, -2^63, does fit.
        if (real >= -9223372036854775808.0 && real < 9223372036854775808.0) return static_cast<std::int64_t>(real);
    } else {
        wrongType(key, "a number");
    }
    throw DecodingError(DecodingError::Kind::outOfRange,
                        std::string("The value of \"") + key + "\" does not fit a signed 64-bit integer.");
}

bool boolean(const JSON& value, const char* key) {
    if (!value.is_boolean()) wrongType(key, "true or false");
    return value.get<bool>();
}

double number(const JSON& value, const char* key) {
    if (!value.is_number()) wrongType(key, "a number");
    return value.get<double>();
}

UUID uuid(const JSON& value, const char* key) {
    const auto parsed = UUID::parse(string(value, key));
    if (!parsed)
        throw DecodingError(DecodingError::Kind::invalidUUID,
                            std::string("The value of \"") + key + "\" is not a valid UUID.");
    return *parsed;
}

Date date(const JSON& value, const char* key) { return Date{number(value, key)}; }

const JSON& array(const JSON& value, const char* key) {
    if (!value.is_array()) wrongType(key, "a list");
    return value;
}

}  // namespace kestrel::JSONFields
