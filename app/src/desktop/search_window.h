// The search window: the application's one window, labelled "search", created
// hidden when the run loop starts and never closed. It is shown (index start
// first; only while the index is started), hidden and toggled, and the
// window-event handler turns a close request into a hide and hides it when it
// loses the focus.
#pragma once

#include <string_view>

#include "state/app_handle.h"

namespace nalvo {

// Starts indexing when it is not started yet; when the index is started,
// centres, shows and focuses the window and emits "shown". Main thread.
void show_search_window(const AppHandle& app);

// Hides the window. Any thread (carried out on the main thread).
void hide_search_window(const AppHandle& app);

// Hides the window when it is visible, else shows it. Main thread.
void toggle_search_window(const AppHandle& app);

// The window-event handler of every window: a close request is refused and
// hides that window; the window "search" hides when it loses the focus.
// Main thread.
void on_window_event(const AppHandle& app, std::string_view label, WindowEvent& event);

}  // namespace nalvo
