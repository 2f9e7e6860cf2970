#include "shell/shell.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "platform/gui/hotkey_service.h"
#include "platform/gui/tray_icon.h"
#include "platform/launcher.h"
#include "platform/worker_pool.h"
#include "shell/main_thread.h"
#include "state/json_text.h"
#include "state/shared.h"

// After the program's own headers: Xlib defines macros (Status, None, ...)
// that would clash with names there.
#include <X11/extensions/XInput2.h>
#include <gdk/gdkx.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

// The resource bundle that the build embeds (glib-compile-resources).
extern "C" void nalvo_register_resource(void);

namespace nalvo::shell {

namespace {

constexpr const char* kScheme = "nalvo";
constexpr const char* kOrigin = "nalvo://localhost/";
constexpr const char* kAssetRoot = "/com/korvanti/nalvo/ui/";
constexpr const char* kBridgeScript = "/com/korvanti/nalvo/shell/bridge.js";
constexpr const char* kIconRoot = "/com/korvanti/nalvo/icons/";

// The MIME type of an asset by its extension; empty for one that is not served.
std::string mime_type_of(std::string_view path) {
    struct Kind {
        const char* ext;
        const char* type;
    };
    static constexpr Kind kinds[] = {
        {".html", "text/html"}, {".js", "text/javascript"}, {".css", "text/css"},
        {".png", "image/png"},  {".svg", "image/svg+xml"},
    };
    for (const auto& k : kinds) {
        const std::size_t n = std::strlen(k.ext);
        if (path.size() > n && path.substr(path.size() - n) == k.ext) return k.type;
    }
    return {};
}

GBytes* lookup_resource(const std::string& path) {
    return g_resources_lookup_data(path.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
}

std::string resource_text(const char* path) {
    GBytes* bytes = lookup_resource(path);
    if (!bytes) return {};
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    std::string text(data, size);
    g_bytes_unref(bytes);
    return text;
}

// The page's languages (and with them its number forms) are the user's, from
// the locale settings; the C locale, which names no language, reads as
// American English, as it does for programs that show English text.
void set_page_languages(WebKitWebContext* context) {
    std::vector<std::string> tags;
    for (const gchar* const* name = g_get_language_names(); name && *name; ++name) {
        std::string n = *name;
        if (n == "C" || n == "POSIX" || n.find('.') != std::string::npos || n.find('@') != std::string::npos) continue;
        std::replace(n.begin(), n.end(), '_', '-');
        if (std::find(tags.begin(), tags.end(), n) == tags.end()) tags.push_back(n);
    }
    if (tags.empty()) tags.push_back("en-US");
    std::vector<const gchar*> list;
    for (const auto& t : tags) list.push_back(t.c_str());
    list.push_back(nullptr);
    webkit_web_context_set_preferred_languages(context, list.data());
}

// The serial of the next request to the X server of widget's display, 0 off X11.
unsigned long next_request_serial(GtkWidget* widget) {
    GdkDisplay* display = gtk_widget_get_display(widget);
    if (!GDK_IS_X11_DISPLAY(display)) return 0;
    return NextRequest(GDK_DISPLAY_XDISPLAY(display));
}

// A launcher whose reveal does not hold the caller: the file manager's answer
// is waited for on a worker thread.
class ShellLauncher : public platform::Launcher {
public:
    VoidResult open(const std::string& path) override { return inner_.open(path); }
    VoidResult reveal(const std::string& path) override {
        platform::spawn_task([this, path] { (void)inner_.reveal(path); });
        return ok_result();
    }

private:
    platform::DesktopLauncher inner_;
};

}  // namespace

struct Application::Impl : AppShell, std::enable_shared_from_this<Impl> {
    struct Window {
        WindowConfig config;
        GtkWidget* window = nullptr;
        WebKitWebView* view = nullptr;
        WebKitUserContentManager* content = nullptr;
        bool focus_out_by_grab = false;  // the last FocusOut came from a keyboard grab
        // The X request serials of the last show of the window and of the last
        // FocusOut it got: a FocusOut that the server generated before it saw
        // the show belongs to an earlier showing (see focus_lost_while_shown).
        unsigned long shown_serial = 0;
        unsigned long focus_out_serial = 0;
        Impl* owner = nullptr;
    };

