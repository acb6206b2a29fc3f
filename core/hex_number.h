#pragma once
// Hexadecimal digits as a number: USB vendor and product ids, sysfs values,
// the bytes of a UUID.
#include <cstdint>
#include <optional>
#include <string_view>

namespace kestrel {

// One to maxDigits hex digits (either case) and nothing else; otherwise
// nothing. maxDigits is at most 15, so that the value always fits.
std::optional<std::int64_t> parseHex(std::string_view text, std::size_t maxDigits);

}  // namespace kestrel
