// The global hot-key service. On X11 a hot key is a passive grab on the root
// window (with the Num Lock and Caps Lock variants, so those locks do not
// matter); a grab another client holds first is the failure
// "HotKey already registered: <description>". Key presses become one pressed
// event per press, however long the key is held (auto-repeat is dropped), and
// the key going up a released event. In a Wayland session the desktop portal's
// org.freedesktop.portal.GlobalShortcuts binds the key instead (Activated is
// the press, Deactivated the release); a desktop without that portal fails the
// registration with a text that says it offers no global shortcut.
//
// Threads: construct, register and destroy on the GTK main thread (after
// gtk_init); the handler is called there, from the GDK event processing or
// the bus's signal delivery, and must not destroy the service.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/result.h"
#include "platform/hotkey.h"
#include "state/app_handle.h"

namespace nalvo::platform {

class HotkeyService {
public:
    using Handler = std::function<void(const Hotkey& hotkey, HotkeyState state)>;
    enum class Backend {
        automatic,  // X11 grabs on an X display, the portal otherwise
        x11,
        portal,
    };

    explicit HotkeyService(Handler handler, Backend backend = Backend::automatic);
    ~HotkeyService();
    HotkeyService(const HotkeyService&) = delete;
    HotkeyService& operator=(const HotkeyService&) = delete;

    // Registers hotkey with the desktop. The error's text is the failure as
    // this service describes it. With the portal this waits (on a private
    // main context, so no other event of the program runs meanwhile) for the
    // portal's answers, at most 30 s for the user to confirm the binding.
    VoidResult register_hotkey(const Hotkey& hotkey);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace nalvo::platform
