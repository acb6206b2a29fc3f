#pragma once
// Strict readers and writers for the value types of stored JSON records.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/date.h"
#include "core/decoding_error.h"
#include "core/uuid.h"

namespace kestrel::JSONFields {

using JSON = nlohmann::json;

// Parses bytes that must hold one JSON object.
JSON parseObject(std::string_view bytes, std::string_view what);

const JSON& require(const JSON& object, const char* key);
// A present, non-null member; nullptr when missing or null.
const JSON* optional(const JSON& object, const char* key);

std::string string(const JSON& value, const char* key);
std::int64_t integer(const JSON& value, const char* key);
bool boolean(const JSON& value, const char* key);
double number(const JSON& value, const char* key);
UUID uuid(const JSON& value, const char* key);
Date date(const JSON& value, const char* key);
const JSON& array(const JSON& value, const char* key);

}  // namespace kestrel::JSONFields
