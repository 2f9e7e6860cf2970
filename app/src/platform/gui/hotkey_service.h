// The global hot-key service. On X11 a hot key is a passive grab on the root
// window (with the Num Lock and Caps Lock variants, so those locks do not
// matter); a grab another client holds first is the failure
// "HotKey already registered: <description>". Key presses become one pressed
// event per press, however long the key is held (auto-repeat is dropped), and
// the key going up a released event. In a Wayland session the desktop portal's
// org.freedesktop.portal.GlobalShortcuts binds the key instead (Activated is
// the press, Deactivated the release): the program's windows run on Xwayland
// there, and a grab would see the key only while one of them has the focus.
// Where the portal or that interface is missing, the registration fails with
// a text that says so ("the desktop offers no global shortcut: ...").
//
// Threads: construct, register and destroy on the GTK main thread (after
// gtk_init); the handler and the registrations' done are called there, from
// the GDK event processing or the bus's signal delivery, and must not destroy
// the service.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/result.h"
#include "platform/hotkey.h"

namespace nalvo::platform {

class HotkeyService {
public:
    using Handler = std::function<void(const Hotkey& hotkey, HotkeyState state)>;
    enum class Backend {
        automatic,  // the one session_hotkey_backend() names
        x11,
        portal,
    };
    // The outcome of one registration.
    using Done = std::function<void(VoidResult)>;

    explicit HotkeyService(Handler handler, Backend backend = Backend::automatic);
    ~HotkeyService();
    HotkeyService(const HotkeyService&) = delete;
    HotkeyService& operator=(const HotkeyService&) = delete;

    // Registers hotkey with the desktop and calls done with the outcome, whose
    // error text is the failure as this service describes it: at once for an
    // X11 grab; with the portal once it has answered, while the main loop
    // runs on (it may ask the user to confirm: at most 30 s). Registrations
    // with the portal are carried out one after another. done is not called
    // when the service is destroyed first.
    void register_hotkey(const Hotkey& hotkey, Done done);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// The backend of this session: the portal in a Wayland session
// (XDG_SESSION_TYPE is "wayland", or WAYLAND_DISPLAY is set), X11 grabs
// otherwise. Read from the environment on every call.
HotkeyService::Backend session_hotkey_backend();

}  // namespace nalvo::platform