    AppConfig config;
    std::vector<std::string> args;
    SecondInstanceHandler second_instance;
    HotkeyHandler hotkey;
    CommandHandler command;
    SetupHandler setup;
    WindowEventHandler window_event;
    RunEventHandler run_event;

    GApplication* gapp = nullptr;
    WebKitWebContext* web_context = nullptr;
    std::vector<std::unique_ptr<Window>> windows;  // main thread only
    Shared shared_state;
    ShellLauncher launcher_;
    std::vector<GdkPixbuf*> icons;  // the application's icons, smallest first
    std::unique_ptr<platform::TrayIcon> tray;
    std::unique_ptr<platform::HotkeyService> hotkeys;
    int exit_code = 0;
    bool quitting = false;

    ~Impl() override {
        for (GdkPixbuf* p : icons) g_object_unref(p);
        if (gapp) g_object_unref(gapp);
    }

    AppHandle handle() { return AppHandle(shared_from_this()); }

    Window* find(std::string_view label) {
        for (auto& w : windows)
            if (w->config.label == label) return w.get();
        return nullptr;
    }

    // --- AppShell ---
    Shared& shared() override { return shared_state; }

    VoidResult emit(std::string_view event, std::string_view payload_json) override {
        std::string script = "window.__NALVO__&&window.__NALVO__.__emit(";
        append_json_string(script, event);
        script += ',';
        script += payload_json.empty() ? std::string_view("null") : payload_json;
        script += ')';
        auto self = shared_from_this();
        post_to_main([self, script = std::move(script)] {
            for (auto& w : self->windows)
                webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()),
                                                    nullptr, nullptr, nullptr, nullptr, nullptr);
        });
        return ok_result();
    }

    VoidResult set_menu_item_text(const MenuItemHandle& item, const std::string& text) override {
        return run_on_main([&]() -> VoidResult {
            if (!tray) return Error{"there is no tray menu"};
            return tray->set_item_text(item.id, text);
        });
    }

    VoidResult set_menu_item_checked(const MenuItemHandle& item, bool checked) override {
        return run_on_main([&]() -> VoidResult {
            if (!tray) return Error{"there is no tray menu"};
            return tray->set_item_checked(item.id, checked);
        });
    }

    VoidResult build_tray(TrayIconConfig tray_config) override {
        return run_on_main([&]() -> VoidResult {
            if (icons.empty()) return Error{"the application has no icon"};
            platform::TrayIconImages images;
            images.pixbufs = icons;
            images.icon_name = config.icon_name;
            auto made = platform::TrayIcon::create(std::move(tray_config), images);
            if (!made) return made.error();
            tray = std::move(*made);
            return ok_result();
        });
    }

    void register_hotkey(const Hotkey& key, std::function<void(VoidResult)> done) override {
        run_on_main([&] {
            if (!hotkeys) return done(Error{"there is no hot-key service"});
            hotkeys->register_hotkey(key, std::move(done));
        });
    }

    bool has_window(std::string_view label) override {
        return run_on_main([&] { return find(label) != nullptr; });
    }

    Result<bool> window_visible(std::string_view label) override {
        return run_on_main([&]() -> Result<bool> {
            Window* w = find(label);
            if (!w) return Error{"no window \"" + std::string(label) + "\""};
            return static_cast<bool>(gtk_widget_get_visible(w->window));
        });
    }

    VoidResult centre_window(std::string_view label) override {
        return run_on_main([&]() -> VoidResult {
            Window* w = find(label);
            if (!w) return Error{"no window"};
            GdkDisplay* display = gtk_widget_get_display(w->window);
            GdkWindow* gdk_window = gtk_widget_get_window(w->window);
            GdkMonitor* monitor = gdk_window ? gdk_display_get_monitor_at_window(display, gdk_window) : nullptr;
            if (!monitor) monitor = gdk_display_get_primary_monitor(display);
            if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
            if (!monitor) return Error{"no monitor"};
            GdkRectangle area;
            gdk_monitor_get_workarea(monitor, &area);
            int width = w->config.width, height = w->config.height;
            gtk_window_get_size(GTK_WINDOW(w->window), &width, &height);
            gtk_window_move(GTK_WINDOW(w->window), area.x + (area.width - width) / 2,
                            area.y + (area.height - height) / 2);
            return ok_result();
        });
    }

