/*
 * Delivers desktop-wide hot keys to one handler, through key grabs on the X11 root window or
 * through the desktop portal on the session bus. The constructor settles which of the two serves
 * the object, and each registration goes down that path alone. On X11 a GDK event filter matches
 * key events against the stored grabs; with the portal, bus signals are matched by sender, session
 * and shortcut id. Portal requests are answered by a later signal, so registration waits for it on
 * a private main context. State set up by the first registration is reused by later ones and torn
 * down with Impl.
 */
#include "platform/gui/hotkey_service.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <gio/gio.h>

#include <atomic>
#include <optional>
#include <vector>

namespace nalvo::platform {

namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kShortcutsInterface = "org.freedesktop.portal.GlobalShortcuts";
constexpr const char* kRequestInterface = "org.freedesktop.portal.Request";
constexpr const char* kNoShortcuts = "the desktop offers no global shortcut";

// Numbers the portal tokens for the whole process, so two services on the same bus connection
// never share a request path.
std::atomic<int> g_token_count{0};

// Takes over error and frees it, so the caller's pointer is dead afterwards. A null error gives
// the prefix alone; otherwise the text is the prefix, ": " and the message.
Error take_error(GError* error, const std::string& prefix) {
    Error e{prefix + (error && error->message ? std::string(": ") + error->message : std::string())};
    g_clear_error(&error);
    return e;
}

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

}  // namespace

// Holds the state of both backends; only the half of the chosen one is ever filled. Callbacks get
// its raw address, so each of them has to be removed before it dies.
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
    // Borrowed from GDK and never closed here. Null until the first X11 registration, which also
    // makes it the mark for the one-time set-up.
    Display* display = nullptr;
    Window root = 0;
    // Stays at Mod2 when the keyboard mapping shows no Num Lock key.
    unsigned numlock = Mod2Mask;
    std::vector<Grab> grabs;
    bool filter_added = false;

    // Portal: one session, one shortcut per registered hot key.
    GDBusConnection* bus = nullptr;
    // Zero means not subscribed.
    guint activated_id = 0;
    guint deactivated_id = 0;
    // Object path of the portal session; empty until one has been created, which is what makes a
    // registration create it.
    std::string session;
    std::string portal_owner;  // the unique name that answers for the portal
    std::vector<std::pair<std::string, Hotkey>> shortcuts;

    ~Impl();
    VoidResult register_x11(const Hotkey& hotkey);
    VoidResult register_portal(const Hotkey& hotkey);
    void grab_variants(const Grab& g, bool grab);
    static GdkFilterReturn filter(GdkXEvent* xevent, GdkEvent*, gpointer data);
};

