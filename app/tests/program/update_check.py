"""The second half of update_run.sh: starts the installed 1.1.0 program and
waits for it to update itself and run again as 1.1.1."""

import filecmp
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness as h  # noqa: E402

ARGS = ["--background", "--note=two words"]


class UpdateTest(unittest.TestCase):
    def test_the_program_installs_the_newer_release_and_runs_it_with_its_arguments(self):
        home = h.Home({"Documents/notes.txt": "meeting notes\n"})
        watcher = h.Watcher(os.path.join(home.root, "watcher.log"))
        p = h.Program(home, *ARGS)
        try:
            version = lambda: next((e.get("label") for e in h.json.loads(h.watcher("layout"))  # noqa: E731
                                    if str(e.get("label", "")).startswith("Korvanti Nalvo ")), None)
            h.wait_for(lambda: h.watcher("items").strip(), what="the tray item")
            self.assertEqual(version(), "Korvanti Nalvo 1.1.0")
            # The first check comes a minute after start.
            h.wait_for(lambda: h.watcher("items").strip() and version() == "Korvanti Nalvo 1.1.1", 150, step=1,
                       what="the program to run as 1.1.1")
            self.assertTrue(p.alive())
            with open(f"/proc/{p.proc.pid}/cmdline", "rb") as f:
                argv = f.read().split(b"\0")[:-1]
            self.assertEqual([a.decode() for a in argv[1:]], ARGS)
            folder = os.path.dirname(os.path.realpath(h.program_path()))
            for name in ("korvanti-nalvo", "libnalvo-desktop.so", "nalvo-pdf-helper"):
                self.assertTrue(filecmp.cmp(os.path.join(folder, name),
                                            os.path.join(os.environ["NALVO_NEW_FOLDER"], name), shallow=False), name)
            self.assertEqual([x for x in os.listdir(os.path.dirname(folder)) if x.startswith(".")], [],
                             "nothing of the install is left beside the program folder")
            # The running copy is the new one: a second launch hands over to it.
            second = h.Program(home)
            self.assertEqual(second.wait(), 0)
            second.stop()
            h.wait_ready()
        finally:
            p.stop()
            watcher.stop()
            home.remove()


if __name__ == "__main__":
    unittest.main(verbosity=2)
