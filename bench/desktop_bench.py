#!/usr/bin/python3
"""Times the desktop program as a user meets it and prints the figures:
  - start to shown: from the process start to the search window shown with
    its page drawn and the focus, over RUNS starts;
  - show request to focused window: from a second launch (with the window
    hidden) to the window mapped with the focus, over RUNS requests;
  - the resident memory of the program and of its web processes, idle, with
    ENTRIES real files indexed.
Run it inside a desktop of its own:
  scripts/with-desktop.sh bench/desktop_bench.py PROGRAM [--runs N] [--entries N]"""

import argparse
import os
import sqlite3
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "app", "tests", "program"))
import harness as h  # noqa: E402


def summary(name, values_ms):
    values_ms = sorted(values_ms)
    p50 = statistics.median(values_ms)
    print(f"{name}: runs {len(values_ms)}  p50 {p50:.0f} ms  min {values_ms[0]:.0f} ms  max {values_ms[-1]:.0f} ms")


def make_tree(home, entries):
    """entries real files (and their folders) below Documents."""
    per_folder = 200
    made = 0
    base = os.path.join(home.root, "Documents")
    folder = 0
    while made < entries:
        d = os.path.join(base, f"project {folder // 50:03d}", f"part_{folder:05d}")
        os.makedirs(d, exist_ok=True)
        made += 1
        for i in range(min(per_folder, entries - made)):
            open(os.path.join(d, f"report {folder:05d}-{i:03d}.dat"), "w").close()
            made += 1
        folder += 1


def rss_kb(pid, field="VmRSS"):
    """A memory figure of /proc/PID/status in KiB: VmRSS in all, RssAnon (the
    process's own memory) or RssFile (mapped files, the index among them)."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except FileNotFoundError:
        pass
    return 0


def descendants(pid):
    kids = []
    for p in os.listdir("/proc"):
        if not p.isdigit():
            continue
        try:
            with open(f"/proc/{p}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (FileNotFoundError, ProcessLookupError, ValueError):
            continue
        if ppid == pid:
            kids.append(int(p))
    out = list(kids)
    for k in kids:
        out += descendants(k)
    return out


def process_name(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except FileNotFoundError:
        return "?"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("program")
    ap.add_argument("--runs", type=int, default=10)
    ap.add_argument("--entries", type=int, default=100_000)
    a = ap.parse_args()
    os.environ["NALVO_PROGRAM"] = os.path.abspath(a.program)

    home = h.Home({"Documents/budget_2023_report.txt": "quarterly budget\n"})
    try:
        # A first start creates and fills the index, so that every timed start
        # opens an existing one, as a user's does.
        p = h.Program(home)
        h.wait_ready()
        p.stop()

        starts = []
        for _ in range(a.runs):
            p = h.Program(home)
            h.wait_shown(step=0.005)
            starts.append((time.monotonic() - p.started) * 1000)
            p.stop()
            h.wait_hidden()
        summary("start to shown (page drawn, focused)", starts)

        p = h.Program(home)
        wid = h.wait_ready()
        shows = []
        for _ in range(a.runs):
            h.key("Escape")
            h.wait_hidden()
            time.sleep(0.2)
            t0 = time.monotonic()
            second = h.Program(home)
            h.wait_for(lambda: h.active_window() == wid and h.visible_window() == wid, 10, step=0.002,
                       what="the window to be focused")
            shows.append((time.monotonic() - t0) * 1000)
            second.wait()
            second.stop()
        summary("show request (second launch) to focused window", shows)
        p.stop()
        h.wait_hidden()

        print(f"making {a.entries:,} files ...", flush=True)
        make_tree(home, a.entries)
        p = h.Program(home, "--background")
        db = os.path.join(home.data, "Korvanti Nalvo", "index.sqlite")
        t0 = time.monotonic()

        def indexed():
            try:
                c = sqlite3.connect(f"file:{db}?mode=ro", uri=True, timeout=1)
                n = c.execute("SELECT count(*) FROM files").fetchone()[0]
                c.close()
                return n >= a.entries
            except sqlite3.Error:
                return False

        h.wait_for(indexed, 600, step=0.5, what="the index to hold every entry")
        print(f"first scan of {a.entries:,} entries: {time.monotonic() - t0:.1f} s")
        second = h.Program(home)  # the window and its page, as the user has them
        second.wait()
        second.stop()
        h.wait_ready()
        h.key("Escape")
        time.sleep(10)  # idle
        total = 0
        for pid in [p.proc.pid] + descendants(p.proc.pid):
            kb = rss_kb(pid)
            total += kb
            print(f"  {process_name(pid)} (pid {pid}): {kb / 1024:.1f} MiB "
                  f"(own {rss_kb(pid, 'RssAnon') / 1024:.1f}, mapped files {rss_kb(pid, 'RssFile') / 1024:.1f}, "
                  f"shared memory {rss_kb(pid, 'RssShmem') / 1024:.1f})")
        print(f"resident memory idle, {a.entries:,} entries indexed: {total / 1024:.1f} MiB in all")
        p.stop()
    finally:
        home.remove()


if __name__ == "__main__":
    main()