    VoidResult show_window(std::string_view label) override {
        return run_on_main([&]() -> VoidResult {
            Window* w = find(label);
            if (!w) return Error{"no window"};
            w->shown_serial = next_request_serial(w->window);
            gtk_widget_show(w->window);
            return ok_result();
        });
    }

    VoidResult focus_window(std::string_view label) override {
        return run_on_main([&]() -> VoidResult {
            Window* w = find(label);
            if (!w) return Error{"no window"};
            GtkWindow* window = GTK_WINDOW(w->window);
            if (!gtk_widget_get_visible(w->window)) return Error{"the window is hidden"};
            GdkWindow* gdk_window = gtk_widget_get_window(w->window);
            if (gdk_window && (gdk_window_get_state(gdk_window) & GDK_WINDOW_STATE_ICONIFIED))
                return Error{"the window is minimized"};
            if (gtk_window_is_active(window)) return ok_result();
            // A fresh server time stamp makes the window manager take this as
            // the user's latest action, so the window comes to the front with
            // the focus even when the request came from the background (a hot
            // key, a tray click, a second launch).
            guint32 stamp = GDK_CURRENT_TIME;
            if (gdk_window && GDK_IS_X11_WINDOW(gdk_window)) stamp = gdk_x11_get_server_time(gdk_window);
            gtk_window_present_with_time(window, stamp);
            gtk_widget_grab_focus(GTK_WIDGET(w->view));
            return ok_result();
        });
    }

    void hide_window(std::string_view label) override {
        auto self = shared_from_this();
        post_or_run_on_main([self, label = std::string(label)] {
            if (Window* w = self->find(label)) gtk_widget_hide(w->window);
        });
    }

    VoidResult set_clipboard_text(const std::string& text) override {
        return run_on_main([&]() -> VoidResult {
            GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
            if (!clipboard) return Error{"no clipboard"};
            gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
            return ok_result();
        });
    }

    platform::Launcher& launcher() override { return launcher_; }

    VoidResult request_exit(int code) override {
        auto self = shared_from_this();
        post_or_run_on_main([self, code] { self->exit_requested(code); });
        return ok_result();
    }

    void request_restart() override { (void)request_exit(kRestartExitCode); }

    // --- the run loop ---
    void exit_requested(std::optional<int> code) {
        RunEvent event;
        event.kind = RunEvent::Kind::exit_requested;
        event.code = code;
        if (run_event) run_event(handle(), event);
        if (event.refused) return;
        exit_code = code.value_or(0);
        quitting = true;
        g_application_quit(gapp);
    }

    void window_event_of(Window* w, WindowEvent& event) {
        if (window_event) window_event(handle(), w->config.label, event);
    }

    void create_windows();
    Window* create_window(const WindowConfig& wc);
};

namespace {

using Impl = Application::Impl;
using Window = Impl::Window;

// Serves the page assets of the nalvo:// scheme, with the page's policy.
void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    std::string path = webkit_uri_scheme_request_get_path(request) ? webkit_uri_scheme_request_get_path(request) : "";
    if (path.empty() || path == "/") path = "/index.html";
    GBytes* bytes = nullptr;
    std::string type;
    // Only plain asset names are looked up: no parent references, no other root.
    if (path.find("..") == std::string::npos && path.find("//") == std::string::npos) {
        type = mime_type_of(path);
        if (!type.empty()) bytes = lookup_resource(kAssetRoot + path.substr(1));
    }
    GInputStream* stream = bytes ? g_memory_input_stream_new_from_bytes(bytes)
                                 : g_memory_input_stream_new();
    const gint64 length = bytes ? static_cast<gint64>(g_bytes_get_size(bytes)) : 0;
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", impl->config.content_security_policy.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    if (bytes) {
        // The type alone (WebKit compares it whole); the texts are UTF-8.
        webkit_uri_scheme_response_set_content_type(response, type.c_str());
        soup_message_headers_append(headers, "Content-Type",
                                    (type.starts_with("text/") ? type + "; charset=utf-8" : type).c_str());
        webkit_uri_scheme_response_set_status(response, 200, "OK");
    } else {
        webkit_uri_scheme_response_set_content_type(response, "text/plain; charset=utf-8");
        webkit_uri_scheme_response_set_status(response, 404, "Not Found");
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    if (bytes) g_bytes_unref(bytes);
}

