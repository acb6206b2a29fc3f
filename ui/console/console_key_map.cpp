#include "ui/console/console_key_map.h"

#include <QList>
#include <array>
#include <utility>

namespace kestrel::ui::ConsoleKeyMap {

namespace {

// X11 key codes are the kernel's evdev codes moved up by 8.
constexpr std::uint32_t x11Offset = 8;

// evdev codes 1 (Escape) to 83 (keypad period) are the PC keyboard's own set 1
// scan codes; the keys below are the rest, by evdev code.
constexpr std::uint32_t lastPlainCode = 83;
constexpr std::array<std::pair<std::uint16_t, std::uint16_t>, 55> otherKeys{{
    {85, 0x76},   // Zenkaku/Hankaku
    {86, 0x56},   // the key left of Z on ISO keyboards
    {87, 0x57},   // F11
    {88, 0x58},   // F12
    {89, 0x73},   // Ro
    {90, 0x78},   // Katakana
    {91, 0x77},   // Hiragana
    {92, 0x79},   // Henkan
    {93, 0x70},   // Katakana/Hiragana
    {94, 0x7b},   // Muhenkan
    {95, 0x5c},   // keypad Japanese comma
    {96, 0x9c},   // keypad Enter
    {97, 0x9d},   // right Ctrl
    {98, 0xb5},   // keypad /
    {99, 0x54},   // SysRq / Print Screen
    {100, 0xb8},  // right Alt (AltGr)
    {102, 0xc7},  // Home
    {103, 0xc8},  // Up
    {104, 0xc9},  // Page Up
    {105, 0xcb},  // Left
    {106, 0xcd},  // Right
    {107, 0xcf},  // End
    {108, 0xd0},  // Down
    {109, 0xd1},  // Page Down
    {110, 0xd2},  // Insert
    {111, 0xd3},  // Delete
    {113, 0xa0},  // Mute
    {114, 0xae},  // Volume Down
    {115, 0xb0},  // Volume Up
    {116, 0xde},  // Power
    {117, 0x59},  // keypad =
    {119, 0xc6},  // Pause
    {121, 0x7e},  // keypad comma
    {122, 0xf2},  // Hangul
    {123, 0xf1},  // Hanja
    {124, 0x7d},  // Yen
    {125, 0xdb},  // left Super
    {126, 0xdc},  // right Super
    {127, 0xdd},  // Menu
    {128, 0xe8},  // Stop
    {140, 0xa1},  // Calculator
    {142, 0xdf},  // Sleep
    {143, 0xe3},  // Wake
    {155, 0xec},  // Mail
    {156, 0xe6},  // Bookmarks
    {157, 0xeb},  // Computer
    {158, 0xea},  // Back
    {159, 0xe9},  // Forward
    {163, 0x99},  // Next track
    {164, 0xa2},  // Play/Pause
    {165, 0x90},  // Previous track
    {166, 0xa4},  // Stop media
    {172, 0xb2},  // Home page
    {173, 0xe7},  // Refresh
    {217, 0xe5},  // Search
}};

constexpr std::array<std::uint16_t, 256> byEvdevCode = [] {
    std::array<std::uint16_t, 256> table{};
    for (std::uint32_t code = 1; code <= lastPlainCode; ++code) table[code] = static_cast<std::uint16_t>(code);
    for (const auto& [code, qnum] : otherKeys) table[code] = qnum;
    return table;
}();

// Keys whose symbol is not their text.
constexpr std::array<std::pair<int, std::uint32_t>, 28> namedKeys{{
    {0x01000000, 0xff1b},  // Escape
    {0x01000001, 0xff09},  // Tab
    {0x01000002, 0xfe20},  // Backtab: ISO_Left_Tab
    {0x01000003, 0xff08},  // Backspace
    {0x01000004, 0xff0d},  // Return
    {0x01000005, 0xff8d},  // Enter: KP_Enter
    {0x01000006, 0xff63},  // Insert
    {0x01000007, 0xffff},  // Delete
    {0x01000008, 0xff13},  // Pause
    {0x01000009, 0xff61},  // Print
    {0x0100000a, 0xff15},  // SysReq
    {0x01000010, 0xff50},  // Home
    {0x01000011, 0xff57},  // End
    {0x01000012, 0xff51},  // Left
    {0x01000013, 0xff52},  // Up
    {0x01000014, 0xff53},  // Right
    {0x01000015, 0xff54},  // Down
    {0x01000016, 0xff55},  // Page Up
    {0x01000017, 0xff56},  // Page Down
    {0x01000020, 0xffe1},  // Shift_L
    {0x01000021, 0xffe3},  // Control_L
    {0x01000022, 0xffeb},  // Meta: Super_L
    {0x01000023, 0xffe9},  // Alt_L
    {0x01000024, 0xffe5},  // Caps_Lock
    {0x01000025, 0xff7f},  // Num_Lock
    {0x01000026, 0xff14},  // Scroll_Lock
    {0x01001103, 0xfe03},  // AltGr: ISO_Level3_Shift
    {0x01000055, 0xff67},  // Menu
}};

constexpr int firstFunctionKey = 0x01000030;  // Qt::Key_F1
constexpr int lastFunctionKey = 0x01000052;   // Qt::Key_F35
constexpr std::uint32_t f1Symbol = 0xffbe;

}  // namespace

std::uint16_t qnum(std::uint32_t x11KeyCode) {
    if (x11KeyCode < x11Offset || x11KeyCode - x11Offset >= byEvdevCode.size()) return 0;
    return byEvdevCode[x11KeyCode - x11Offset];
}

std::uint32_t keysym(int qtKey, const QString& text) {
    for (const auto& [key, symbol] : namedKeys)
        if (key == qtKey) return symbol;
    if (qtKey >= firstFunctionKey && qtKey <= lastFunctionKey)
        return f1Symbol + static_cast<std::uint32_t>(qtKey - firstFunctionKey);
    const char32_t character = text.isEmpty() ? 0 : text.toUcs4().value(0);
    // Latin-1 symbols are their code; the rest are Unicode symbols.
    if (character >= 0x20 && character != 0x7f) return character < 0x100 ? character : 0x01000000u | character;
    // With Control held the text is a control character: the key itself
    // names the symbol (a letter in lower case, as it is unshifted).
    if (qtKey >= 'A' && qtKey <= 'Z') return static_cast<std::uint32_t>(qtKey - 'A' + 'a');
    if (qtKey >= 0x20 && qtKey < 0x100) return static_cast<std::uint32_t>(qtKey);
    return 0;
}

}  // namespace kestrel::ui::ConsoleKeyMap
