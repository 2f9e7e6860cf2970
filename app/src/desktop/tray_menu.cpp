/*
 * Describes the tray icon and its menu as plain data, and turns the shell's icon, menu and hot-key
 * callbacks into calls on the search window, the index and the autostart entry. The ids given to
 * the menu entries are the same strings that on_tray_menu_event compares, so the two must change
 * together.
 */
#include "desktop/tray_menu.h"

#include <cstdlib>

#include "desktop/autostart.h"
#include "desktop/search_window.h"
#include "indexing/index_channel.h"
#include "platform/hotkey.h"
#include "platform/texts.h"
#include "state/version.h"

namespace nalvo {

std::string tray_tooltip() { return std::string(kProductName) + " \u2014 Alt+Space"; }

std::vector<MenuEntry> tray_menu_entries(bool autostart_checked) {
    using K = MenuEntry::Kind;
    // Its empty id matches no branch of on_tray_menu_event.
    const MenuEntry separator{K::separator, "", "", true, false};
    return {
        {K::item, "search", "Search\u2026  (Alt+Space)", true, false},
        separator,
        {K::item, "status", kStartingText, false, false},
        {K::item, "rebuild", "Rebuild Index", true, false},
        separator,
        {K::check, "autostart", "Start with Windows", true, autostart_checked},
        separator,
        {K::item, "version", std::string(kProductName) + " " + app_version(), false, false},
        {K::item, "quit", std::string("Quit ") + kProductName, true, false},
    };
}

TrayIconConfig tray_icon_config(const AppHandle& app) {
    TrayIconConfig config;
    config.id = kTrayId;
    config.tooltip = tray_tooltip();
    config.menu = tray_menu_entries(autostart_enabled());
    // Both callbacks run after this function has returned, so they hold app by value; capturing
    // the reference could leave them with a dangling one.
    config.on_icon_event = [app](const TrayIconEvent& event) { on_tray_icon_event(app, event); };
    // The handle must carry the id of the check entry in tray_menu_entries, as it is how the mark
    // is updated later.
    config.on_menu_event = [app, autostart = MenuItemHandle{"autostart"}](const std::string& id) {
        on_tray_menu_event(autostart, app, id);
    };
    return config;
}

Hotkey alt_space_hotkey() { return platform::make_hotkey(platform::kHotkeyAlt, platform::kKeySpace); }

std::string hotkey_problem_text(const std::string& service_error) {
    return "Alt+Space is taken by another program (" + service_error + "). Click the tray icon to search.";
}

void on_tray_icon_event(const AppHandle& app, const TrayIconEvent& event) {
    // Acting on the press as well would toggle twice in one click, and the window would appear and
    // vanish again.
    if (event.kind == TrayIconEvent::Kind::click && event.button == TrayIconEvent::Button::left &&
        event.state == TrayIconEvent::State::up)
        toggle_search_window(app);
}

void on_tray_menu_event(const MenuItemHandle& autostart_item, const AppHandle& app, const std::string& id) {
    if (id == "quit") {
        // An exit that cannot be asked of the run loop still ends the program
        // the way the user asked: clean-up of the process, exit code 0.
        if (!app.shell().request_exit(0)) std::exit(0);
    } else if (id == "search") {
        show_search_window(app);
    } else if (id == "rebuild") {
        request_rebuild(app);
    } else if (id == "autostart") {
        // The mark comes from a second read rather than from the negated value. If the entry is
        // off and switching it on fails, the second read still gives false and the item stays
        // unchecked.
        set_autostart(!autostart_enabled());
        (void)app.shell().set_menu_item_checked(autostart_item, autostart_enabled());
    }
}

void on_hotkey_event(const Hotkey& held, const AppHandle& app, const Hotkey& hotkey, HotkeyState state) {
    if (hotkey == held && state == HotkeyState::pressed) toggle_search_window(app);
}

}  // namespace nalvo