bool is_own_uri(const char* uri) { return uri && g_str_has_prefix(uri, kOrigin); }

// The view stays on the shell's scheme: no other navigation, no new window, and
// a file dropped on it does not replace the page.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
            auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
            WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
            const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            if (is_own_uri(uri))
                webkit_policy_decision_use(decision);
            else
                webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
            webkit_policy_decision_ignore(decision);
            return TRUE;
        default:
            return FALSE;
    }
}

GtkWidget* refuse_new_view(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// One invoke of the page, answered once, on the main thread, from whichever
// thread answers. An invoke nobody answered is rejected when its last
// responder goes away.
struct PendingReply {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
    std::atomic<bool> answered{false};

    PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
        : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;
    ~PendingReply() { answer(false, "the command gave no answer"); }

    // The first answer goes to the page; later ones are dropped.
    void answer(bool ok, std::string text) {
        if (answered.exchange(true)) return;
        WebKitScriptMessageReply* r = reply;
        JSCContext* c = context;
        post_or_run_on_main([r, c, ok, text = std::move(text)] {
            if (ok) {
                JSCValue* value = jsc_value_new_string(c, text.c_str());
                webkit_script_message_reply_return_value(r, value);
                g_object_unref(value);
            } else {
                webkit_script_message_reply_return_error_message(r, text.c_str());
            }
            webkit_script_message_reply_unref(r);
            g_object_unref(c);
        });
    }
};

std::string property_text(JSCValue* object, const char* name) {
    JSCValue* v = jsc_value_object_get_property(object, name);
    std::string text;
    if (v && jsc_value_is_string(v)) {
        char* s = jsc_value_to_string(v);
        text = s ? s : "";
        g_free(s);
    }
    if (v) g_object_unref(v);
    return text;
}

gboolean on_invoke(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
    auto* w = static_cast<Window*>(data);
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(message));
    // Only the shell's own pages reach the commands.
    if (!is_own_uri(webkit_web_view_get_uri(w->view)) || !jsc_value_is_object(message)) {
        pending->answer(false, "refused");
        return TRUE;
    }
    const std::string name = property_text(message, "command");
    const std::string args = property_text(message, "args");
    Responder responder{[pending](std::string json) { pending->answer(true, std::move(json)); },
                        [pending](std::string error) { pending->answer(false, std::move(error)); }};
    const bool handled = w->owner->command && w->owner->command(w->owner->handle(), name, args, responder);
    if (!handled) {
        std::string text = "unknown command ";
        append_json_string(text, name);
        pending->answer(false, std::move(text));
    }
    return TRUE;
}

void on_page_log(WebKitUserContentManager*, JSCValue* message, gpointer data) {
    auto* w = static_cast<Window*>(data);
    char* text = jsc_value_to_string(message);
    std::fprintf(stderr, "Nalvo page \"%s\": %s\n", w->config.label.c_str(), text ? text : "");
    g_free(text);
}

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
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(GTK_WINDOW(window), 1, x, y, gtk_get_current_event_time());
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    WindowEvent event;
    event.kind = WindowEvent::Kind::close_requested;
    w->owner->window_event_of(w, event);
    return event.refused ? TRUE : FALSE;
}

// Whether the X server gives the keyboard focus to w's window (or to a window
// inside it, such as GDK's focus window) now.
bool has_input_focus(Window* w) {
    GdkWindow* gdk_window = gtk_widget_get_window(w->window);
    if (!gdk_window || !GDK_IS_X11_WINDOW(gdk_window)) return gtk_window_is_active(GTK_WINDOW(w->window));
    Display* display = GDK_WINDOW_XDISPLAY(gdk_window);
    const ::Window own = GDK_WINDOW_XID(gdk_window);
    ::Window focus = 0;
    int revert = 0;
    // The focus may be on another client's window, which can go away meanwhile.
    GdkDisplay* gd = gdk_window_get_display(gdk_window);
    gdk_x11_display_error_trap_push(gd);
    XGetInputFocus(display, &focus, &revert);
    bool ours = false;
    // PointerRoot and None are no window; the walk up ends at the root.
    while (focus != 0 && focus != PointerRoot) {
        ours = focus == own;
        ::Window root = 0, parent = 0, *children = nullptr;
        unsigned count = 0;
        if (ours || !XQueryTree(display, focus, &root, &parent, &children, &count)) break;
        if (children) XFree(children);
        focus = focus == root ? 0 : parent;
    }
    gdk_x11_display_error_trap_pop_ignored(gd);
    return ours;
}

