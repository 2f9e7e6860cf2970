"""The whole program in a Wayland session (weston with Xwayland, made by
scripts/with-wayland.sh), as a user of one meets it: the window runs on
Xwayland, Alt+Space is asked of the desktop portal, and a second launch
shows the window."""

import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness as h  # noqa: E402

FILES = {"Documents/budget_2023_report.txt": "quarterly budget figures\n",
         "Desktop/notes.txt": "meeting notes about the annual review\n"}


class WaylandTest(h.ProgramTestCase):
    FILES = FILES

    def show_by_a_second_launch(self):
        second = self.start()
        self.assertEqual(second.wait(), 0)
        return h.wait_visible()

    def test_a_second_launch_shows_the_window_and_the_page_says_why_alt_space_is_not_there(self):
        p = self.start("--background")
        h.wait_for(lambda: os.path.exists(self.home.index_db), what="the index database")
        time.sleep(1.0)  # no window comes
        self.assertEqual(h.window_ids(), [])
        self.show_by_a_second_launch()
        # Weston has no GlobalShortcuts portal: with Debian's portal installed
        # the portal says it has no such interface, without it there is none.
        start = "Alt+Space is taken by another program (the desktop offers no global shortcut: "
        status = h.wait_for(lambda: (h.status_line() or "").startswith(start) and h.status_line(),
                            what="the page to tell of the hot key")
        self.assertIn(status[len(start):], ["no desktop portal is running). Click the tray icon to search.",
                                            "its portal has no GlobalShortcuts interface). Click the tray icon "
                                            "to search."])
        h.wait_for(lambda: len(h.result_rows()) == len(FILES), what="the recent files on the page")
        shots = os.environ.get("NALVO_SHOT_DIR")
        if shots:
            os.makedirs(shots, exist_ok=True)
            subprocess.run(["import", "-display", os.environ["NALVO_SCREEN_DISPLAY"], "-window", "root",
                            os.path.join(shots, "wayland-session.png")], check=True)
        h.key("Escape")
        h.wait_hidden()
        self.show_by_a_second_launch()
        self.assertTrue(p.alive())
        self.assertEqual(p.errors(), [], p.stderr_text())


if __name__ == "__main__":
    unittest.main(verbosity=2)
