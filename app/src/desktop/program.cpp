#include "desktop/program.h"

#include "desktop/search_window.h"
#include "desktop/tray_menu.h"
#include "indexing/index_start.h"
#include "state/shared.h"
#include "state/status.h"

namespace nalvo {

bool background_flag(const std::vector<std::string>& args) {
    for (const auto& a : args)
        if (a == "--background") return true;
    return false;
}

void on_second_instance(const AppHandle& app, const std::vector<std::string>&, const std::string&) {
    show_search_window(app);
}

void on_run_event(const AppHandle&, RunEvent& event) {
    if (event.kind == RunEvent::Kind::exit_requested && !event.code) event.refuse();
}

VoidResult setup_app(const AppHandle& app, const Hotkey& hotkey, bool background,
                     const StartUpdateThread& start_update_thread) {
    // The menu and the icon: the menu's check mark is the autostart entry as
    // it is now; from here on every status publication sets the status line.
    TrayIconConfig tray = tray_icon_config(app);
    *app.shared().status_item.lock() = MenuItemHandle{"status"};
    if (auto built = app.shell().build_tray(std::move(tray)); !built) return built;

    // The desktop may ask the user to confirm the key: start goes on meanwhile.
    app.shell().register_hotkey(hotkey, [app](VoidResult registered) {
        if (registered) return;
        const std::string problem = hotkey_problem_text(registered.error().text);
        publish_status(app, [&](Status& s) { s.hotkey_problem = problem; });
    });
    start_indexing(app);
    if (!background) show_search_window(app);
    return start_update_thread(app);
}

}  // namespace nalvo
