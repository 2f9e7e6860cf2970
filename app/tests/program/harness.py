"""Drives the real program in the desktop that scripts/with-desktop.sh makes:
a home folder of its own with XDG user folders and real files, the program
started as a user starts it, its window found and read back with xdotool,
xprop and xwininfo, keys typed into it, screen pixels read with GDK.
Shared by the whole-program tests and the desktop benchmark."""

import json
import os
import shutil
import subprocess
import tempfile
import time
import unittest

import gi

gi.require_version("Gdk", "3.0")
from gi.repository import Gdk  # noqa: E402

TITLE = "Korvanti Nalvo"
DESKTOP_TESTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "desktop")
SCREEN_W, SCREEN_H = 1280, 800
WIN_W, WIN_H = 760, 540


def program_path():
    path = os.environ.get("NALVO_PROGRAM")
    if not path:
        raise RuntimeError("NALVO_PROGRAM must name the program to test")
    return path


def run(*args, check=False):
    r = subprocess.run(list(args), capture_output=True, text=True)
    if check and r.returncode != 0:
        raise RuntimeError(f"{args}: {r.stderr}")
    return r


def wait_for(pred, timeout=10.0, step=0.02, what="condition"):
    end = time.monotonic() + timeout
    while True:
        v = pred()
        if v:
            return v
        if time.monotonic() > end:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(step)


