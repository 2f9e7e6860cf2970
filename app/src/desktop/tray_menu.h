// The tray menu, the tray icon's properties, the Alt+Space hot key and the
// three handlers the window shell calls for them: a left click on the icon and
// Alt+Space toggle the search window, the menu's items search, rebuild the
// index, switch the autostart entry and quit. No GUI dependency: the handlers
// reach the desktop only through the application handle.
// Every function here runs on the main thread (setup and the shell's handlers).
#pragma once

#include <string>
#include <vector>

#include "state/app_handle.h"

namespace nalvo {

inline constexpr const char* kTrayId = "tray";
// The tray icon's tooltip: the product's name and the hot key.
std::string tray_tooltip();

// The menu, top to bottom: search, separator, status ("Starting…", disabled),
// rebuild, separator, autostart (a check item, checked as given), separator,
// version (disabled), quit.
std::vector<MenuEntry> tray_menu_entries(bool autostart_checked);

// The tray icon's properties with the menu above (its check mark from
// autostart_enabled() now) and the two handlers bound to app.
TrayIconConfig tray_icon_config(const AppHandle& app);

// Alt+Space as the hot-key service describes it.
Hotkey alt_space_hotkey();

// The status record's hotkey_problem for the service's error text.
std::string hotkey_problem_text(const std::string& service_error);

// Only the left button going up over the icon toggles the search window.
void on_tray_icon_event(const AppHandle& app, const TrayIconEvent& event);

// Dispatches on the item id: "quit" exits with code 0, "search" shows the
// window, "rebuild" asks for a full scan, "autostart" flips the autostart
// entry and sets autostart_item's mark from the entry read back; any other id
// does nothing.
void on_tray_menu_event(const MenuItemHandle& autostart_item, const AppHandle& app, const std::string& id);

// A press of exactly the held hot key toggles the search window; releases and
// other keys do nothing.
void on_hotkey_event(const Hotkey& held, const AppHandle& app, const Hotkey& hotkey, HotkeyState state);

}  // namespace nalvo