// Whether the last FocusOut of w is a loss of the focus of the window as it is
// shown now. Hiding and showing again in quick succession (the hot key and the
// tray in turn) can leave the FocusOut of the hide queued behind the next
// show: it was generated before the server saw that show, and by the time it
// is read the window may have the focus back. Neither is a loss.
bool focus_lost_while_shown(Window* w) {
    if (w->focus_out_serial < w->shown_serial) return false;
    return !has_input_focus(w);
}

gboolean on_focus(GtkWidget*, GdkEventFocus* focus, gpointer data) {
    auto* w = static_cast<Window*>(data);
    // A keyboard grab (the window manager moving the window, the hot key's own
    // grab while Alt+Space is down) takes the focus only for its length, and
    // gives it back when it ends: that is no loss of the focus.
    if (!focus->in && w->focus_out_by_grab) return FALSE;
    if (!focus->in && !focus_lost_while_shown(w)) return FALSE;
    WindowEvent event;
    event.kind = focus->in ? WindowEvent::Kind::focus_gained : WindowEvent::Kind::focus_lost;
    w->owner->window_event_of(w, event);
    return FALSE;
}

// Sees the X focus events of a window before GDK turns them into focus-in and
// focus-out, to tell the loss of the focus from a grab.
// A window that lost the focus to a grab, and whose focus then went to
// another window before the grab ended (the window manager's Alt+Tab): GDK
// told the loss already, at the grab, so it is told here.
gboolean tell_focus_moved_away(gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (!focus_lost_while_shown(w)) return G_SOURCE_REMOVE;
    WindowEvent event;
    event.kind = WindowEvent::Kind::focus_lost;
    w->owner->window_event_of(w, event);
    return G_SOURCE_REMOVE;
}

void note_focus_out(Window* w, unsigned long serial, bool grab, bool while_grabbed) {
    w->focus_out_serial = serial;
    if (while_grabbed) {
        if (w->focus_out_by_grab) g_idle_add(tell_focus_moved_away, w);
        w->focus_out_by_grab = false;
        return;
    }
    w->focus_out_by_grab = grab;
}

GdkFilterReturn note_focus_mode(GdkXEvent* xevent, GdkEvent*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    auto* ev = static_cast<XEvent*>(xevent);
    if (ev->type == FocusOut) {
        note_focus_out(w, ev->xfocus.serial, ev->xfocus.mode == NotifyGrab, ev->xfocus.mode == NotifyWhileGrabbed);
    } else if (ev->type == GenericEvent) {
        // GDK takes its focus events from XInput 2 where the server has it.
        static int xi_opcode = -1;
        if (xi_opcode == -1) {
            int event = 0, error = 0;
            if (!XQueryExtension(ev->xcookie.display, "XInputExtension", &xi_opcode, &event, &error)) xi_opcode = -2;
        }
        if (ev->xcookie.extension == xi_opcode && ev->xcookie.evtype == XI_FocusOut && ev->xcookie.data) {
            const auto* focus = static_cast<XIFocusOutEvent*>(ev->xcookie.data);
            note_focus_out(w, focus->serial, focus->mode == XINotifyGrab, focus->mode == XINotifyWhileGrabbed);
        }
    }
    return GDK_FILTER_CONTINUE;
}

void on_destroy(GtkWidget*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    Impl* impl = w->owner;
    WindowEvent event;
    event.kind = WindowEvent::Kind::destroyed;
    impl->window_event_of(w, event);
    std::erase_if(impl->windows, [&](const auto& owned) { return owned.get() == w; });
    // The last window went away: the shell asks to exit on its own, without a code.
    if (impl->windows.empty() && !impl->quitting) impl->exit_requested(std::nullopt);
}

void on_web_process_gone(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer) {
    // The page's process ended (a crash or the memory limit): load the page again.
    webkit_web_view_reload(view);
}

}  // namespace

