#!/usr/bin/python3
"""Holds a passive grab of Alt+Space on the root window, as another program
that took the hot key first would, until a line comes on its standard
input, its standard input ends or it is killed.

  hold_alt_space.py [--log FILE]
      Prints (to FILE, else stdout) "grabbed" once the X server granted the
      grab, or "refused" (and exits with status 1) when another client holds
      it already; after a line on standard input (or its end) it lets go of
      the grab and prints "released" once the server has done so.
"""
import ctypes
import os
import sys

X11 = ctypes.CDLL("libX11.so.6")
X11.XOpenDisplay.restype = ctypes.c_void_p
X11.XOpenDisplay.argtypes = [ctypes.c_char_p]
X11.XDefaultRootWindow.restype = ctypes.c_ulong
X11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
X11.XKeysymToKeycode.restype = ctypes.c_ubyte
X11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
X11.XGrabKey.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int,
                         ctypes.c_int, ctypes.c_int]
X11.XUngrabKey.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_uint, ctypes.c_ulong]
X11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]


class XErrorEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("display", ctypes.c_void_p), ("resourceid", ctypes.c_ulong),
                ("serial", ctypes.c_ulong), ("error_code", ctypes.c_ubyte), ("request_code", ctypes.c_ubyte),
                ("minor_code", ctypes.c_ubyte)]


HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.POINTER(XErrorEvent))
BAD_ACCESS = 10
MOD1 = 1 << 3
XK_SPACE = 0x20
GRAB_MODE_ASYNC = 1


def main(argv):
    log_path = argv[argv.index("--log") + 1] if "--log" in argv else None
    out = open(log_path, "a", buffering=1) if log_path else sys.stdout
    errors = []

    @HANDLER
    def on_error(_display, event):
        errors.append(event.contents.error_code)
        return 0

    X11.XSetErrorHandler(on_error)
    display = X11.XOpenDisplay(None)
    if not display:
        sys.exit("no X display")
    X11.XGrabKey(display, X11.XKeysymToKeycode(display, XK_SPACE), MOD1, X11.XDefaultRootWindow(display), 1,
                 GRAB_MODE_ASYNC, GRAB_MODE_ASYNC)
    X11.XSync(display, 0)
    if BAD_ACCESS in errors:
        out.write("refused\n")
        sys.exit(1)
    out.write("grabbed\n")
    out.flush()
    # Hold the grab (the connection stays open) until stdin ends or a line
    # comes; then let go of it and say so once the server has done it, so that
    # whoever waits for the key does not race the server's handling of this
    # client's exit.
    while True:
        data = os.read(0, 4096)
        if not data or b"\n" in data:
            break
    X11.XUngrabKey(display, X11.XKeysymToKeycode(display, XK_SPACE), MOD1, X11.XDefaultRootWindow(display))
    X11.XSync(display, 0)
    out.write("released\n")
    out.flush()


if __name__ == "__main__":
    main(sys.argv[1:])
