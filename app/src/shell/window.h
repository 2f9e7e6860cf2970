// One window of the shell: a GTK window holding a web view of the page, made
// from its WindowConfig. The view stays on the shell's own scheme, the page's
// drag region moves the frameless window, and a page whose process ended is
// loaded again. The window tells its owner of its events and of its end.
//
// Main thread only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string_view>

#include "shell/app_config.h"
#include "shell/focus_tracking.h"
#include "state/app_handle.h"

namespace nalvo::shell {

struct Window;

// What a window tells the application that made it; on the main thread.
class WindowOwner {
public:
    virtual void window_event_of(Window* w, WindowEvent& event) = 0;
    // An invoke of w's page; false when no handler takes the name.
    virtual bool run_command(std::string_view name, std::string_view args_json, Responder responder) = 0;
    // w's GTK window is destroyed; the owner lets go of w.
    virtual void window_destroyed(Window* w) = 0;

protected:
    ~WindowOwner() = default;
};

struct Window {
    WindowConfig config;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;
    FocusState focus;
    WindowOwner* owner = nullptr;
};

// Makes the window of wc in the web context (loading its page, shown when wc
// says so). owner must outlive the window's GTK window.
std::unique_ptr<Window> create_window(WindowOwner& owner, WebKitWebContext* web_context, const WindowConfig& wc);

}  // namespace nalvo::shell
