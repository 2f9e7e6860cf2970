/*
 * Builds a GTK window around a WebKit view and routes their signals to the owner. create_window
 * fills a heap-allocated Window and passes its raw pointer to the signal handlers, so that Window
 * has to stay at the same address until GTK's destroy signal has run. A close passes through
 * on_delete first, where the owner may refuse it. If it goes ahead, GTK destroys the window and
 * on_destroy hands the Window back to the owner. Page navigation is settled separately by
 * decide_policy, which needs no Window.
 */
#include "shell/window.h"

#include <string>

#include "base/main_thread.h"
#include "shell/asset_scheme.h"
#include "shell/command_bridge.h"

namespace nalvo::shell {

namespace {

// The view stays on the shell's scheme: no other navigation, no new window, and
// a file dropped on it does not replace the page.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    switch (type) {
        // This covers the first load from create_window too, so a URI that fails is_own_uri leaves
        // the view without its page.
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
            auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
            WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
            const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            if (is_own_uri(uri)) webkit_policy_decision_use(decision);
            else webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: webkit_policy_decision_ignore(decision); return TRUE;
        // FALSE leaves other decisions, such as those on responses, to WebKit's default handling.
        default: return FALSE;
    }
}

// Returning null tells WebKit that no view was made, so a script's window.open gets no window.
GtkWidget* refuse_new_view(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// The page's message arrives asynchronously, so the pointer is queried afresh here instead of
// relying on the state when the page sent it.
void on_drag(WebKitUserContentManager*, JSCValue*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    GtkWidget* window = w->window;
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return;
    GdkModifierType mask = static_cast<GdkModifierType>(0);
    gdk_device_get_state(pointer, gdk_get_default_root_window(), nullptr, &mask);
    if (!(mask & GDK_BUTTON1_MASK)) return;  // released already: nothing to drag
    int x = 0, y = 0;
    // These are root-window coordinates, which the window manager needs to take over the move with
    // button 1.
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(GTK_WINDOW(window), 1, x, y, gtk_get_current_event_time());
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    WindowEvent event;
    event.kind = WindowEvent::Kind::close_requested;
    w->owner->window_event_of(w, event);
    // TRUE stops GTK's default handler, which would destroy the window. An event nobody refuses
    // keeps refused at false, so the close goes ahead.
    return event.refused ? TRUE : FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    WindowEvent event;
    event.kind = WindowEvent::Kind::destroyed;
    w->owner->window_event_of(w, event);
    // This comes last because the owner lets go of w here; w must not be touched afterwards.
    w->owner->window_destroyed(w);
}

void on_web_process_gone(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer) {
    // The page's process ended (a crash or the memory limit): load the page again.
    webkit_web_view_reload(view);
}

}  // namespace

std::unique_ptr<Window> create_window(WindowOwner& owner, WebKitWebContext* web_context, const WindowConfig& wc) {
    assert_main_thread("create_window");
    auto w = std::make_unique<Window>();
    w->config = wc;
    w->owner = &owner;
    // The view keeps the content manager; this reference goes as the function ends.
    g_autoptr(WebKitUserContentManager) content = webkit_user_content_manager_new();
    w->content = content;
    install_bridge(w.get());

    // The context and content manager are passed at construction because WebKit does not allow
    // either to be replaced later.
    w->view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager", w->content, nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(w->view);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

    // GTK holds its own reference to a toplevel, so freeing the Window struct does not destroy
    // this widget.
    w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(w->window);
    gtk_window_set_title(window, wc.title.c_str());
    gtk_window_set_default_size(window, wc.width, wc.height);
    // The request acts as a minimum: a resizable window cannot shrink below the configured size,
    // and a fixed one takes its size from it, not from the default size.
    gtk_widget_set_size_request(GTK_WIDGET(w->view), wc.width, wc.height);
    gtk_window_set_resizable(window, wc.resizable);
    gtk_window_set_decorated(window, wc.decorations);
    gtk_window_set_keep_above(window, wc.always_on_top);
    gtk_window_set_skip_taskbar_hint(window, wc.skip_taskbar);
    gtk_window_set_skip_pager_hint(window, wc.skip_taskbar);
    gtk_window_set_accept_focus(window, wc.focus);
    gtk_window_set_focus_on_map(window, wc.focus);
    gtk_window_set_role(window, wc.label.c_str());
    if (wc.centred) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
    gtk_widget_show(GTK_WIDGET(w->view));

    connect_bridge(w.get());
    g_signal_connect(w->content, "script-message-received::nalvoDrag", G_CALLBACK(on_drag), w.get());
    g_signal_connect(w->window, "delete-event", G_CALLBACK(on_delete), w.get());
    g_signal_connect(w->window, "destroy", G_CALLBACK(on_destroy), w.get());
    g_signal_connect(w->view, "decide-policy", G_CALLBACK(decide_policy), nullptr);
    g_signal_connect(w->view, "create", G_CALLBACK(refuse_new_view), nullptr);
    g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(on_web_process_gone), nullptr);

    // Realizing creates the underlying GDK window without showing it, so one exists for
    // track_focus even when the window starts hidden.
    gtk_widget_realize(w->window);
    track_focus(w.get());
    // The two parts are joined as they stand, with no separator added. Loading starts after the
    // handlers are connected, so the policy check applies to this first navigation.
    const std::string uri = std::string(kOrigin) + wc.page;
    webkit_web_view_load_uri(w->view, uri.c_str());
    if (wc.visible) gtk_widget_show(w->window);
    return w;
}

}  // namespace nalvo::shell
