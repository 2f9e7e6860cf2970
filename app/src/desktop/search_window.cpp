// Stand-in until the search window's own implementation lands: show, hide and
// toggle the "search" window through the shell, nothing more.
#include "desktop/search_window.h"

namespace nalvo {

void show_search_window(const AppHandle& app) { (void)app.shell().show_window(kSearchWindowLabel); }

void hide_search_window(const AppHandle& app) { app.hide_search_window(); }

void toggle_search_window(const AppHandle& app) {
    auto visible = app.shell().window_visible(kSearchWindowLabel);
    if (visible.ok() && *visible)
        hide_search_window(app);
    else
        show_search_window(app);
}

}  // namespace nalvo
