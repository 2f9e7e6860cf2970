// How this program's hot-key service describes a hot key: modifier flags and a
// key code, the X keysym of the key (for Space, 0x20), from which the service
// derives the identifier. No GUI dependency: the desktop handlers build and
// compare these values, the GUI service turns them into grabs.
#pragma once

#include <cstdint>
#include <string>

namespace nalvo {

// A global hot key as the hot-key service describes it: modifier flags, the
// physical key code and an identifier that the service derives from the two.
struct Hotkey {
    std::uint32_t modifiers = 0;
    std::uint32_t key = 0;
    std::uint32_t id = 0;
    bool operator==(const Hotkey&) const = default;
};

enum class HotkeyState { pressed, released };

}  // namespace nalvo

namespace nalvo::platform {

enum HotkeyModifier : std::uint32_t {
    kHotkeyShift = 1u << 0,
    kHotkeyControl = 1u << 1,
    kHotkeyAlt = 1u << 2,
    kHotkeySuper = 1u << 3,
};

inline constexpr std::uint32_t kKeySpace = 0x20;  // XK_space

// The hot key with its identifier: the modifiers in the high 16 bits, the key
// code in the low 16 (keysyms of the keys a hot key uses fit in them).
inline Hotkey make_hotkey(std::uint32_t modifiers, std::uint32_t key) {
    return Hotkey{modifiers, key, (modifiers << 16) ^ key};
}

// "Alt+Space", "Ctrl+Shift+K": the modifiers in the order Ctrl, Alt, Shift,
// Super, then the key's name.
std::string describe_hotkey(const Hotkey& hotkey);

}  // namespace nalvo::platform
