#pragma once
// The key combinations a person cannot type into the guest because the host
// keeps them for itself (Ctrl+Alt+Del, the virtual terminals' Ctrl+Alt+Fn),
// as the console's Send key menu offers them. Each key names its X11 keysym
// and its position on a PC keyboard (qnum), as the console sends typed keys.
#include <QString>
#include <cstdint>
#include <vector>

namespace kestrel::ui {

struct KeyStroke {
    std::uint32_t keysym;
    std::uint16_t qnum;

    bool operator==(const KeyStroke&) const = default;
};

struct SendKeyEntry {
    QString title;
    std::vector<KeyStroke> keys;  // pressed in order, released in reverse
};

// In menu order.
const std::vector<SendKeyEntry>& sendKeyEntries();

}  // namespace kestrel::ui
