#include "platform/gui/hotkey_service.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <gio/gio.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <initializer_list>
#include <vector>

#include "base/main_thread.h"
#include "platform/gui/glib_owned.h"

namespace nalvo::platform {

namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kShortcutsInterface = "org.freedesktop.portal.GlobalShortcuts";
constexpr const char* kRequestInterface = "org.freedesktop.portal.Request";
constexpr const char* kNoShortcuts = "the desktop offers no global shortcut: ";

// How long the portal may take to answer a request: creating the session is
// the portal's own work, binding may wait for the user to confirm.
constexpr guint kSessionAnswerSeconds = 10;
constexpr guint kBindAnswerSeconds = 30;

// Numbers the portal tokens for the whole process, so two services on the same bus connection
// never share a request path.
std::atomic<int> g_token_count{0};

std::string error_text(const GError* error) { return error && error->message ? error->message : "no answer"; }

// The key as the XDG shortcuts format names it: "ALT+space".
std::string portal_trigger(const Hotkey& hotkey) {
    // Modifiers come out in this fixed order, whatever else is set: Control and Shift with the key
    // 'K' give "CTRL+SHIFT+k".
    std::string out;
    if (hotkey.modifiers & kHotkeyControl) out += "CTRL+";
    if (hotkey.modifiers & kHotkeyAlt) out += "ALT+";
    if (hotkey.modifiers & kHotkeyShift) out += "SHIFT+";
    if (hotkey.modifiers & kHotkeySuper) out += "LOGO+";
    if (hotkey.key == kKeySpace)
        out += "space";
    else if (hotkey.key > 0x20 && hotkey.key < 0x7f)
        out += static_cast<char>(g_ascii_tolower(static_cast<char>(hotkey.key)));
    else
        out += "0x" + std::to_string(hotkey.key);
    return out;
}

// The path of the portal request that a call with this handle_token makes.
std::string request_path(GDBusConnection* bus, const std::string& token) {
    // For the unique name ":1.42" and the token "nalvo_bind_3" the path ends in
    // "/request/1_42/nalvo_bind_3".
    std::string sender = g_dbus_connection_get_unique_name(bus) + 1;  // without the ':'
    for (char& c : sender)
        if (c == '.') c = '_';
    return std::string(kPortalPath) + "/request/" + sender + "/" + token;
}

// Returns a floating reference, which the enclosing g_variant_new takes over, so callers free
// nothing.
GVariant* options_with_token(const std::string& token, const char* extra_key = nullptr,
                             const std::string& extra_value = {}) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&b, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    if (extra_key) g_variant_builder_add(&b, "{sv}", extra_key, g_variant_new_string(extra_value.c_str()));
    return g_variant_builder_end(&b);
}

bool is_dbus_error(const GError* error, std::initializer_list<GDBusError> codes) {
    for (GDBusError code : codes)
        if (g_error_matches(error, G_DBUS_ERROR, code)) return true;
    return false;
}

// Why asking the portal for its GlobalShortcuts version failed: no portal on
// the bus (none runs, and none could be started for the call), or one
// without that interface.
std::string why_no_shortcuts(const GError* error) {
    if (is_dbus_error(error, {G_DBUS_ERROR_SERVICE_UNKNOWN, G_DBUS_ERROR_NAME_HAS_NO_OWNER,
                              G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND, G_DBUS_ERROR_SPAWN_EXEC_FAILED,
                              G_DBUS_ERROR_SPAWN_CHILD_EXITED}))
        return std::string(kNoShortcuts) + "no desktop portal is running";
    if (is_dbus_error(error, {G_DBUS_ERROR_UNKNOWN_INTERFACE, G_DBUS_ERROR_UNKNOWN_PROPERTY,
                              G_DBUS_ERROR_UNKNOWN_METHOD, G_DBUS_ERROR_UNKNOWN_OBJECT, G_DBUS_ERROR_INVALID_ARGS}))
        return std::string(kNoShortcuts) + "its portal has no GlobalShortcuts interface";
    return "the desktop portal did not answer (" + error_text(error) + ")";
}

}  // namespace

HotkeyService::Backend session_hotkey_backend() {
    const char* type = std::getenv("XDG_SESSION_TYPE");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    const bool in_wayland = (type && g_ascii_strcasecmp(type, "wayland") == 0) || (wayland && *wayland);
    return in_wayland ? HotkeyService::Backend::portal : HotkeyService::Backend::x11;
}

struct HotkeyService::Impl {
    Handler handler;
    Backend backend;