class Home:
    """A home folder with Desktop, Documents and Downloads and a default
    application for text files that records what it was asked to open."""

    def __init__(self, files=None):
        self.root = tempfile.mkdtemp(prefix="nalvo-home-")
        self.config = os.path.join(self.root, ".config")
        self.data = os.path.join(self.root, ".local", "share")
        self.opened_log = os.path.join(self.root, "opened.log")
        self.index_db = os.path.join(self.data, "Korvanti Nalvo", "index.sqlite")
        for d in ("Desktop", "Documents", "Downloads"):
            os.makedirs(os.path.join(self.root, d))
        os.makedirs(self.config)
        os.makedirs(os.path.join(self.data, "applications"))
        with open(os.path.join(self.config, "user-dirs.dirs"), "w") as f:
            f.write('XDG_DESKTOP_DIR="$HOME/Desktop"\n'
                    'XDG_DOCUMENTS_DIR="$HOME/Documents"\n'
                    'XDG_DOWNLOAD_DIR="$HOME/Downloads"\n')
        recorder = os.path.join(self.root, "record-open")
        with open(recorder, "w") as f:
            f.write('#!/bin/sh\nfor a in "$@"; do printf "%s\\n" "$a" >> "' + self.opened_log + '"; done\n')
        os.chmod(recorder, 0o755)
        with open(os.path.join(self.data, "applications", "nalvo-test-open.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Test opener\n"
                    f"Exec={recorder} %f\nMimeType=text/plain;\nNoDisplay=true\n")
        with open(os.path.join(self.config, "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\ntext/plain=nalvo-test-open.desktop\n")
        for rel, text in (files or {}).items():
            self.write(rel, text)

    def write(self, rel, text):
        path = os.path.join(self.root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
        return path

    def env(self, **extra):
        env = dict(os.environ)
        env.update(HOME=self.root, XDG_CONFIG_HOME=self.config, XDG_DATA_HOME=self.data,
                   XDG_CACHE_HOME=os.path.join(self.root, ".cache"))
        env.update(extra)
        return env

    def opened(self):
        try:
            with open(self.opened_log) as f:
                return [line.rstrip("\n") for line in f]
        except FileNotFoundError:
            return []

    def remove(self):
        shutil.rmtree(self.root, ignore_errors=True)


class Program:
    """One started copy of the program."""

    def __init__(self, home, *args, env=None, wrap=()):
        """wrap: a command (a list) that the program runs under, a profiler's."""
        self.home = home
        self.stderr_path = os.path.join(home.root, f"stderr-{time.monotonic_ns()}.log")
        self.stderr = open(self.stderr_path, "w")
        self.started = time.monotonic()
        self.proc = subprocess.Popen([*wrap, program_path(), *args], env=env or home.env(),
                                     stdout=subprocess.DEVNULL, stderr=self.stderr)

    def wait(self, timeout=15):
        return self.proc.wait(timeout=timeout)

    def alive(self):
        return self.proc.poll() is None

    def stop(self):
        if self.alive():
            self.proc.terminate()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.stderr.close()

    def errors(self):
        """What the program said on standard error about its page."""
        self.stderr.flush()
        with open(self.stderr_path) as f:
            return [line for line in f if line.startswith("Nalvo page")]

    def stderr_text(self):
        self.stderr.flush()
        with open(self.stderr_path) as f:
            return f.read()


class ProgramTestCase(unittest.TestCase):
    """A test with a home of its own holding the class's FILES, and the
    copies of the program it started, all stopped when it ends."""

    FILES = {}

    def setUp(self):
        self.home = Home(self.FILES)
        self.programs = []

    def tearDown(self):
        for p in self.programs:
            p.stop()
        self.home.remove()

    def start(self, *args, **env):
        """A copy of the program with args, in the home's environment with env added."""
        p = Program(self.home, *args, env=self.home.env(**env) if env else None)
        self.programs.append(p)
        return p


def window_ids(visible_only=True):
    """The search window, by its class (the tray's XEmbed icon has the same
    title and the class "tray")."""
    args = ["xdotool", "search"]
    if visible_only:
        args.append("--onlyvisible")
    args += ["--classname", "^korvanti-nalvo$"]
    out = run(*args).stdout.split()
    return [int(x) for x in out]


def visible_window():
    ids = window_ids()
    return ids[0] if ids else None


def wait_visible(timeout=15):
    return wait_for(visible_window, timeout, what="the search window to show")


def wait_hidden(timeout=10):
    wait_for(lambda: not window_ids(), timeout, what="the search window to hide")


def active_window():
    r = run("xdotool", "getactivewindow")
    return int(r.stdout) if r.returncode == 0 and r.stdout.strip() else None


def wait_focused(wid, timeout=10):
    wait_for(lambda: active_window() == wid, timeout, what="the search window to have the focus")


def geometry(wid):
    out = run("xwininfo", "-id", str(wid), check=True).stdout
    g = {}
    for line in out.splitlines():
        line = line.strip()
        for key, name in (("Absolute upper-left X:", "x"), ("Absolute upper-left Y:", "y"),
                          ("Width:", "w"), ("Height:", "h")):
            if line.startswith(key):
                g[name] = int(line.split(":")[1])
    return g


def xprop(wid, prop):
    return run("xprop", "-id", str(wid), prop).stdout


def key(*keys, wid=None):
    args = ["xdotool", "key", "--clearmodifiers"]
    if wid:
        args += ["--window", str(wid)]
    run(*args, *keys, check=True)


def press_alt_space(times, gap):
    """Presses and releases Alt+Space `times` times, `gap` seconds apart, as
    xdotool would, but never while the X focus is None: right after a window
    hides, the server reverts the focus to its frame and then to None until
    the window manager focuses another window, and a key pressed in that gap
    is thrown away by the server (a passive grab activates only for a focus
    window). Each press is sent under a server grab, after the focus was read,
    so the focus cannot change in between."""
    import ctypes
    x11 = ctypes.CDLL("libX11.so.6")
    xtst = ctypes.CDLL("libXtst.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    for f in (x11.XGrabServer, x11.XUngrabServer, x11.XFlush, x11.XCloseDisplay):
        f.argtypes = [ctypes.c_void_p]
    x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x11.XGetInputFocus.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_int)]
    x11.XKeysymToKeycode.restype = ctypes.c_ubyte
    x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
    display = x11.XOpenDisplay(None)
    if not display:
        raise RuntimeError("no X display")
    alt, space = x11.XKeysymToKeycode(display, 0xFFE9), x11.XKeysymToKeycode(display, 0x20)  # Alt_L, space
    focus, revert = ctypes.c_ulong(), ctypes.c_int()
    try:
        for i in range(times):
            if i:
                time.sleep(gap)
            while True:
                x11.XGrabServer(display)
                x11.XGetInputFocus(display, ctypes.byref(focus), ctypes.byref(revert))
                if focus.value:  # None is 0
                    for code, down in ((alt, 1), (space, 1), (space, 0), (alt, 0)):
                        xtst.XTestFakeKeyEvent(display, code, down, 0)
                x11.XUngrabServer(display)
                x11.XSync(display, 0)
                if focus.value:
                    break
                time.sleep(0.001)
    finally:
        x11.XCloseDisplay(display)


def type_text(text):
    run("xdotool", "type", "--delay", "40", text, check=True)


def pixel(x, y):
    """The colour of the screen at (x, y) as (r, g, b)."""
    Gdk.init([])
    root = Gdk.get_default_root_window()
    pb = Gdk.pixbuf_get_from_window(root, x, y, 1, 1)
    data = pb.get_pixels()
    return data[0], data[1], data[2]


def clipboard_text():
    """The text on the desktop clipboard, asked of its owner."""
    r = subprocess.run(["/usr/bin/python3", "-c",
                        "import gi; gi.require_version('Gtk', '3.0'); from gi.repository import Gtk, Gdk; "
                        "t = Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD).wait_for_text(); print(t or '', end='')"],
                       capture_output=True, text=True, timeout=10)
    return r.stdout


def quote_uri_path(path):
    from urllib.parse import quote
    return quote(path)


def screenshot(path):
    run("import", "-window", "root", path, check=True)


def page_drawn(wid):
    """Whether the page has been laid out with its style: the magnifier of the
    search bar (gold) is drawn at its place."""
    g = geometry(wid)
    r, gr, b = pixel(g["x"] + 22, g["y"] + 32)
    return r > 150 and b < 120 and r - b > 80


def wait_shown(timeout=15, step=0.02):
    """Waits for the window to be shown with its page drawn and the focus; its id."""
    wid = wait_for(visible_window, timeout, step=step, what="the search window to show")
    wait_for(lambda: page_drawn(wid), timeout, step=step, what="the page to be drawn")
    wait_focused(wid, timeout)
    return wid


def wait_ready(timeout=15):
    """wait_shown, then until the page takes the keys (page_takes_keys), so
    that keys typed next reach it."""
    wid = wait_shown(timeout)
    wait_for(page_takes_keys, timeout, what="the page to take the keys")
    return wid


# --- the page as a screen reader reads it (AT-SPI) ---
# The page rebuilds parts of itself as it runs, so a node may go away while it
# is read: such a node counts as empty, and the callers poll.

def _children(node):
    try:
        return [node.getChildAtIndex(i) for i in range(node.childCount)]
    except Exception:
        return []


def _role(node):
    try:
        return node.getRoleName()
    except Exception:
        return ""


def _name(node):
    try:
        return node.name
    except Exception:
        return ""


def _text(node):
    try:
        return node.queryText().getText(0, -1)
    except Exception:
        return ""


def _nodes(root):
    """root and every node below it, in document order."""
    stack = [root]
    while stack:
        node = stack.pop(0)
        yield node
        stack[0:0] = _children(node)


def _document():
    import pyatspi
    try:
        apps = list(pyatspi.Registry.getDesktop(0))
    except Exception:
        return None
    for app in apps:
        if app is not None and _name(app) == "korvanti-nalvo":
            return next((n for n in _nodes(app) if _role(n) == "document web"), None)
    return None


def _search_field():
    doc = _document()
    return next((n for n in (_nodes(doc) if doc is not None else []) if _role(n) == "entry"), None)


def search_text():
    """The text in the page's search field; None while the page cannot be read."""
    field = _search_field()
    return _text(field) if field is not None else None


def page_takes_keys():
    """Whether the search field has the focus with all its text selected, as
    the page's script leaves it once the page has loaded and each time the
    window is shown: keys typed from then on reach the page and replace the
    query."""
    import pyatspi
    field = _search_field()
    try:
        if field is None or not field.getState().contains(pyatspi.STATE_FOCUSED):
            return False
        text = field.queryText()
        n = text.characterCount
        return n == 0 or any(tuple(text.getSelection(i)) == (0, n) for i in range(text.getNSelections()))
    except Exception:
        return False


def result_rows():
    """The accessible names of the rows of the result list, top to bottom."""
    doc = _document()
    for node in _nodes(doc) if doc is not None else []:
        if _role(node) == "list box" and _name(node) == "Results":
            return [_name(c) for c in _children(node)]
    return []


def wait_first_row(name, timeout=10):
    """Waits until the first row of the result list is the file or folder
    called name (a row reads "BADGE name date folder ..."); the rows."""
    def listed():
        rows = result_rows()
        return rows if rows and rows[0].partition(" ")[2].startswith(name + " ") else None
    return wait_for(listed, timeout, what=f"{name} at the top of the results")


def page_texts():
    """Every text of the page, in document order."""
    doc = _document()
    return [t for t in (_text(n) for n in (_nodes(doc) if doc is not None else [])) if t]


def status_line():
    """The page's status line (the first text of its footer)."""
    doc = _document()
    for node in _nodes(doc) if doc is not None else []:
        if _role(node) == "landmark":
            kids = _children(node)
            return _text(kids[0]) if kids else None
    return None


# --- the tray, as a panel sees it (a StatusNotifierWatcher of the test's own) ---

def watcher(*args):
    r = run("/usr/bin/python3", os.path.join(DESKTOP_TESTS, "fake_watcher.py"), *args)
    if r.returncode != 0:
        raise AssertionError(f"fake_watcher {args}: {r.stderr}")
    return r.stdout


def log_lines(path):
    """The lines a helper has written to its log so far."""
    try:
        with open(path) as f:
            return [line.strip() for line in f]
    except FileNotFoundError:
        return []


class Portal:
    """A running fake desktop portal with GlobalShortcuts (fake_portal.py,
    with its options), its log and its standard input."""

    def __init__(self, log, *options):
        self.log = log
        self.proc = subprocess.Popen(["/usr/bin/python3", os.path.join(DESKTOP_TESTS, "fake_portal.py"),
                                      "--log", log, *options], stdin=subprocess.PIPE, text=True)
        wait_for(lambda: "ready" in self.lines(), what="the portal to own its name")

    def lines(self):
        return log_lines(self.log)

    def tell(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait()


class Watcher:
    """A running fake StatusNotifierWatcher with its log."""

    def __init__(self, log):
        self.log = log
        self.proc = subprocess.Popen(["/usr/bin/python3", os.path.join(DESKTOP_TESTS, "fake_watcher.py"),
                                      "serve", "--log", log])
        wait_for(lambda: "ready" in self.lines(), what="the watcher to own its name")

    def lines(self):
        return log_lines(self.log)

    def registered(self):
        return [line.split(" ", 1)[1] for line in self.lines() if line.startswith("registered ")]

    def item(self):
        """(bus name, object path) of the first item registered."""
        service = wait_for(self.registered, what="an item to register")[0]
        name, _, path = service.partition("/")
        return name, "/" + path

    def stop(self):
        self.proc.terminate()
        self.proc.wait()
