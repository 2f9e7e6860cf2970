// The tray icon as the program describes it: the entries of its menu, the
// events of the icon and what the icon shows and whom it tells. No GUI
// dependency: the desktop handlers build these values, the GUI tray icon
// (platform/gui/tray_icon.h) shows them.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace nalvo {

// One entry of the tray menu, top to bottom.
struct MenuEntry {
    enum class Kind { item, check, separator };
    Kind kind = Kind::item;
    std::string id;  // empty for a separator
    std::string text;
    bool enabled = true;
    bool checked = false;  // check items only
};

// One event of the tray icon: a click or double click with its button and
// whether the button went down or up, or the mouse entering, moving over or
// leaving the icon (button and state then mean nothing).
struct TrayIconEvent {
    enum class Kind { click, double_click, enter, move, leave };
    enum class Button { left, right, middle };
    enum class State { down, up };
    Kind kind = Kind::click;
    Button button = Button::left;
    State state = State::up;
};

// What the tray icon shows and whom it tells. The handlers run on the main thread.
struct TrayIconConfig {
    std::string id;
    std::string tooltip;
    std::vector<MenuEntry> menu;
    std::function<void(const TrayIconEvent&)> on_icon_event;
    std::function<void(const std::string& item_id)> on_menu_event;
};

}  // namespace nalvo