// Undoes only what was set up: each part is guarded by the field that its set-up filled.
HotkeyService::Impl::~Impl() {
    if (display) {
        GdkDisplay* gd = gdk_x11_lookup_xdisplay(display);
        // An X error during the ungrabs would otherwise reach GDK's default handler, which ends
        // the program.
        if (gd) gdk_x11_display_error_trap_push(gd);
        for (const Grab& g : grabs) grab_variants(g, false);
        // Send the ungrabs now: another client may want the key right away.
        XSync(display, False);
        if (gd) gdk_x11_display_error_trap_pop_ignored(gd);
    }
    if (filter_added) gdk_window_remove_filter(nullptr, &Impl::filter, this);
    if (bus) {
        // The session bus connection is shared in the process and can outlive this object, so a
        // subscription left behind would call back with a dangling pointer.
        if (activated_id) g_dbus_connection_signal_unsubscribe(bus, activated_id);
        if (deactivated_id) g_dbus_connection_signal_unsubscribe(bus, deactivated_id);
        // Sent without a callback: nobody waits for the reply, so the destructor does not block on
        // the portal.
        if (!session.empty())
            g_dbus_connection_call(bus, kPortalName, session.c_str(), "org.freedesktop.portal.Session", "Close",
                                   nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
        g_object_unref(bus);
    }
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
        // A server without this is no failure, since the filter recognises repeat pairs by itself.
        XkbSetDetectableAutoRepeat(display, True, &supported);
        // The modifier bit that Num Lock sets (Mod2 on most keyboards).
        KeyCode num = XKeysymToKeycode(display, XK_Num_Lock);
        if (XModifierKeymap* map = XGetModifierMapping(display)) {
            // The map has eight rows of max_keypermod key codes, one row per modifier bit: with
            // four per row, a hit at index 17 is row 4, so numlock becomes 1 << 4, which is
            // Mod2Mask. Unused slots hold 0, so the test of num keeps a keyboard without Num Lock
            // from matching them.
            for (int i = 0; i < 8 && num; ++i)
                for (int j = 0; j < map->max_keypermod; ++j)
                    if (map->modifiermap[i * map->max_keypermod + j] == num) numlock = 1u << i;
            XFreeModifiermap(map);
        }
    }
    Grab g;
    g.hotkey = hotkey;
    g.code = XKeysymToKeycode(display, hotkey.key);
    // Key code 0 means AnyKey to XGrabKey, so going on would ask for every key.
    if (!g.code) return Error{"the key of " + describe_hotkey(hotkey) + " is not on this keyboard"};
    if (hotkey.modifiers & kHotkeyShift) g.mods |= ShiftMask;
    if (hotkey.modifiers & kHotkeyControl) g.mods |= ControlMask;
    if (hotkey.modifiers & kHotkeyAlt) g.mods |= Mod1Mask;
    if (hotkey.modifiers & kHotkeySuper) g.mods |= Mod4Mask;
    // The same key and modifiers again succeed without a second entry; events go on carrying the
    // Hotkey that was registered first.
    for (const Grab& other : grabs)
        if (other.code == g.code && other.mods == g.mods) return ok_result();

    // XGrabKey returns before the server has judged it. Popping the trap synchronises with the
    // server, so errors of all four variants have arrived when error is read.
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
    // Stored only after every variant was granted, since the filter and the destructor treat each
    // entry as a grab that is held.
    grabs.push_back(g);
    if (!filter_added) {
        // A null window means the filter sees the events of all windows, including those the grab
        // reports on the root window. Removal must pass the same function and data.
        gdk_window_add_filter(nullptr, &Impl::filter, this);
        filter_added = true;
    }
    return ok_result();
}

namespace {

// Waits on ctx for the Response signal of the portal request at path (the
// subscription is made on ctx, which is the thread's default meanwhile).
struct PortalWait {
    std::string owner;  // only this sender's answer counts
    // Empty until the response arrives; this is what the waiting loop tests.
    std::optional<guint32> code;
    // A reference owned by whoever declared the wait, who must release it.
    GVariant* results = nullptr;
};

std::string request_path(GDBusConnection* bus, const std::string& token) {
    // For the unique name ":1.42" and the token "nalvo_bind_3" the path ends in
    // "/request/1_42/nalvo_bind_3".
    std::string sender = g_dbus_connection_get_unique_name(bus) + 1;  // without the ':'
    for (char& c : sender)
        if (c == '.') c = '_';
    return std::string(kPortalPath) + "/request/" + sender + "/" + token;
}

// Calls method with args (which must carry handle_token = token) and waits at
// most timeout_s for the request's response. Errors are the call's or the
// timeout's; a response is returned with its code.
Result<PortalWait*> call_and_wait(GDBusConnection* bus, GMainContext* ctx, const char* method, GVariant* args,
                                  const std::string& token, int timeout_s, PortalWait& wait) {
    auto on_response = +[](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*,
                           GVariant* params, gpointer data) {
        auto* w = static_cast<PortalWait*>(data);
        // Only the first well-formed answer from the portal's owner is taken; a second one would
        // overwrite results and leak it. The type is checked first because g_variant_get requires
        // a matching format.
        if (w->code || w->owner != sender || !g_variant_is_of_type(params, G_VARIANT_TYPE("(ua{sv})"))) return;
        guint32 code = 0;
        g_variant_get(params, "(u@a{sv})", &code, &w->results);
        w->code = code;
    };
    std::string expected = request_path(bus, token);
    // Subscribed before the call, because the response may be sent before the call's own reply has
    // been handled. It is delivered on ctx, so on_response runs only once ctx is iterated below.
    guint sub = g_dbus_connection_signal_subscribe(bus, kPortalName, kRequestInterface, "Response", expected.c_str(),
                                                   nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_response, &wait, nullptr);
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, kPortalName, kPortalPath, kShortcutsInterface, method, args,
                                                  G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
                                                  &error);
    if (!reply) {
        g_dbus_connection_signal_unsubscribe(bus, sub);
        return take_error(error, std::string("the desktop refused the global shortcut (") + method + ")");
    }
    const gchar* handle = nullptr;
    g_variant_get(reply, "(&o)", &handle);
    if (expected != handle) {
        // An older portal that chose its own request path.
        g_dbus_connection_signal_unsubscribe(bus, sub);
        sub = g_dbus_connection_signal_subscribe(bus, kPortalName, kRequestInterface, "Response", handle, nullptr,
                                                 G_DBUS_SIGNAL_FLAGS_NONE, on_response, &wait, nullptr);
    }
    // Released only now, because handle points into reply.
    g_variant_unref(reply);
    bool timed_out = false;
    // The loop below blocks in each iteration, so the timeout has to be a source on ctx itself to
    // wake it; a timer on the default context would never run here.
    GSource* timer = g_timeout_source_new_seconds(static_cast<guint>(timeout_s));
    g_source_set_callback(
        timer, +[](gpointer flag) -> gboolean {
            *static_cast<bool*>(flag) = true;
            return G_SOURCE_REMOVE;
        },
        &timed_out, nullptr);
    g_source_attach(timer, ctx);
    while (!wait.code && !timed_out) g_main_context_iteration(ctx, TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);
    // wait lives in the caller's frame, so the subscription must not outlast this call.
    g_dbus_connection_signal_unsubscribe(bus, sub);
    // Let the unsubscription's clean-up run on ctx before it goes away.
    while (g_main_context_pending(ctx)) g_main_context_iteration(ctx, FALSE);
    // Judged by the code and not by timed_out, so an answer that came in the same iteration as the
    // timeout still counts.
    if (!wait.code) return Error{std::string("the desktop did not answer the global shortcut request (") + method + ")"};
    return &wait;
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

}  // namespace

