/*
 * Builds the list of key combinations once, on first use, and hands out a reference to it that
 * stays valid while the program runs. Modifiers come first in each entry.
 */
#include "ui/console/send_keys.h"

namespace kestrel::ui {

namespace {

constexpr KeyStroke control{0xffe3, 0x1d}, alt{0xffe9, 0x38}, deleteKey{0xffff, 0xd3}, backspace{0xff08, 0x0e},
    printScreen{0xff61, 0x54};

// F1 to F10 lie together on a PC keyboard; F11 and F12 came later.
KeyStroke functionKey(int number) {
    // F1 to F10 give 0x3b to 0x44, while F11 and F12 give 0x57 and 0x58.
    const auto qnum = static_cast<std::uint16_t>(number <= 10 ? 0x3a + number : 0x57 + number - 11);
    return {0xffbe + static_cast<std::uint32_t>(number) - 1, qnum};
}

std::vector<SendKeyEntry> entries() {
    std::vector<SendKeyEntry> list{
        {QStringLiteral("Ctrl+Alt+Del"), {control, alt, deleteKey}},
        {QStringLiteral("Ctrl+Alt+Backspace"), {control, alt, backspace}},
    };
    for (int number = 1; number <= 12; ++number)
        list.push_back({QStringLiteral("Ctrl+Alt+F%1").arg(number), {control, alt, functionKey(number)}});
    list.push_back({QStringLiteral("Print Screen"), {printScreen}});
    return list;
}

}  // namespace

const std::vector<SendKeyEntry>& sendKeyEntries() {
    static const std::vector<SendKeyEntry> list = entries();
    return list;
}

}  // namespace kestrel::ui
