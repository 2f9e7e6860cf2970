/*
 * Showing the window doubles as the retry of index start: each show calls start_indexing again,
 * and goes no further while the status record is still not started. Toggling decides from the
 * visibility the shell reports, so the code keeps no flag of its own that could drift from the
 * real window.
 */
#include "desktop/search_window.h"

#include "indexing/index_start.h"
#include "state/shared.h"

namespace nalvo {

void show_search_window(const AppHandle& app) {
    start_indexing(app);
    bool started = false;
    {
        // The flag is copied out in a block of its own, so the status lock is released before the
        // shell calls below.
        auto status = app.shared().status.lock();
        started = status->started;
    }
    if (!started) return;  // the status line already tells why
    AppShell& shell = app.shell();
    if (!shell.has_window(kSearchWindowLabel)) return;
    // Each step runs whether or not the one before it worked.
    (void)shell.centre_window(kSearchWindowLabel);
    (void)shell.show_window(kSearchWindowLabel);
    (void)shell.focus_window(kSearchWindowLabel);
    (void)app.emit("shown", "null");
}

void hide_search_window(const AppHandle& app) { app.hide_search_window(); }

void toggle_search_window(const AppHandle& app) {
    AppShell& shell = app.shell();
    if (shell.has_window(kSearchWindowLabel)) {
        auto visible = shell.window_visible(kSearchWindowLabel);
        if (visible && *visible) {
            hide_search_window(app);
            return;
        }
    }
    show_search_window(app);  // hidden, absent or unknown
}

void on_window_event(const AppHandle& app, std::string_view label, WindowEvent& event) {
    switch (event.kind) {
        case WindowEvent::Kind::close_requested:
            // A window that really closed would make has_window false, and every later show would
            // return without doing anything.
            event.refuse();
            app.shell().hide_window(label);
            break;
        case WindowEvent::Kind::focus_lost:
            if (label == kSearchWindowLabel) app.shell().hide_window(label);
            break;
        default:
            break;
    }
}

}  // namespace nalvo
