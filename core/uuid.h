#pragma once
// A 128-bit identity, written as its canonical 36-character text in uppercase.
#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrel {

class UUID {
public:
    UUID() = default;      // the nil UUID
    static UUID random();  // version 4
    // Either case is accepted; anything but 8-4-4-4-12 hex digits gives nothing.
    static std::optional<UUID> parse(std::string_view text);

    std::string text() const;  // uppercase canonical form
    const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }

    auto operator<=>(const UUID&) const = default;

private:
    std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace kestrel