    // X11: one grab per registered hot key.
    struct Grab {
        Hotkey hotkey;
        KeyCode code = 0;
        unsigned mods = 0;
        // True from the first press until the real release; it filters auto-repeat and tells which
        // grab a release belongs to.
        bool held = false;
    };
    Display* display = nullptr;
    Window root = 0;
    unsigned numlock = Mod2Mask;
    std::vector<Grab> grabs;

    // Portal: one session, one shortcut per registered hot key. Registrations
    // are carried out one after another, each in steps that wait for the
    // portal's answers on the main loop.
    GOwned<GDBusConnection> bus;
    std::string session;
    Subscription session_open;  // closes the session when the service goes
    // The shortcut signals; members go in reverse order, Activated's first.
    Subscription deactivated;
    Subscription activated;
    std::string portal_owner;  // the unique name that answers for the portal
    std::vector<std::pair<std::string, Hotkey>> shortcuts;
    struct Registration {
        Hotkey hotkey;
        Done done;
    };
    std::deque<Registration> registrations;  // the first one is under way
    // The portal request of that registration that is waited for.
    std::string request_method;
    std::string request_handle;
    Subscription answer_timer;
    Subscription response;
    // What the answers of calls still on their way reach: null once the
    // service is gone.
    std::shared_ptr<Impl*> alive = std::make_shared<Impl*>(this);
    GOwned<GCancellable> cancellable{g_cancellable_new()};
    Subscription x11_filter;  // the filter of the X events that the grabs bring

    ~Impl();
    VoidResult register_x11(const Hotkey& hotkey);
    void grab_variants(const Grab& g, bool grab);
    static GdkFilterReturn filter(GdkXEvent* xevent, GdkEvent*, gpointer data);

    void register_portal(const Hotkey& hotkey, Done done);
    void next_registration();
    void finish_registration(VoidResult result);
    using Answer = void (Impl::*)(GVariant* reply, GError* error);
    void call(const char* destination, const char* path, const char* interface, const char* method, GVariant* args,
              const char* reply_type, int timeout_ms, Answer answer);
    void on_version(GVariant* reply, GError* error);
    void on_owner(GVariant* reply, GError* error);
    void subscribe_shortcut_signals();
    void request(const char* method, GVariant* args, const std::string& token, guint answer_seconds);
    void on_request_made(GVariant* reply, GError* error);
    void wait_for_response(const std::string& path);
    void stop_waiting();
    void on_response(guint32 code, GVariant* results);
    void create_session();
    void bind_shortcut();
};

HotkeyService::Impl::~Impl() {
    if (display) {
        GdkDisplay* gd = gdk_x11_lookup_xdisplay(display);
        if (gd) gdk_x11_display_error_trap_push(gd);
        for (const Grab& g : grabs) grab_variants(g, false);
        // Send the ungrabs now: another client may want the key right away.
        XSync(display, False);
        if (gd) gdk_x11_display_error_trap_pop_ignored(gd);
    }
    x11_filter.reset();
    // The rest goes with the members, in this order: the calls on their way
    // (cancelled here, their answers reach nothing), the request waited for,
    // the shortcut signals, the session, the bus.
    *alive = nullptr;
    g_cancellable_cancel(cancellable.get());
}

void HotkeyService::Impl::grab_variants(const Grab& g, bool grab) {
    // X matches a grab's modifiers exactly, lock bits included, so each lock state needs its own
    // grab. For Alt (8) with Num Lock on Mod2 (16) and Caps Lock (2), the masks are 8, 10, 24 and
    // 26.
    for (unsigned locks : {0u, static_cast<unsigned>(LockMask), numlock, numlock | LockMask}) {
        if (grab)
            // owner_events False: the release comes to the root window too when one
            // of the program's own windows has the focus by then.
            XGrabKey(display, g.code, g.mods | locks, root, False, GrabModeAsync, GrabModeAsync);
        else
            XUngrabKey(display, g.code, g.mods | locks, root);
    }
}

