/*
 * Makes, reads and writes 16-byte identities; parse and text agree on one layout, with hyphens
 * before bytes 4, 6, 8 and 10.
 */
#include "core/uuid.h"

#include <random>

#include "core/hex_number.h"

namespace kestrel {

UUID UUID::random() {
    static thread_local std::random_device device;
    UUID id;
    for (std::size_t i = 0; i < 16; i += 4) {
        const std::uint32_t word = device();
        for (std::size_t j = 0; j < 4; ++j) id.bytes_[i + j] = static_cast<std::uint8_t>(word >> (8 * j));
    }
    // The high nibble of byte 6 becomes 4, the version, so 0xAB turns into 0x4B; the next line
    // sets the top two bits of byte 8 to binary 10, the variant, so 0xFF turns into 0xBF.
    id.bytes_[6] = static_cast<std::uint8_t>((id.bytes_[6] & 0x0F) | 0x40);
    id.bytes_[8] = static_cast<std::uint8_t>((id.bytes_[8] & 0x3F) | 0x80);
    return id;
}

std::optional<UUID> UUID::parse(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    UUID id;
    std::size_t byte = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        // Each group between hyphens has an even number of digits, so a pair never spans a hyphen,
        // and the 32 digits fill exactly 16 bytes.
        const auto value = parseHex(text.substr(i, 2), 2);
        if (!value) return std::nullopt;
        id.bytes_[byte++] = static_cast<std::uint8_t>(*value);
        i += 2;
    }
    return id;
}

std::string UUID::text() const {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(digits[bytes_[i] >> 4]);
        out.push_back(digits[bytes_[i] & 0x0F]);
    }
    return out;
}

}  // namespace kestrel