Window* Impl::create_window(const WindowConfig& wc) {
    auto owned = std::make_unique<Window>();
    Window* w = owned.get();
    w->config = wc;
    w->owner = this;
    w->content = webkit_user_content_manager_new();
    const std::string bridge = resource_text(kBridgeScript);
    // Every top frame gets it: the view never leaves the shell's scheme, and the
    // commands check the page's address themselves.
    WebKitUserScript* script = webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(w->content, script);
    webkit_user_script_unref(script);
    webkit_user_content_manager_register_script_message_handler_with_reply(w->content, "nalvo", nullptr);
    webkit_user_content_manager_register_script_message_handler(w->content, "nalvoLog");
    webkit_user_content_manager_register_script_message_handler(w->content, "nalvoDrag");

    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                                           w->content, nullptr));
    g_object_unref(w->content);  // the view keeps it
    WebKitSettings* settings = webkit_web_view_get_settings(w->view);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

    w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(w->window);
    gtk_window_set_title(window, wc.title.c_str());
    gtk_window_set_default_size(window, wc.width, wc.height);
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

    auto connect = [&](gpointer instance, const char* signal, GCallback cb) { g_signal_connect(instance, signal, cb, w); };
    connect(w->content, "script-message-with-reply-received::nalvo", G_CALLBACK(on_invoke));
    connect(w->content, "script-message-received::nalvoLog", G_CALLBACK(on_page_log));
    connect(w->content, "script-message-received::nalvoDrag", G_CALLBACK(on_drag));
    connect(w->window, "delete-event", G_CALLBACK(on_delete));
    connect(w->window, "focus-in-event", G_CALLBACK(on_focus));
    connect(w->window, "focus-out-event", G_CALLBACK(on_focus));
    connect(w->window, "destroy", G_CALLBACK(on_destroy));
    g_signal_connect(w->view, "decide-policy", G_CALLBACK(decide_policy), nullptr);
    g_signal_connect(w->view, "create", G_CALLBACK(refuse_new_view), nullptr);
    g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(on_web_process_gone), nullptr);

    gtk_widget_realize(w->window);
    if (GdkWindow* gdk_window = gtk_widget_get_window(w->window); GDK_IS_X11_WINDOW(gdk_window))
        gdk_window_add_filter(gdk_window, note_focus_mode, w);
    const std::string uri = std::string(kOrigin) + wc.page;
    webkit_web_view_load_uri(w->view, uri.c_str());
    if (wc.visible) gtk_widget_show(w->window);
    windows.push_back(std::move(owned));
    return w;
}

void Impl::create_windows() {
    for (const auto& wc : config.windows) create_window(wc);
}

// --- ShellBuilder ---

ShellBuilder& ShellBuilder::single_instance(SecondInstanceHandler handler) {
    second_instance_ = std::move(handler);
    return *this;
}
ShellBuilder& ShellBuilder::hotkey_handler(HotkeyHandler handler) {
    hotkey_ = std::move(handler);
    return *this;
}
ShellBuilder& ShellBuilder::command_handler(CommandHandler handler) {
    command_ = std::move(handler);
    return *this;
}
ShellBuilder& ShellBuilder::setup(SetupHandler handler) {
    setup_ = std::move(handler);
    return *this;
}
ShellBuilder& ShellBuilder::window_event_handler(WindowEventHandler handler) {
    window_event_ = std::move(handler);
    return *this;
}

namespace {

// The running instance hears of a second launch here, with its arguments.
int on_command_line(GApplication*, GApplicationCommandLine* command_line, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (!g_application_command_line_get_is_remote(command_line)) return 0;  // this process's own start
    int argc = 0;
    gchar** argv = g_application_command_line_get_arguments(command_line, &argc);
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
    g_strfreev(argv);
    const gchar* cwd = g_application_command_line_get_cwd(command_line);
    if (impl->second_instance) impl->second_instance(impl->handle(), args, cwd ? cwd : "");
    g_application_command_line_set_exit_status(command_line, 0);
    return 0;
}

// Gives up the single-instance name when the run ends for a restart, so that
// the program started in this process's place finds no running copy.
// GApplication lets the name go by itself as g_application_run ends; asking
// here, in "shutdown" (the application is still registered and has its bus
// connection), and waiting for the bus's answer makes sure that the bus has
// done it before the exec.
void on_shutdown(GApplication* gapp, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (impl->exit_code != kRestartExitCode) return;
    GDBusConnection* bus = g_application_get_dbus_connection(gapp);
    if (!bus) return;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
        g_variant_new("(s)", impl->config.identifier.c_str()), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 2000,
        nullptr, nullptr);
    if (reply) g_variant_unref(reply);
}

}  // namespace

