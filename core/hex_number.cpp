/*
 * Builds a number from hex text digit by digit and gives up at the first foreign character.
 */
#include "core/hex_number.h"

namespace kestrel {

std::optional<std::int64_t> parseHex(std::string_view text, std::size_t maxDigits) {
    if (text.empty() || text.size() > maxDigits || maxDigits > 15) return std::nullopt;
    std::int64_t value = 0;
    for (const char c : text) {
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return std::nullopt;
        // For "1f" the value goes from 0 to 1, then to 1 * 16 + 15 = 31.
        value = value * 16 + digit;
    }
    return value;
}

}  // namespace kestrel
