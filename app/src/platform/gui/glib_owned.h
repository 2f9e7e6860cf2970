// GLib ownership by type, for what outlives one scope (a local takes
// g_autoptr, g_autofree or g_auto(GStrv) instead).
//
// GOwned<T, release> holds one reference to a T and gives it back with
// release (g_object_unref unless said otherwise). Subscription holds
// something that GLib handed out an id for, a signal handler, a D-Bus signal
// subscription, a registered D-Bus object, a bus-name watch or ownership, a
// main-loop source, and undoes it when it goes: as a member of the object
// that the handler reaches, it ends the handler with that object.
//
// Threads: as the objects they hold; a Subscription is undone on the thread
// that lets it go (the main thread for everything here).
#pragma once

#include <gio/gio.h>

#include <functional>
#include <memory>
#include <utility>

namespace nalvo::platform {

template <auto release>
struct GRelease {
    template <typename T>
    void operator()(T* p) const {
        release(p);
    }
};

template <typename T, auto release = g_object_unref>
using GOwned = std::unique_ptr<T, GRelease<release>>;

// Undoes one thing when it goes, or at reset(); empty when default-made or
// moved from.
class Subscription {
public:
    Subscription() = default;
    explicit Subscription(std::function<void()> undo) : undo_(std::move(undo)) {}
    Subscription(Subscription&& other) noexcept : undo_(std::exchange(other.undo_, nullptr)) {}
    Subscription& operator=(Subscription&& other) noexcept {
        if (this != &other) {
            reset();
            undo_ = std::exchange(other.undo_, nullptr);
        }
        return *this;
    }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { reset(); }

    void reset() {
        if (auto undo = std::exchange(undo_, nullptr)) undo();
    }
    // Forgets the thing without undoing it: it ended on its own (a source
    // that ran to its end).
    void dismiss() { undo_ = nullptr; }
    explicit operator bool() const { return static_cast<bool>(undo_); }

private:
    std::function<void()> undo_;
};

// A handler of instance's signal (g_signal_connect's id); instance must
// outlive the Subscription.
inline Subscription signal_handler(gpointer instance, gulong id) {
    return Subscription([instance, id] { g_signal_handler_disconnect(instance, id); });
}

// A subscription to a D-Bus signal on bus (it keeps a reference to bus).
inline Subscription dbus_signal(GDBusConnection* bus, guint id) {
    g_object_ref(bus);
    return Subscription([bus, id] {
        g_dbus_connection_signal_unsubscribe(bus, id);
        g_object_unref(bus);
    });
}

// An object registered on bus (it keeps a reference to bus); 0 is none.
inline Subscription dbus_object(GDBusConnection* bus, guint id) {
    if (!id) return {};
    g_object_ref(bus);
    return Subscription([bus, id] {
        g_dbus_connection_unregister_object(bus, id);
        g_object_unref(bus);
    });
}

inline Subscription bus_name_watch(guint id) {
    return Subscription([id] { g_bus_unwatch_name(id); });
}

inline Subscription bus_name_own(guint id) {
    return Subscription([id] { g_bus_unown_name(id); });
}

// A source attached to the default main context (g_timeout_add's id); a
// source that ends on its own dismisses its Subscription first.
inline Subscription main_loop_source(guint id) {
    return Subscription([id] { g_source_remove(id); });
}

}  // namespace nalvo::platform