VoidResult HotkeyService::Impl::register_portal(const Hotkey& hotkey) {
    GError* error = nullptr;
    // Kept even when a later step fails, so another attempt reuses the connection.
    if (!bus) {
        bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (!bus) {
            g_clear_error(&error);
            return Error{std::string(kNoShortcuts) + " (no session bus)"};
        }
    }
    // Is the interface there at all?
    GVariant* version = g_dbus_connection_call_sync(
        bus, kPortalName, kPortalPath, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", kShortcutsInterface, "version"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000,
        nullptr, &error);
    if (!version) {
        g_clear_error(&error);
        return Error{kNoShortcuts};
    }
    g_variant_unref(version);
    // Signals name their sender by unique name, such as ":1.42", so the well-known name has to be
    // resolved to compare them. GetNameOwner starts no service, while the property read above can,
    // so that one goes first.
    GVariant* owner = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "GetNameOwner",
                                                  g_variant_new("(s)", kPortalName), G_VARIANT_TYPE("(s)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (!owner) return take_error(error, kNoShortcuts);
    const gchar* unique = nullptr;
    g_variant_get(owner, "(&s)", &unique);
    portal_owner = unique;
    g_variant_unref(owner);

    // Subscribed once, and before the private context is pushed: signals go to the context that is
    // the thread's default at this moment, and ctx is gone after the registration.
    if (!activated_id) {
        auto on_signal = +[](GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                             const gchar* signal, GVariant* params, gpointer data) {
            auto* self = static_cast<Impl*>(data);
            // Any client of the bus can send a signal: only the portal's count.
            if (self->portal_owner != sender) return;
            if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(osta{sv})"))) return;
            const gchar* session = nullptr;
            const gchar* id = nullptr;
            g_variant_get(params, "(&o&sta{sv})", &session, &id, nullptr, nullptr);
            // The signal is broadcast for the sessions of other programs too.
            if (self->session != session) return;
            for (const auto& [name, hk] : self->shortcuts) {
                if (name != id) continue;
                Handler handler = self->handler;
                if (handler)
                    handler(hk, g_strcmp0(signal, "Activated") == 0 ? HotkeyState::pressed : HotkeyState::released);
                return;
            }
        };
        activated_id = g_dbus_connection_signal_subscribe(bus, kPortalName, kShortcutsInterface, "Activated",
                                                          kPortalPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_signal,
                                                          this, nullptr);
        deactivated_id = g_dbus_connection_signal_subscribe(bus, kPortalName, kShortcutsInterface, "Deactivated",
                                                            kPortalPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                            on_signal, this, nullptr);
    }

    GMainContext* ctx = g_main_context_new();
    // Makes the subscriptions in call_and_wait deliver to ctx. From here on there is one exit, so
    // that the pop at the end always runs.
    g_main_context_push_thread_default(ctx);
    VoidResult result = ok_result();
    int n = ++g_token_count;
    // One session serves all shortcuts. A failure leaves it empty, so the next registration asks
    // again.
    if (session.empty()) {
        std::string token = "nalvo_session_" + std::to_string(n);
        PortalWait wait;
        wait.owner = portal_owner;
        auto done = call_and_wait(bus, ctx, "CreateSession",
                                  g_variant_new("(@a{sv})", options_with_token(token, "session_handle_token",
                                                                               "nalvo_" + std::to_string(n))),
                                  token, 10, wait);
        // The wait's code may be read only after this test, since a successful result guarantees
        // that it is set.
        if (!done) {
            result = done.error();
        } else if (*wait.code != 0) {
            result = Error{"the desktop refused the global shortcut session"};
        } else {
            const gchar* handle = nullptr;
            // handle points into wait.results, so it is copied into session before the results are
            // released. The lookup also fails when the entry is not a string.
            if (wait.results && g_variant_lookup(wait.results, "session_handle", "&s", &handle))
                session = handle;
            else
                result = Error{"the desktop gave no global shortcut session"};
        }
        if (wait.results) g_variant_unref(wait.results);
    }
    if (result.ok()) {
        // Activated and Deactivated send this id back, and the signal handler finds the hot key by
        // it: id 7 becomes "hotkey-7".
        std::string id = "hotkey-" + std::to_string(hotkey.id);
        GVariantBuilder props;
        g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&props, "{sv}", "description", g_variant_new_string("Show or hide the search window"));
        g_variant_builder_add(&props, "{sv}", "preferred_trigger", g_variant_new_string(portal_trigger(hotkey).c_str()));
        GVariantBuilder list;
        g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
        g_variant_builder_add(&list, "(s@a{sv})", id.c_str(), g_variant_builder_end(&props));
        std::string token = "nalvo_bind_" + std::to_string(n);
        PortalWait wait;
        wait.owner = portal_owner;
        auto done = call_and_wait(bus, ctx, "BindShortcuts",
                                  g_variant_new("(o@a(sa{sv})s@a{sv})", session.c_str(), g_variant_builder_end(&list),
                                                "", options_with_token(token)),
                                  token, 30, wait);
        // Response code 0 is success and 1 means the user cancelled. The shortcut is recorded only
        // on success, so signals find only bound ones.
        if (!done)
            result = done.error();
        else if (*wait.code == 1)
            result = Error{"the global shortcut " + describe_hotkey(hotkey) + " was not allowed"};
        else if (*wait.code != 0)
            result = Error{"the desktop could not bind the global shortcut " + describe_hotkey(hotkey)};
        else
            shortcuts.emplace_back(id, hotkey);
        if (wait.results) g_variant_unref(wait.results);
    }
    // Popped before the unref, in the reverse order of the set-up; the thread's former default
    // context is in force again.
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);
    return result;
}

HotkeyService::HotkeyService(Handler handler, Backend backend) : impl_(std::make_unique<Impl>()) {
    impl_->handler = std::move(handler);
    // Resolved once here, so the stored backend is never automatic and register_hotkey can choose
    // between two cases. Without a display the portal is used.
    if (backend == Backend::automatic) {
        GdkDisplay* gd = gdk_display_get_default();
        backend = gd && GDK_IS_X11_DISPLAY(gd) ? Backend::x11 : Backend::portal;
    }
    impl_->backend = backend;
}

// Defined here and not in the header, because deleting Impl needs its full definition.
HotkeyService::~HotkeyService() = default;

VoidResult HotkeyService::register_hotkey(const Hotkey& hotkey) {
    return impl_->backend == Backend::x11 ? impl_->register_x11(hotkey) : impl_->register_portal(hotkey);
}

}  // namespace nalvo::platform
