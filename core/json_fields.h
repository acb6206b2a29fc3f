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

namespace kestrel::json_fields {

using Json = nlohmann::json;

// Parses bytes that must hold one JSON object.
Json parseObject(std::string_view bytes, std::string_view what);

const Json& require(const Json& object, const char* key);
// A present, non-null member; nullptr when missing or null.
const Json* optional(const Json& object, const char* key);

std::string string(const Json& value, const char* key);
std::int64_t integer(const Json& value, const char* key);
bool boolean(const Json& value, const char* key);
double number(const Json& value, const char* key);
Uuid uuid(const Json& value, const char* key);
Date date(const Json& value, const char* key);
const Json& array(const Json& value, const char* key);

}  // namespace kestrel::json_fields
