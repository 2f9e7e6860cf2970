// Telling a loss of a window's keyboard focus from a keyboard grab, on X11:
// the X focus events of the window are seen before GDK turns them into
// focus-in and focus-out, and a focus-out that a grab caused (the window
// manager moving the window, the hot key's own grab while Alt+Space is down)
// or that belongs to an earlier showing of the window is no loss. Off X11 the
// window's focus events are told as GDK gives them.
//
// Main thread only; the window must stay alive while its tracking runs: the
// focus handlers end with its GTK window, the X event filter with its GDK
// window, and a pending report of a focus loss with the window itself.
#pragma once

#include <gtk/gtk.h>

#include "platform/gui/glib_owned.h"

namespace nalvo::shell {

struct Window;

// What the tracking knows of one window's focus.
struct FocusState {
    bool out_by_grab = false;  // the last FocusOut came from a keyboard grab
    // The X request serials of the last show of the window and of the last
    // FocusOut it got: a FocusOut that the server generated before it saw
    // the show belongs to an earlier showing (see focus_lost_while_shown).
    unsigned long shown_serial = 0;
    unsigned long out_serial = 0;
    // The main-loop source of a focus loss still to be told; it goes with
    // the window, so that it never runs on a window that is gone.
    platform::Subscription moved_away;
};

// Notes that w's window is about to be shown; called right before the show.
void note_window_shown(Window* w);

// Connects the focus handlers of w's realized window, which tell
// focus_gained and focus_lost to its owner.
void track_focus(Window* w);

// The X server's time now, for presenting a window with it; GDK_CURRENT_TIME
// off X11 or without a GDK window.
guint32 server_time(GdkWindow* gdk_window);

}  // namespace nalvo::shell
