#include "desktop/program.h"

#include "desktop/search_window.h"
#include "indexing/index_start.h"

namespace nalvo {

bool background_flag(const std::vector<std::string>& args) {
    for (const auto& a : args)
        if (a == "--background") return true;
    return false;
}

void on_second_instance(const AppHandle& app, const std::vector<std::string>&, const std::string&) {
    show_search_window(app);
}

void on_run_event(const AppHandle&, shell::RunEvent& event) {
    if (event.kind == shell::RunEvent::Kind::exit_requested && !event.code) event.refuse();
}

VoidResult setup_app(const AppHandle& app, const Hotkey&, bool background) {
    start_indexing(app);
    if (!background) show_search_window(app);
    return ok_result();
}

}  // namespace nalvo
