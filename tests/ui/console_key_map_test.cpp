// The console's key map against the PC keyboard's scan codes and the X11
// keysyms, key by key.
#include "ui/console/console_key_map.h"

#include <gtest/gtest.h>

#include <QString>

namespace kestrel::ui {
namespace {

// Holds the two translations a key press needs against tables of known answers: a key code to the
// scan code of its position, and a Qt key with its text to the symbol it stands for. Each test
// loops over its own table with expectations, so one wrong key is reported by name and the rest
// are still checked.
TEST(ConsoleKeyMap, X11KeyCodesGiveThePCKeyboardsScanCodes) {
    struct Case {
        const char* key;
        std::uint32_t x11;
        // For example, the main Return key is 0x1c and the keypad's Enter is E0 1C, which gives
        // 0x1c + 0x80 = 0x9c.
        std::uint16_t qnum;
    };
    // X11 key codes of a standard 105-key keyboard; qnum is the set 1 scan
    // code, E0-prefixed codes with 0x80 added.
    const Case cases[] = {
        {"Escape", 9, 0x01},
        {"1", 10, 0x02},
        {"Backspace", 22, 0x0e},
        {"Tab", 23, 0x0f},
        {"Q", 24, 0x10},
        {"Return", 36, 0x1c},
        {"Control_L", 37, 0x1d},
        {"A", 38, 0x1e},
        {"grave", 49, 0x29},
        {"Shift_L", 50, 0x2a},
        {"backslash", 51, 0x2b},
        {"Z", 52, 0x2c},
        {"Shift_R", 62, 0x36},
        {"Alt_L", 64, 0x38},
        {"space", 65, 0x39},
        {"Caps_Lock", 66, 0x3a},
        {"F1", 67, 0x3b},
        {"F10", 76, 0x44},
        {"Num_Lock", 77, 0x45},
        {"KP_Decimal", 91, 0x53},
        {"less (ISO)", 94, 0x56},
        {"F11", 95, 0x57},
        {"F12", 96, 0x58},
        {"KP_Enter", 104, 0x9c},
        {"Control_R", 105, 0x9d},
        {"KP_Divide", 106, 0xb5},
        {"Print", 107, 0x54},
        {"Alt_R", 108, 0xb8},
        {"Home", 110, 0xc7},
        {"Up", 111, 0xc8},
        {"Prior", 112, 0xc9},
        {"Left", 113, 0xcb},
        {"Right", 114, 0xcd},
        {"End", 115, 0xcf},
        {"Down", 116, 0xd0},
        {"Next", 117, 0xd1},
        {"Insert", 118, 0xd2},
        {"Delete", 119, 0xd3},
        {"Mute", 121, 0xa0},
        {"Pause", 127, 0xc6},
        {"Super_L", 133, 0xdb},
        {"Super_R", 134, 0xdc},
        {"Menu", 135, 0xdd},
        {"none below 8", 0, 0},
        {"evdev 0", 8, 0},
        {"evdev 84", 92, 0},
        {"beyond the table", 600, 0},
    };
    // X11 codes are evdev codes plus 8, so 92 stands for evdev 84. Zero means no scan code, and
    // the last four rows expect it. For code 0 an unsigned subtraction of 8 would wrap to a huge
    // index, so small codes need their own check.
    for (const auto& example : cases) EXPECT_EQ(ConsoleKeyMap::qnum(example.x11), example.qnum) << example.key;
}

TEST(ConsoleKeyMap, QtKeysGiveX11Keysyms) {
    struct Case {
        Qt::Key key;
        // Tells apart what the key alone cannot: Key_A gives 0x61 or 0x41 depending on it. Return
        // and Enter share the text "\r", so there the key has to decide.
        QString text;
        std::uint32_t keysym;
    };
    const Case cases[] = {
        {Qt::Key_Escape, QString(), 0xff1b},
        {Qt::Key_Return, QStringLiteral("\r"), 0xff0d},
        {Qt::Key_Enter, QStringLiteral("\r"), 0xff8d},
        {Qt::Key_Backspace, QStringLiteral("\b"), 0xff08},
        {Qt::Key_Left, QString(), 0xff51},
        {Qt::Key_Shift, QString(), 0xffe1},
        {Qt::Key_Meta, QString(), 0xffeb},
        {Qt::Key_F1, QString(), 0xffbe},
        {Qt::Key_F12, QString(), 0xffc9},
        {Qt::Key_A, QStringLiteral("a"), 0x61},
        {Qt::Key_A, QStringLiteral("A"), 0x41},
        // With Control held the text is a control character.
        {Qt::Key_A, QStringLiteral("\x01"), 0x61},
        {Qt::Key_BracketLeft, QStringLiteral("\x1b"), 0x5b},
        {Qt::Key_Eacute, QStringLiteral("é"), 0xe9},
        {Qt::Key_unknown, QStringLiteral("€"), 0x010020ac},
        {Qt::Key_Space, QStringLiteral(" "), 0x20},
        {Qt::Key_unknown, QString(), 0},
    };
    // Latin-1 characters are their own keysyms, so é is 0xe9; others add 0x01000000 to the code
    // point, so € (U+20AC) becomes 0x010020ac. A control character falls back to the key, in lower
    // case for a letter. With neither a known key nor text the result is 0.
    for (const auto& example : cases)
        EXPECT_EQ(ConsoleKeyMap::keysym(example.key, example.text), example.keysym)
            << example.key << " " << example.text.toStdString();
}

}  // namespace
}  // namespace kestrel::ui
