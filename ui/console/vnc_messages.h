#pragma once
// What the console and the screen miniatures write to QEMU's VNC server:
// big-endian fields, the protocol's message and encoding numbers, and the
// pixel format both ask for.
#include <QByteArray>
#include <cstdint>

namespace kestrel::ui::VNCMessages {

// Client messages and encodings of the protocol, and QEMU's extensions.
constexpr std::uint8_t setPixelFormat = 0, setEncodings = 2, framebufferUpdateRequest = 3, keyEvent = 4,
                       pointerEvent = 5, clientCutText = 6, setDesktopSize = 251, qemuMessage = 255,
                       qemuExtendedKey = 0;
constexpr std::int32_t rawEncoding = 0, desktopSizeEncoding = -223, richCursorEncoding = -239,
                       qemuExtendedKeyEncoding = -258;

inline void put8(QByteArray& out, std::uint8_t value) { out.append(static_cast<char>(value)); }
inline void put16(QByteArray& out, std::uint16_t value) {
    put8(out, value >> 8);
    put8(out, value & 0xff);
}
inline void put32(QByteArray& out, std::uint32_t value) {
    put16(out, value >> 16);
    put16(out, value & 0xffff);
}

// SetPixelFormat for 32 bits, 0x00RRGGBB in host byte order: the layout of
// QImage::Format_RGB32, so frames need no conversion.
QByteArray nativePixelFormat();

}  // namespace kestrel::ui::VNCMessages
