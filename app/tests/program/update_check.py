"""The second half of update_run.sh: starts the installed 1.1.0 program and
waits for it to update itself and run again as 1.1.1, then checks that the
new run is as clean as a fresh start: its window as the arguments say, no
child process and no descriptor of the old run, nothing on standard error."""

import collections
import filecmp
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness as h  # noqa: E402

ARGS = ["--background", "--note=two words"]
O_CLOEXEC = 0o2000000


def children(pid):
    """The child processes of pid: {child pid: its state letter}."""
    out = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            out[int(name)] = fields[0]
    return out


def descriptors(pid):
    """The descriptors of pid beyond standard input, output and error that
    would cross an exec (those without close-on-exec): the sockets and pipes
    by their own inode, which no other descriptor has, and how many of them
    are open on each other file. A run that the exec of an old one started
    holds the same files as the old one did, no more of each, when nothing
    of the old one crossed."""
    objects, files = set(), collections.Counter()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        if int(fd) < 3:
            continue
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
            with open(f"/proc/{pid}/fdinfo/{fd}") as f:
                info = dict(line.split(":", 1) for line in f.read().splitlines() if ":" in line)
        except OSError:
            continue
        if int(info.get("flags", "0").strip(), 8) & O_CLOEXEC:
            continue
        if target.startswith(("socket:", "pipe:")):
            objects.add(target)
        else:
            files[target] += 1
    return objects, files


def image(pid):
    """The inode of the executable that pid runs (it changes with an exec)."""
    return os.stat(f"/proc/{pid}/exe").st_ino


class UpdateTest(unittest.TestCase):
    def test_the_program_installs_the_newer_release_and_runs_it_with_its_arguments(self):
        home = h.Home({"Documents/notes.txt": "meeting notes\n"})
        watcher = h.Watcher(os.path.join(home.root, "watcher.log"))
        p = h.Program(home, *ARGS)
        try:
            def version():
                """The version line of the tray menu; none while no item is registered (the restart)."""
                try:
                    layout = h.json.loads(h.watcher("layout"))
                except AssertionError:
                    return None
                return next((e.get("label") for e in layout
                             if str(e.get("label", "")).startswith("Korvanti Nalvo ")), None)
            h.wait_for(lambda: h.watcher("items").strip(), what="the tray item")
            self.assertEqual(version(), "Korvanti Nalvo 1.1.0")
            pid = p.proc.pid
            old_image = image(pid)

            # What the old run holds, gathered until the update replaces it:
            # a sample counts only when the old image ran all through it.
            old_children, old_objects, old_files = set(), set(), collections.Counter()
            deadline = time.monotonic() + 150  # the first check comes a minute after start
            while True:
                try:
                    if image(pid) == old_image:
                        kids, (objects, files) = children(pid), descriptors(pid)
                        if image(pid) == old_image:
                            old_children |= set(kids)
                            old_objects |= objects
                            old_files |= files  # the most of each file at one time
                except OSError:
                    pass
                if version() == "Korvanti Nalvo 1.1.1":
                    break
                self.assertLess(time.monotonic(), deadline, "the program did not run as 1.1.1")
                time.sleep(0.3)
            self.assertTrue(p.alive())
            self.assertNotEqual(image(pid), old_image)
            self.assertTrue(old_children, "the old run had its web processes")

            with open(f"/proc/{pid}/cmdline", "rb") as f:
                argv = f.read().split(b"\0")[:-1]
            self.assertEqual([a.decode() for a in argv[1:]], ARGS)
            folder = os.path.dirname(os.path.realpath(h.program_path()))
            for name in ("korvanti-nalvo", "libnalvo-desktop.so", "nalvo-pdf-helper"):
                self.assertTrue(filecmp.cmp(os.path.join(folder, name),
                                            os.path.join(os.environ["NALVO_NEW_FOLDER"], name), shallow=False), name)
            self.assertEqual([x for x in os.listdir(os.path.dirname(folder)) if x.startswith(".")], [],
                             "nothing of the install is left beside the program folder")

            # Started with --background, the new run keeps its window hidden.
            time.sleep(2)
            self.assertEqual(h.window_ids(), [])
            # Nothing of the old run is left in the new one.
            kids = children(pid)
            with self.subTest("zombie children"):
                self.assertEqual({k: s for k, s in kids.items() if s == "Z"}, {})
            with self.subTest("children of the old run"):
                self.assertEqual(set(kids) & old_children, set())
            objects, files = descriptors(pid)
            with self.subTest("sockets and pipes of the old run"):
                self.assertEqual(objects & old_objects, set())
            with self.subTest("more descriptors of a file than the old run had"):
                self.assertEqual({f: n for f, n in files.items() if old_files[f] and n > old_files[f]}, {})

            # The running copy is the new one: a second launch hands over to it.
            second = h.Program(home)
            self.assertEqual(second.wait(), 0)
            second.stop()
            h.wait_ready()
            with self.subTest("standard error of both runs"):
                said = [line for line in p.stderr_text().splitlines() if "CRITICAL" in line or "WARNING" in line]
                self.assertEqual(said, [])
        finally:
            p.stop()
            watcher.stop()
            home.remove()


if __name__ == "__main__":
    unittest.main(verbosity=2)
