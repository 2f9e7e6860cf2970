/*
 * Builds the readable text of a hot key from its modifier bits and keysym.
 */
#include "platform/hotkey.h"

namespace nalvo::platform {

std::string describe_hotkey(const Hotkey& hotkey) {
    std::string out;
    if (hotkey.modifiers & kHotkeyControl) out += "Ctrl+";
    if (hotkey.modifiers & kHotkeyAlt) out += "Alt+";
    if (hotkey.modifiers & kHotkeyShift) out += "Shift+";
    if (hotkey.modifiers & kHotkeySuper) out += "Super+";
    std::uint32_t key = hotkey.key;
    if (key == kKeySpace) {
        out += "Space";
    } else if (key > 0x20 && key < 0x7f) {
        char c = static_cast<char>(key);
        // Keysyms in this range equal ASCII, so 0x6b, 'k', shows as "K".
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        out += c;
    } else {
        // The keysym in decimal: 0xff1b gives "Key65307".
        out += "Key" + std::to_string(key);
    }
    return out;
}

}  // namespace nalvo::platform