Result<std::unique_ptr<Application>> ShellBuilder::build(AppConfig config, InstanceGuard guard, int argc,
                                                         char** argv) {
    auto impl = std::make_shared<Application::Impl>();
    impl->config = std::move(config);
    for (int i = 0; i < argc; ++i) impl->args.emplace_back(argv[i]);
    impl->second_instance = second_instance_;
    impl->hotkey = hotkey_;
    impl->command = command_;
    impl->setup = setup_;
    impl->window_event = window_event_;
    mark_main_thread();
    static const bool registered = [] {
        nalvo_register_resource();
        return true;
    }();
    (void)registered;

    impl->gapp = G_APPLICATION(guard.application);  // adopted: released with the shell
    g_signal_connect(impl->gapp, "command-line", G_CALLBACK(on_command_line), impl.get());
    g_signal_connect(impl->gapp, "shutdown", G_CALLBACK(on_shutdown), impl.get());

    gdk_set_allowed_backends("x11");
    if (!gtk_init_check(nullptr, nullptr)) {
        const char* display = g_getenv("DISPLAY");
        return Error{std::string("cannot open display") + (display && *display ? std::string(" ") + display : "")};
    }
    if (resource_text(kBridgeScript).empty() || resource_text((std::string(kAssetRoot) + "index.html").c_str()).empty())
        return Error{"the page assets are missing from the program"};

    for (const char* name : {"32x32.png", "128x128.png", "128x128@2x.png"}) {
        if (GdkPixbuf* p = gdk_pixbuf_new_from_resource((std::string(kIconRoot) + name).c_str(), nullptr))
            impl->icons.push_back(p);
    }
    GList* list = nullptr;
    for (GdkPixbuf* p : impl->icons) list = g_list_append(list, p);
    gtk_window_set_default_icon_list(list);
    g_list_free(list);

    // Hot-key events reach the program's handler on the main thread.
    Impl* raw = impl.get();
    impl->hotkeys = std::make_unique<platform::HotkeyService>([raw](const Hotkey& key, HotkeyState state) {
        if (raw->hotkey) raw->hotkey(raw->handle(), key, state);
    });

    impl->web_context = webkit_web_context_new_ephemeral();
    webkit_web_context_set_cache_model(impl->web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    set_page_languages(impl->web_context);
    webkit_web_context_register_uri_scheme(impl->web_context, kScheme, serve_asset, impl.get(), nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(impl->web_context),
                                                          kScheme);
    return std::unique_ptr<Application>(new Application(std::move(impl)));
}

// --- Application ---

Application::Application(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Application::~Application() = default;

AppHandle Application::handle() const { return impl_->handle(); }

namespace {

gboolean start_loop(gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    impl->create_windows();
    RunEvent ready;
    ready.kind = RunEvent::Kind::ready;
    if (impl->run_event) impl->run_event(impl->handle(), ready);
    if (impl->setup) {
        auto result = impl->setup(impl->handle());
        if (!result) {
            std::fprintf(stderr, "%s: setup failed: %s\n", impl->config.product_name.c_str(),
                         result.error().text.c_str());
            std::fflush(stderr);
            _exit(1);
        }
    }
    return G_SOURCE_REMOVE;
}

}  // namespace

int Application::run(RunEventHandler on_run_event) {
    impl_->run_event = std::move(on_run_event);
    g_application_hold(impl_->gapp);
    g_idle_add_full(G_PRIORITY_HIGH, start_loop, impl_.get(), nullptr);
    std::vector<char*> argv;
    for (auto& a : impl_->args) argv.push_back(a.data());
    argv.push_back(nullptr);
    (void)g_application_run(impl_->gapp, static_cast<int>(impl_->args.size()), argv.data());
    RunEvent exit_event;
    exit_event.kind = RunEvent::Kind::exit;
    exit_event.code = impl_->exit_code;
    if (impl_->run_event) impl_->run_event(impl_->handle(), exit_event);
    // The tray icon leaves the panel and the hot key is let go before the
    // process ends or starts again.
    impl_->tray.reset();
    impl_->hotkeys.reset();
    return impl_->exit_code;
}

}  // namespace nalvo::shell
