"""The whole program as a user meets it: started under a real X server with a
window manager and a session bus, in a home of its own with real files."""

import os
import re
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness as h  # noqa: E402

FILES = {
    "Documents/budget_2023_report.txt": "quarterly budget figures for the north region\n",
    "Desktop/notes.txt": "meeting notes about the annual review\n",
    "Downloads/scan_2023_receipt.txt": "a scanned receipt\n",
}


class ProgramTest(h.ProgramTestCase):
    FILES = FILES

    def assert_no_page_errors(self, program):
        self.assertEqual(program.errors(), [], program.stderr_text())

    def search(self, query, first, note=None):
        """Types query in place of the field's text and waits until the page
        has it and lists first (a name) at the top, and shows note if given."""
        h.key("ctrl+a")
        h.type_text(query)
        h.wait_for(lambda: h.search_text() == query, what="the query in the search field")
        h.wait_first_row(first)
        if note:
            h.wait_for(lambda: note in h.page_texts(), what=note)

    def search_and_open(self, query, first, note=None):
        self.search(query, first, note)
        h.key("Return")

    def test_starts_shown_centred_frameless_above_and_not_in_taskbar(self):
        p = self.start()
        wid = h.wait_ready()
        g = h.geometry(wid)
        self.assertEqual((g["w"], g["h"]), (h.WIN_W, h.WIN_H))
        self.assertEqual((g["x"], g["y"]), ((h.SCREEN_W - h.WIN_W) // 2, (h.SCREEN_H - h.WIN_H) // 2))
        state = h.xprop(wid, "_NET_WM_STATE")
        self.assertIn("_NET_WM_STATE_ABOVE", state)
        self.assertIn("_NET_WM_STATE_SKIP_TASKBAR", state)
        # Motif hints: flags with the decorations bit, and no decorations.
        hints = h.xprop(wid, "_MOTIF_WM_HINTS").split("=")[1].split(",")
        self.assertEqual(int(hints[2], 16), 0, hints)
        time.sleep(1.0)  # for an error the page may still report
        self.assert_no_page_errors(p)
        self.assertTrue(p.alive())

    def test_typing_finds_files_and_enter_opens_the_first(self):
        p = self.start()
        h.wait_ready()
        cases = [
            ("annual review", "Desktop/notes.txt", None),  # words inside a file
            ("budgt", "Documents/budget_2023_report.txt", "Showing results for budget"),  # a typo, corrected
            ("scan_2023", "Downloads/scan_2023_receipt.txt", None),  # part of a name
        ]
        for query, rel, note in cases:
            with self.subTest(query=query):
                if not h.visible_window():
                    self.show_again()
                before = len(self.home.opened())
                self.search_and_open(query, os.path.basename(rel), note)
                h.wait_for(lambda: len(self.home.opened()) > before, what="the file to be opened")
                self.assertEqual(self.home.opened()[-1], os.path.join(self.home.root, rel))
                h.wait_hidden()  # opening a result hides the window
        self.assert_no_page_errors(p)

    def show_again(self):
        second = h.Program(self.home)
        self.assertEqual(second.wait(), 0)
        second.stop()
        return h.wait_ready()

    def start_file_manager(self, log):
        """A file manager that writes the URIs it is asked to show to log, until the test ends."""
        fm = h.subprocess.Popen(["/usr/bin/python3", os.path.join(os.path.dirname(__file__), "fake_file_manager.py"),
                                 log], stdout=h.subprocess.PIPE, text=True)

        def stop():
            fm.kill()
            fm.wait()
            fm.stdout.close()
        self.addCleanup(stop)
        self.assertEqual(fm.stdout.readline().strip(), "ready")

    def test_ctrl_enter_reveals_in_the_file_manager_and_ctrl_shift_c_copies_the_path(self):
        log = os.path.join(self.home.root, "revealed.log")
        self.start_file_manager(log)
        p = self.start()
        h.wait_ready()
        path = os.path.join(self.home.root, "Documents/budget_2023_report.txt")
        self.search("budget", "budget_2023_report.txt")
        h.key("ctrl+shift+c")
        h.wait_for(lambda: h.clipboard_text() == path, what="the path on the clipboard")
        self.assertTrue(h.visible_window())  # copying keeps the window
        h.key("ctrl+Return")
        h.wait_for(lambda: os.path.exists(log), what="the file manager to be asked")
        with open(log) as f:
            self.assertEqual(f.read().split(), ["file://" + h.quote_uri_path(path)])
        h.wait_hidden()
        self.assert_no_page_errors(p)

    def test_enter_on_a_file_that_no_application_opens_shows_it_in_its_folder(self):
        # The system's data folders without its applications: here only the
        # home's opener of text files is registered, and nothing opens a Word
        # document.
        system = os.path.join(self.home.root, "system-data")
        os.makedirs(system)
        for name in os.listdir("/usr/share"):
            if name != "applications":
                os.symlink(os.path.join("/usr/share", name), os.path.join(system, name))
        letter = self.home.write("Documents/quarterly letter.docx", "not really a Word document")
        log = os.path.join(self.home.root, "revealed.log")
        self.start_file_manager(log)
        p = self.start(XDG_DATA_DIRS=system)
        h.wait_ready()
        self.search_and_open("letter", "quarterly letter.docx")
        h.wait_for(lambda: os.path.exists(log), what="the file manager to be asked")
        with open(log) as f:
            self.assertEqual(f.read().split(), ["file://" + h.quote_uri_path(letter)])
        h.wait_hidden()
        self.assertEqual(self.home.opened(), [])
        self.assert_no_page_errors(p)

    def test_second_launch_shows_the_running_window_and_exits_0(self):
        first = self.start()
        h.wait_ready()
        for args in ([], ["--background"]):
            with self.subTest(args=args):
                h.key("Escape")  # an empty query: Escape hides the window
                h.wait_hidden()
                second = h.Program(self.home, *args)
                self.assertEqual(second.wait(), 0)
                second.stop()
                h.wait_ready()
        self.assertTrue(first.alive())

    def test_without_a_session_bus_a_second_copy_says_that_one_runs_and_exits_0(self):
        # A bus address that leads nowhere; and no address at all, where GLib
        # would start a bus of its own with dbus-launch (here one that fails).
        tools = os.path.join(self.home.root, "tools")
        os.makedirs(tools)
        with open(os.path.join(tools, "dbus-launch"), "w") as f:
            f.write("#!/bin/sh\nexit 1\n")
        os.chmod(os.path.join(tools, "dbus-launch"), 0o755)
        runtime = os.path.join(self.home.root, "runtime")
        os.makedirs(runtime, mode=0o700)
        nowhere = self.home.env(DBUS_SESSION_BUS_ADDRESS="unix:path=" + os.path.join(self.home.root, "no-bus"))
        nowhere.pop("XDG_RUNTIME_DIR", None)
        unset = self.home.env(PATH=tools + ":" + os.environ["PATH"], XDG_RUNTIME_DIR=runtime)
        unset.pop("DBUS_SESSION_BUS_ADDRESS")
        # The lock lies in the runtime folder, else in the user's cache folder.
        cases = [("address nowhere", nowhere, os.path.join(self.home.root, ".cache", "com.korvanti.Nalvo.lock")),
                 ("no address", unset, os.path.join(runtime, "com.korvanti.Nalvo.lock"))]
        for what, env, lock in cases:
            with self.subTest(what):
                first = h.Program(self.home, env=env)
                self.programs.append(first)
                h.wait_visible()
                for args in ([], ["--background"]):
                    second = h.Program(self.home, *args, env=env)
                    self.programs.append(second)
                    self.assertEqual(second.wait(), 0)
                    self.assertEqual(second.stderr_text(), "Korvanti Nalvo is already running\n")
                self.assertTrue(first.alive())
                self.assertEqual(len(h.window_ids()), 1)
                self.assertTrue(os.path.exists(lock))
                first.stop()
                h.wait_hidden()

    def test_version_flag_checks_the_folder_and_touches_nothing_else(self):
        version = lambda folder: subprocess.run(  # noqa: E731
            [os.path.join(folder, "korvanti-nalvo"), "--version"], env=self.home.env(),
            capture_output=True, text=True, timeout=30)
        folder = os.path.dirname(os.path.realpath(h.program_path()))
        r = version(folder)
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "1.1.0\n", ""))
        self.assertFalse(os.path.exists(os.path.join(self.home.data, "Korvanti Nalvo")), "no index is made")
        # A running copy hears nothing of it.
        first = self.start("--background")
        h.wait_for(lambda: os.path.exists(self.home.index_db), what="the index database")
        r = version(folder)
        self.assertEqual((r.returncode, r.stdout), (0, "1.1.0\n"))
        time.sleep(1.5)  # no window comes
        self.assertEqual(h.window_ids(), [])
        self.assertTrue(first.alive())

        # A folder that lacks the program module, and the release script's
        # refusal of such a folder and of one of another version.
        copy = os.path.join(self.home.root, "copy")
        os.makedirs(copy)
        for name in ("korvanti-nalvo", "libnalvo-desktop.so", "nalvo-pdf-helper"):
            shutil.copy2(os.path.join(folder, name), copy)
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "scripts", "make-release.sh")
        release = lambda v: h.run("bash", script, "--folder", copy, "--version", v, "--base-url",  # noqa: E731
                                  "https://127.0.0.1/", "--secret-key", "/nonexistent", "--out",
                                  os.path.join(self.home.root, "out"))
        r = release("1.1.1")
        self.assertEqual(r.returncode, 1)
        self.assertIn('is version "1.1.0", not 1.1.1', r.stderr)
        os.remove(os.path.join(copy, "libnalvo-desktop.so"))
        r = version(copy)
        self.assertEqual((r.returncode, r.stdout), (1, ""))
        self.assertIn("libnalvo-desktop.so is missing", r.stderr)
        r = release("1.1.0")
        self.assertEqual(r.returncode, 1)
        self.assertIn("libnalvo-desktop.so is missing", r.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.home.root, "out")))

    def test_background_flag_is_the_exact_argument(self):
        cases = [
            (["--background"], False),
            (["--other", "--background"], False),
            (["--Background"], True),
            (["--background=1"], True),
            (["-background"], True),
        ]
        for args, shown in cases:
            with self.subTest(args=args):
                p = self.start(*args)
                if shown:
                    h.wait_visible()
                else:
                    # Indexing starts all the same: the database appears.
                    h.wait_for(lambda: os.path.exists(self.home.index_db), what="the index database")
                    time.sleep(1.5)  # no window comes
                    self.assertEqual(h.window_ids(), [])
                    self.assertTrue(p.alive())
                p.stop()

    def test_losing_the_focus_or_a_close_request_hides_and_the_program_stays(self):
        p = self.start()
        wid = h.wait_ready()
        other = h.subprocess.Popen(["xmessage", "-name", "other", "another program"])
        try:
            other_wid = h.wait_for(lambda: h.run("xdotool", "search", "--onlyvisible", "--class", "xmessage")
                                   .stdout.split(), what="the other window")[0]
            h.run("xdotool", "windowactivate", other_wid)
            h.wait_hidden()
            # The window manager's Alt+Tab takes the focus inside a keyboard grab.
            self.show_again()
            h.run("xdotool", "keydown", "alt", "key", "Tab", check=True)
            time.sleep(0.3)
            h.run("xdotool", "keyup", "alt", check=True)
            h.wait_hidden()
        finally:
            other.kill()
            other.wait()
        wid = self.show_again()
        h.wait_focused(wid)
        h.key("alt+F4")
        h.wait_hidden()
        time.sleep(0.5)
        self.assertTrue(p.alive())

    def test_the_brand_chip_drags_the_window_and_the_rest_does_not(self):
        p = self.start()
        wid = h.wait_ready()
        g = h.geometry(wid)
        for (x, y), moves in (((g["w"] - 48, 32), True), ((g["w"] // 2, g["h"] // 2), False)):
            with self.subTest(at=(x, y)):
                before = h.geometry(wid)
                h.run("xdotool", "mousemove", str(before["x"] + x), str(before["y"] + y), check=True)
                h.run("xdotool", "mousedown", "1", check=True)
                for step in range(1, 11):
                    h.run("xdotool", "mousemove", str(before["x"] + x + 6 * step), str(before["y"] + y + 4 * step))
                    time.sleep(0.03)
                h.run("xdotool", "mouseup", "1", check=True)
                if moves:  # the window manager takes over a step or two into the drag
                    h.wait_for(lambda: h.geometry(wid)["x"] - before["x"] >= 40 and
                               h.geometry(wid)["y"] - before["y"] >= 25, what="the window to move")
                    self.assertTrue(h.visible_window())  # a move is no loss of the focus
                else:
                    time.sleep(0.3)  # the window stays
                    after = h.geometry(wid)
                    self.assertEqual((after["x"], after["y"]), (before["x"], before["y"]))
        self.assert_no_page_errors(p)

    def test_an_index_that_cannot_be_opened_shows_no_window_until_it_can(self):
        os.makedirs(self.home.index_db)  # a folder where the database file belongs
        p = self.start()
        time.sleep(2.0)  # no window comes
        self.assertEqual(h.window_ids(), [])
        self.assertTrue(p.alive())
        os.rmdir(self.home.index_db)
        self.show_again()
        self.assert_no_page_errors(p)

    def test_the_first_indexing_shows_the_wait_screen_with_a_grouped_count(self):
        # Enough files for the first scan to take a while: 150 folders of 1,000.
        for d in range(150):
            folder = os.path.join(self.home.root, "Documents", f"batch {d:03d}")
            os.makedirs(folder)
            for i in range(1000):
                open(os.path.join(folder, f"f{i:04d}.dat"), "w").close()
        p = self.start()
        h.wait_visible()
        counts = re.compile(r"^\d{1,3}(,\d{3})+ files and folders so far$")
        h.wait_for(lambda: any(counts.match(t) for t in h.page_texts()), step=0.05,
                   what="the wait screen's count with digit grouping")
        self.assertIn("Please wait while Korvanti Nalvo indexes your PC's files\u2026", h.page_texts())
        h.wait_for(lambda: any(t.endswith("items indexed \u00b7 Alt+Space to search") for t in h.page_texts()), 60,
                   what="the first indexing to end")
        self.assert_no_page_errors(p)

    def test_screenshots_in_the_light_and_the_dark_scheme(self):
        shots = os.environ.get("NALVO_SHOT_DIR")
        for scheme, theme in (("light", "Adwaita"), ("dark", "Adwaita:dark")):
            with self.subTest(scheme=scheme):
                p = self.start(GTK_THEME=theme)
                h.wait_ready()
                self.search("report", "budget_2023_report.txt")
                if shots:
                    os.makedirs(shots, exist_ok=True)
                    h.screenshot(os.path.join(shots, f"search-{scheme}.png"))
                self.assert_no_page_errors(p)
                p.stop()


if __name__ == "__main__":
    unittest.main(verbosity=2)
