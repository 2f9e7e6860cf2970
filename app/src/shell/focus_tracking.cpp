#include "shell/focus_tracking.h"

#include "shell/window.h"

// After the program's own headers: Xlib defines macros (Status, None, ...)
// that would clash with names there. This file is the shell's only one that
// sees them.
#include <X11/extensions/XInput2.h>
#include <gdk/gdkx.h>

namespace nalvo::shell {

namespace {

// The serial of the next request to the X server of widget's display, 0 off X11.
unsigned long next_request_serial(GtkWidget* widget) {
    GdkDisplay* display = gtk_widget_get_display(widget);
    if (!GDK_IS_X11_DISPLAY(display)) return 0;
    return NextRequest(GDK_DISPLAY_XDISPLAY(display));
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
    if (w->focus.out_serial < w->focus.shown_serial) return false;
    return !has_input_focus(w);
}

gboolean on_focus(GtkWidget*, GdkEventFocus* focus, gpointer data) {
    auto* w = static_cast<Window*>(data);
    // A keyboard grab (the window manager moving the window, the hot key's own
    // grab while Alt+Space is down) takes the focus only for its length, and
    // gives it back when it ends: that is no loss of the focus.
    if (!focus->in && w->focus.out_by_grab) return FALSE;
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
    w->focus.moved_away.dismiss();  // the source ends with this call
    if (!focus_lost_while_shown(w)) return G_SOURCE_REMOVE;
    WindowEvent event;
    event.kind = WindowEvent::Kind::focus_lost;
    w->owner->window_event_of(w, event);
    return G_SOURCE_REMOVE;
}

void note_focus_out(Window* w, unsigned long serial, bool grab, bool while_grabbed) {
    w->focus.out_serial = serial;
    if (while_grabbed) {
        if (w->focus.out_by_grab && !w->focus.moved_away)
            w->focus.moved_away = platform::main_loop_source(g_idle_add(tell_focus_moved_away, w));
        w->focus.out_by_grab = false;
        return;
    }
    w->focus.out_by_grab = grab;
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

}  // namespace

void note_window_shown(Window* w) { w->focus.shown_serial = next_request_serial(w->window); }

void track_focus(Window* w) {
    g_signal_connect(w->window, "focus-in-event", G_CALLBACK(on_focus), w);
    g_signal_connect(w->window, "focus-out-event", G_CALLBACK(on_focus), w);
    if (GdkWindow* gdk_window = gtk_widget_get_window(w->window); GDK_IS_X11_WINDOW(gdk_window))
        gdk_window_add_filter(gdk_window, note_focus_mode, w);
}

guint32 server_time(GdkWindow* gdk_window) {
    if (gdk_window && GDK_IS_X11_WINDOW(gdk_window)) return gdk_x11_get_server_time(gdk_window);
    return GDK_CURRENT_TIME;
}

}  // namespace nalvo::shell
