/*
 * Builds the 20-byte SetPixelFormat message by appending its fields in wire order.
 */
#include "ui/console/vnc_messages.h"

#include <QSysInfo>

namespace kestrel::ui::VNCMessages {

QByteArray nativePixelFormat() {
    QByteArray message;
    put8(message, setPixelFormat);
    message.append(3, '\0');
    put8(message, 32);  // bits per pixel
    put8(message, 24);  // depth
    put8(message, QSysInfo::ByteOrder == QSysInfo::BigEndian ? 1 : 0);
    put8(message, 1);  // true colour
    put16(message, 255);
    put16(message, 255);
    put16(message, 255);
    // Shifts of red, green and blue: red 0x12 lands at 0x00120000, blue 0x12 at 0x00000012.
    put8(message, 16);
    put8(message, 8);
    put8(message, 0);
    message.append(3, '\0');
    return message;
}

}  // namespace kestrel::ui::VNCMessages
