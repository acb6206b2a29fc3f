#pragma once
// What the guest is told about a key. QEMU's extended key events carry the
// key's position on a PC keyboard (its "qnum": the set 1 scan code, with 0x80
// added for the E0-prefixed keys) beside the symbol, so the guest types what
// its own layout says whatever the host's layout is. The host names the
// position by its X11 key code (the Linux evdev code plus 8) on X11 and
// Wayland alike.
#include <QString>
#include <cstdint>

namespace kestrel::ui::ConsoleKeyMap {

// The qnum of the key at that X11 key code; 0 when the key has none.
std::uint16_t qnum(std::uint32_t x11KeyCode);

// The X11 keysym for a Qt key and the text it produced, for platforms that
// do not report one of their own; 0 when there is none.
std::uint32_t keysym(int qtKey, const QString& text);

}  // namespace kestrel::ui::ConsoleKeyMap