// Returns GDK_FILTER_REMOVE for events that belong to a grab, so GDK does not process them
// further, and lets everything else through.
GdkFilterReturn HotkeyService::Impl::filter(GdkXEvent* xevent, GdkEvent*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    auto* ev = static_cast<XEvent*>(xevent);
    if (ev->type != KeyPress && ev->type != KeyRelease) return GDK_FILTER_CONTINUE;
    // Leaves out the lock bits, so a press compares equal to g.mods under each of the four grabbed
    // variants.
    const unsigned relevant = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;
    for (Grab& g : self->grabs) {
        if (ev->xkey.keycode != g.code) continue;
        if (ev->type == KeyPress) {
            if ((ev->xkey.state & relevant) != g.mods) continue;
            // A press while the key is down is the key's auto-repeat.
            if (g.held) return GDK_FILTER_REMOVE;
            // Set before the handler runs, so the state is already right whatever the handler
            // does.
            g.held = true;
            // Copies, because a handler that registers another hot key can make grabs reallocate
            // and leave g dangling. For the same reason nothing touches g after the call.
            Hotkey hk = g.hotkey;
            Handler handler = self->handler;
            if (handler) handler(hk, HotkeyState::pressed);
            return GDK_FILTER_REMOVE;
        }
        // A release is matched by key code and held alone, not by modifiers: with Alt+Space the
        // user may let go of Alt first, and the release of Space then no longer carries Alt. It
        // also picks the right entry when two hot keys share a key.
        if (!g.held) continue;
        // Without detectable auto-repeat the server sends a release right
        // before each repeated press, with the same time: that is no release.
        if (XEventsQueued(self->display, QueuedAfterReading) > 0) {
            // XPeekEvent blocks on an empty queue, hence the count before it. When the pair is a
            // repeat, held stays true, and the press that follows is dropped by the check above.
            XEvent next;
            XPeekEvent(self->display, &next);
            if (next.type == KeyPress && next.xkey.keycode == g.code && next.xkey.time == ev->xkey.time)
                return GDK_FILTER_REMOVE;
        }
        g.held = false;
        Hotkey hk = g.hotkey;
        Handler handler = self->handler;
        if (handler) handler(hk, HotkeyState::released);
        return GDK_FILTER_REMOVE;
    }
    return GDK_FILTER_CONTINUE;
}

VoidResult HotkeyService::Impl::register_x11(const Hotkey& hotkey) {
    GdkDisplay* gd = gdk_display_get_default();
    if (!gd || !GDK_IS_X11_DISPLAY(gd)) return Error{"no X display for the hot key " + describe_hotkey(hotkey)};
    if (!display) {
        display = GDK_DISPLAY_XDISPLAY(gd);
        root = DefaultRootWindow(display);
        Bool supported = False;
        XkbSetDetectableAutoRepeat(display, True, &supported);
        // The modifier bit that Num Lock sets (Mod2 on most keyboards).
        KeyCode num = XKeysymToKeycode(display, XK_Num_Lock);
        if (XModifierKeymap* map = XGetModifierMapping(display)) {
            for (int i = 0; i < 8 && num; ++i)
                for (int j = 0; j < map->max_keypermod; ++j)
                    if (map->modifiermap[i * map->max_keypermod + j] == num) numlock = 1u << i;
            XFreeModifiermap(map);
        }
    }
    Grab g;
    g.hotkey = hotkey;
    g.code = XKeysymToKeycode(display, hotkey.key);
    if (!g.code) return Error{"the key of " + describe_hotkey(hotkey) + " is not on this keyboard"};
    if (hotkey.modifiers & kHotkeyShift) g.mods |= ShiftMask;
    if (hotkey.modifiers & kHotkeyControl) g.mods |= ControlMask;
    if (hotkey.modifiers & kHotkeyAlt) g.mods |= Mod1Mask;
    if (hotkey.modifiers & kHotkeySuper) g.mods |= Mod4Mask;
    for (const Grab& other : grabs)
        if (other.code == g.code && other.mods == g.mods) return ok_result();

    gdk_x11_display_error_trap_push(gd);
    grab_variants(g, true);
    int error = gdk_x11_display_error_trap_pop(gd);
    if (error) {
        // Drop the variants that did succeed: the key is not ours.
        gdk_x11_display_error_trap_push(gd);
        grab_variants(g, false);
        gdk_x11_display_error_trap_pop_ignored(gd);
        if (error == BadAccess) return Error{"HotKey already registered: " + describe_hotkey(hotkey)};
        return Error{"the X server refused the grab of " + describe_hotkey(hotkey) + " (X error " +
                     std::to_string(error) + ")"};
    }
    grabs.push_back(g);
    if (!x11_filter) {
        gdk_window_add_filter(nullptr, &Impl::filter, this);
        x11_filter = Subscription([this] { gdk_window_remove_filter(nullptr, &Impl::filter, this); });
    }
    return ok_result();
}

// --- the portal ---

void HotkeyService::Impl::register_portal(const Hotkey& hotkey, Done done) {
    registrations.push_back({hotkey, std::move(done)});
    if (registrations.size() == 1) next_registration();
}

