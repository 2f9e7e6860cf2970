"""The program's tray icon, menu, hot key and autostart entry, as a user meets
them: the real program under a real X server, window manager and session bus,
with a panel played by a StatusNotifierWatcher of the test's own, an XEmbed
tray (trayer), another client that holds Alt+Space and, for a session that
says it is Wayland, a desktop portal of the test's own."""

import json
import os
import sys
import threading
import time
import unittest

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness as h  # noqa: E402

FILES = {"Documents/budget_2023_report.txt": "quarterly budget figures\n"}
MENU = [
    ("search", "Search\u2026  (Alt+Space)", True),
    (None, None, None),
    ("status", None, False),
    ("rebuild", "Rebuild Index", True),
    (None, None, None),
    ("autostart", "Start with Windows", True),
    (None, None, None),
    ("version", "Korvanti Nalvo 1.1.0", False),
    ("quit", "Quit Korvanti Nalvo", True),
]


def entry_key(entry):
    """(label, enabled) of a dbusmenu entry, or None for a separator."""
    if entry.get("type") == "separator":
        return None
    return entry.get("label"), entry.get("enabled", True)


class TrayTest(unittest.TestCase):
    def setUp(self):
        self.home = h.Home(FILES)
        self.procs = []

    def tearDown(self):
        for p in reversed(self.procs):
            p.stop()
        self.home.remove()

    def keep(self, p):
        self.procs.append(p)
        return p

    def start_watcher(self, name="watcher.log"):
        return self.keep(h.Watcher(os.path.join(self.home.root, name)))

    def layout(self):
        return json.loads(h.watcher("layout"))

    def status_label(self):
        return self.layout()[2]["label"]

    def assert_the_page_tells_of_the_hot_key(self, service_error):
        """The shown page says why Alt+Space could not be had, and the tray
        still shows the window."""
        h.wait_ready()
        want = "Alt+Space is taken by another program (%s). Click the tray icon to search." % service_error
        h.wait_for(lambda: h.status_line() == want, what="the page to tell of the hot key")
        h.key("Escape")
        h.wait_hidden()
        h.watcher("call", "Activate")
        h.wait_ready()

    def test_the_item_registers_shows_its_properties_and_menu_and_follows_the_panel(self):
        w = self.start_watcher()
        p = self.keep(h.Program(self.home, "--background"))
        h.wait_for(lambda: w.registered(), what="the item to register")
        props = json.loads(h.watcher("props"))
        self.assertEqual(props["ToolTip"][2], "Korvanti Nalvo \u2014 Alt+Space")
        self.assertIs(props["ItemIsMenu"], False)
        self.assertEqual(props["Status"], "Active")
        self.assertTrue(props["IconPixmap"], "the item carries its icon as pixmaps")
        self.assertEqual(props["IconName"], "korvanti-nalvo")

        entries = self.layout()
        self.assertEqual(len(entries), len(MENU))
        for entry, (_, label, enabled) in zip(entries, MENU):
            if label is None and enabled is None:
                self.assertIsNone(entry_key(entry))
            elif label is not None:
                self.assertEqual(entry_key(entry), (label, enabled))
        # The status line follows the status record once indexing has run.
        h.wait_for(lambda: self.status_label().endswith("items indexed \u00b7 Alt+Space to search"),
                   what="the status line to show the count")

        # The panel restarts: the item registers with the new watcher.
        w.stop()
        self.procs.remove(w)
        w2 = self.start_watcher("watcher2.log")
        h.wait_for(lambda: w2.registered(), what="the item to register again")
        self.assertTrue(p.alive())

    def test_activate_toggles_and_the_menu_items_do_what_they_say(self):
        w = self.start_watcher()
        p = self.keep(h.Program(self.home, "--background"))
        h.wait_for(lambda: h.watcher("items").strip(), what="the item")
        h.watcher("call", "Activate")  # a left click on the icon
        h.wait_ready()
        h.watcher("call", "Activate")
        h.wait_hidden()
        h.watcher("call", "ContextMenu")  # the right button opens the menu; it toggles nothing
        time.sleep(0.5)
        self.assertEqual(h.window_ids(), [])

        h.watcher("click", MENU[0][1])  # always shows, never toggles
        wid = h.wait_ready()
        h.watcher("click", MENU[0][1])
        time.sleep(0.5)
        self.assertEqual(h.visible_window(), wid)

        entry = os.path.join(self.home.config, "autostart", "korvanti-nalvo.desktop")
        for enabled in (True, False):
            h.watcher("click", "Start with Windows")
            h.wait_for(lambda: os.path.isfile(entry) == enabled, what="the autostart entry")
            h.wait_for(lambda: self.layout()[5].get("toggle-state") == (1 if enabled else 0),
                       what="the check mark")
        h.watcher("click", "Rebuild Index")
        h.watcher("click", "Korvanti Nalvo 1.1.0")  # nothing
        time.sleep(0.5)
        self.assertTrue(p.alive())

        h.watcher("click", "Quit Korvanti Nalvo")
        self.assertEqual(p.wait(), 0)
        h.wait_for(lambda: any(line.startswith("unregistered ") for line in w.lines()),
                   what="the item to leave the bus")

    def test_alt_space_toggles_and_a_taken_hot_key_is_told_on_the_page(self):
        p = self.keep(h.Program(self.home, "--background"))
        # The key is grabbed before indexing starts, which makes the database.
        h.wait_for(lambda: os.path.exists(self.home.index_db), what="the index database")
        h.key("alt+space")
        h.wait_ready()
        h.key("alt+space")
        h.wait_hidden()
        p.stop()

        holder = h.subprocess.Popen(["/usr/bin/python3", os.path.join(h.DESKTOP_TESTS, "hold_alt_space.py")],
                                    stdin=h.subprocess.PIPE, stdout=h.subprocess.PIPE, text=True)
        try:
            self.assertEqual(holder.stdout.readline().strip(), "grabbed")
            self.start_watcher()
            p = self.keep(h.Program(self.home))
            self.assert_the_page_tells_of_the_hot_key("HotKey already registered: Alt+Space")
        finally:
            holder.stdin.close()
            holder.wait()
            holder.stdout.close()

    def test_toggles_in_quick_succession_from_the_tray_and_the_hot_key_all_count(self):
        # Another program's window lies under the search window, as on a
        # user's desktop, so the window manager has somewhere to put the focus
        # each time the search window hides.
        other = h.subprocess.Popen(["xmessage", "-geometry", "1200x760+0+0", "another program"])
        try:
            # Mapped before the program starts: a window that appears later
            # takes the focus from the search window, which then rightly hides.
            h.run("xdotool", "search", "--sync", "--onlyvisible", "--class", "Xmessage", check=True)
            w = self.start_watcher()
            p = self.keep(h.Program(self.home))
            name, path = w.item()
            bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)

            def activate_ten_times():
                time.sleep(0.005)
                for _ in range(10):  # a left click on the icon, sent without waiting for its answer
                    bus.call(name, path, "org.kde.StatusNotifierItem", "Activate", GLib.Variant("(ii)", (0, 0)),
                             None, Gio.DBusCallFlags.NONE, 5000, None, None)
                    time.sleep(0.010)

            ends = []
            for _ in range(8):
                if not h.visible_window():
                    h.watcher("click", MENU[0][1])
                h.wait_ready()
                # Twenty toggles, the clicks 5 ms after each Alt+Space: the
                # window is visible at the end, as it was at the start.
                clicks = threading.Thread(target=activate_ten_times)
                clicks.start()
                h.press_alt_space(10, 0.010)
                clicks.join()
                time.sleep(1.5)
                ends.append("visible" if h.visible_window() else "hidden")
            self.assertEqual(ends, ["visible"] * 8)
            self.assertTrue(p.alive())
        finally:
            other.kill()
            other.wait()

    def test_in_a_wayland_session_the_portal_binds_alt_space_and_start_does_not_wait_for_it(self):
        portal = self.keep(h.Portal(os.path.join(self.home.root, "portal.log"), "--hold"))
        w = self.start_watcher()
        p = self.keep(h.Program(self.home, env=self.home.env(XDG_SESSION_TYPE="wayland")))
        # The portal asks the user before it answers: meanwhile the window,
        # the tray and the index are there.
        h.wait_ready()
        w.item()
        h.wait_for(lambda: self.status_label().endswith("items indexed \u00b7 Alt+Space to search"),
                   what="the first indexing")
        bound = [line.split()[1] for line in portal.lines() if line.startswith("bind ") and line.endswith(" ALT+space")]
        self.assertEqual(len(bound), 1, portal.lines())
        shortcut = bound[0]
        self.assertIn("holding", portal.lines())
        portal.tell("answer")
        h.wait_for(lambda: "answered" in portal.lines(), what="the portal's answer")
        portal.tell("activate " + shortcut)  # the user presses Alt+Space
        h.wait_hidden()
        portal.tell("activate " + shortcut)
        h.wait_ready()
        self.assertEqual(p.errors(), [])

    def test_in_a_wayland_session_without_global_shortcuts_the_page_says_so(self):
        self.keep(h.Portal(os.path.join(self.home.root, "portal.log"), "--without-shortcuts"))
        self.start_watcher()
        self.keep(h.Program(self.home, env=self.home.env(XDG_SESSION_TYPE="wayland")))
        self.assert_the_page_tells_of_the_hot_key(
            "the desktop offers no global shortcut: its portal has no GlobalShortcuts interface")

    def test_without_a_panel_an_xembed_icon_toggles_the_window(self):
        tray = h.subprocess.Popen(["trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel",
                                   "--width", "64", "--height", "32"])
        try:
            p = self.keep(h.Program(self.home, "--background"))
            def icons():
                # The icon's window has the program's title; the search window is not it.
                named = h.run("xdotool", "search", "--onlyvisible", "--name", f"^{h.TITLE}$").stdout.split()
                return [w for w in named if int(w) not in h.window_ids(visible_only=False)]
            icon = h.wait_for(icons, what="the XEmbed icon")[0]
            h.run("xdotool", "mousemove", "--sync", "--window", icon, "5", "5", check=True)
            h.run("xdotool", "click", "1", check=True)
            h.wait_ready()
            self.assertTrue(p.alive())
        finally:
            tray.kill()
            tray.wait()

    def test_an_index_that_cannot_be_opened_says_so_on_the_status_line(self):
        self.start_watcher()
        os.makedirs(self.home.index_db)
        p = self.keep(h.Program(self.home))
        h.wait_for(lambda: h.watcher("items").strip(), what="the item")
        h.wait_for(lambda: self.status_label().startswith("Couldn't open the search index: "),
                   what="the failure on the status line")
        self.assertEqual(h.window_ids(), [])
        h.watcher("call", "Activate")  # each request tries the open again
        time.sleep(0.5)
        self.assertEqual(h.window_ids(), [])
        os.rmdir(self.home.index_db)
        h.watcher("call", "Activate")
        h.wait_ready()
        self.assertTrue(p.alive())


if __name__ == "__main__":
    unittest.main(verbosity=2)