// Starts the first registration waiting: the bus, then (once) whether the
// portal offers global shortcuts and who answers for it, then the session,
// then the binding.
void HotkeyService::Impl::next_registration() {
    if (registrations.empty()) return;
    if (!bus) {
        g_autoptr(GError) error = nullptr;
        bus.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
        if (!bus) return finish_registration(Error{std::string(kNoShortcuts) + "there is no session bus"});
    }
    if (portal_owner.empty()) {
        // The portal may be started for this call: the bus's default wait.
        call(kPortalName, kPortalPath, "org.freedesktop.DBus.Properties", "Get",
             g_variant_new("(ss)", kShortcutsInterface, "version"), "(v)", -1, &Impl::on_version);
    } else if (session.empty()) {
        create_session();
    } else {
        bind_shortcut();
    }
}

// Ends the registration under way with result and starts the next one.
void HotkeyService::Impl::finish_registration(VoidResult result) {
    Registration done = std::move(registrations.front());
    registrations.pop_front();
    if (done.done) done.done(std::move(result));
    next_registration();
}

// Calls method and hands its reply (or error) to answer on the main loop,
// unless the service is gone by then.
void HotkeyService::Impl::call(const char* destination, const char* path, const char* interface, const char* method,
                               GVariant* args, const char* reply_type, int timeout_ms, Answer answer) {
    struct Pending {
        std::shared_ptr<Impl*> alive;
        Answer answer;
    };
    g_dbus_connection_call(
        bus.get(), destination, path, interface, method, args, G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE,
        timeout_ms, cancellable.get(),
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
            g_autoptr(GError) error = nullptr;
            g_autoptr(GVariant) reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
            if (Impl* self = *pending->alive) (self->*pending->answer)(reply, error);
        },
        new Pending{alive, answer});
}

void HotkeyService::Impl::on_version(GVariant* reply, GError* error) {
    if (!reply) return finish_registration(Error{why_no_shortcuts(error)});
    call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
         g_variant_new("(s)", kPortalName), "(s)", -1, &Impl::on_owner);
}

void HotkeyService::Impl::on_owner(GVariant* reply, GError*) {
    if (!reply) return finish_registration(Error{std::string(kNoShortcuts) + "no desktop portal is running"});
    const gchar* unique = nullptr;
    g_variant_get(reply, "(&s)", &unique);
    portal_owner = unique;
    subscribe_shortcut_signals();
    next_registration();
}

void HotkeyService::Impl::subscribe_shortcut_signals() {
    if (activated) return;
    auto on_signal = +[](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* signal,
                         GVariant* params, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        // Any client of the bus can send a signal: only the portal's count.
        if (self->portal_owner != sender) return;
        if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(osta{sv})"))) return;
        const gchar* session = nullptr;
        const gchar* id = nullptr;
        g_variant_get(params, "(&o&sta{sv})", &session, &id, nullptr, nullptr);
        if (self->session != session) return;
        for (const auto& [name, hk] : self->shortcuts) {
            if (name != id) continue;
            Handler handler = self->handler;
            if (handler)
                handler(hk, g_strcmp0(signal, "Activated") == 0 ? HotkeyState::pressed : HotkeyState::released);
            return;
        }
    };
    activated = dbus_signal(bus.get(), g_dbus_connection_signal_subscribe(
                                           bus.get(), kPortalName, kShortcutsInterface, "Activated", kPortalPath,
                                           nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_signal, this, nullptr));
    deactivated = dbus_signal(bus.get(), g_dbus_connection_signal_subscribe(
                                             bus.get(), kPortalName, kShortcutsInterface, "Deactivated", kPortalPath,
                                             nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_signal, this, nullptr));
}

// Calls method of the portal (args carry handle_token = token); its answer
// comes as the Response signal of the request, at most answer_seconds later.
// The call itself is answered at once, well before that.
void HotkeyService::Impl::request(const char* method, GVariant* args, const std::string& token,
                                  guint answer_seconds) {
    request_method = method;
    request_handle = request_path(bus.get(), token);
    // Listening before the call: the answer may come right behind the reply.
    wait_for_response(request_handle);
    answer_timer = main_loop_source(g_timeout_add_seconds(
        answer_seconds,
        +[](gpointer data) -> gboolean {
            auto* self = static_cast<Impl*>(data);
            self->answer_timer.dismiss();
            const std::string method = self->request_method;
            self->stop_waiting();
            self->finish_registration(
                Error{"the desktop did not answer the global shortcut request (" + method + ")"});
            return G_SOURCE_REMOVE;
        },
        this));
    call(kPortalName, kPortalPath, kShortcutsInterface, method, args, "(o)", 5000, &Impl::on_request_made);
}

void HotkeyService::Impl::on_request_made(GVariant* reply, GError* error) {
    if (request_method.empty()) return;  // timed out meanwhile
    if (!reply) {
        const std::string method = request_method;
        stop_waiting();
        return finish_registration(
            Error{"the desktop refused the global shortcut (" + method + "): " + error_text(error)});
    }
    const gchar* handle = nullptr;
    g_variant_get(reply, "(&o)", &handle);
    // An older portal chooses the request's path itself.
    if (request_handle != handle) {
        request_handle = handle;
        wait_for_response(request_handle);
    }
}

void HotkeyService::Impl::wait_for_response(const std::string& path) {
    response.reset();
    const guint id = g_dbus_connection_signal_subscribe(
        bus.get(), kPortalName, kRequestInterface, "Response", path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        +[](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*, GVariant* params,
            gpointer data) {
            auto* self = static_cast<Impl*>(data);
            if (self->request_method.empty() || self->portal_owner != sender ||
                !g_variant_is_of_type(params, G_VARIANT_TYPE("(ua{sv})")))
                return;
            guint32 code = 0;
            g_autoptr(GVariant) results = nullptr;
            g_variant_get(params, "(u@a{sv})", &code, &results);
            self->on_response(code, results);
        },
        this, nullptr);
    response = dbus_signal(bus.get(), id);
}

void HotkeyService::Impl::stop_waiting() {
    request_method.clear();
    response.reset();
    answer_timer.reset();
}

void HotkeyService::Impl::on_response(guint32 code, GVariant* results) {
    const std::string method = request_method;
    stop_waiting();
    const Hotkey hotkey = registrations.front().hotkey;
    if (method == "CreateSession") {
        const gchar* handle = nullptr;
        if (code != 0) return finish_registration(Error{"the desktop refused the global shortcut session"});
        if (!g_variant_lookup(results, "session_handle", "&s", &handle))
            return finish_registration(Error{"the desktop gave no global shortcut session"});
        session = handle;
        session_open = Subscription([bus = bus.get(), session = session] {
            g_dbus_connection_call(bus, kPortalName, session.c_str(), "org.freedesktop.portal.Session", "Close",
                                   nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
        });
        return bind_shortcut();
    }
    if (code == 1) return finish_registration(Error{"the global shortcut " + describe_hotkey(hotkey) + " was not allowed"});
    if (code != 0)
        return finish_registration(Error{"the desktop could not bind the global shortcut " + describe_hotkey(hotkey)});
    shortcuts.emplace_back("hotkey-" + std::to_string(hotkey.id), hotkey);
    finish_registration(ok_result());
}

void HotkeyService::Impl::create_session() {
    const int n = ++g_token_count;
    const std::string token = "nalvo_session_" + std::to_string(n);
    request("CreateSession",
            g_variant_new("(@a{sv})", options_with_token(token, "session_handle_token", "nalvo_" + std::to_string(n))),
            token, kSessionAnswerSeconds);
}

void HotkeyService::Impl::bind_shortcut() {
    const Hotkey& hotkey = registrations.front().hotkey;
    const std::string id = "hotkey-" + std::to_string(hotkey.id);
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&props, "{sv}", "description", g_variant_new_string("Show or hide the search window"));
    g_variant_builder_add(&props, "{sv}", "preferred_trigger", g_variant_new_string(portal_trigger(hotkey).c_str()));
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
    g_variant_builder_add(&list, "(s@a{sv})", id.c_str(), g_variant_builder_end(&props));
    const std::string token = "nalvo_bind_" + std::to_string(++g_token_count);
    request("BindShortcuts",
            g_variant_new("(o@a(sa{sv})s@a{sv})", session.c_str(), g_variant_builder_end(&list), "",
                          options_with_token(token)),
            token, kBindAnswerSeconds);
}

HotkeyService::HotkeyService(Handler handler, Backend backend) : impl_(std::make_unique<Impl>()) {
    assert_main_thread("HotkeyService::HotkeyService");
    impl_->handler = std::move(handler);
    impl_->backend = backend == Backend::automatic ? session_hotkey_backend() : backend;
}

// Defined here and not in the header, because deleting Impl needs its full definition.
HotkeyService::~HotkeyService() = default;

void HotkeyService::register_hotkey(const Hotkey& hotkey, Done done) {
    assert_main_thread("HotkeyService::register_hotkey");
    if (impl_->backend == Backend::portal) return impl_->register_portal(hotkey, std::move(done));
    VoidResult result = impl_->register_x11(hotkey);
    if (done) done(std::move(result));
}

}  // namespace nalvo::platform
