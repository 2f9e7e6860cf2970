#!/usr/bin/python3
"""Times the desktop program as a user meets it and prints the figures:
  - start to shown: from the process start to the search window shown with
    its page drawn and the focus, over RUNS starts;
  - show request to focused window: from a second launch (with the window
    hidden) to the window mapped with the focus, over RUNS requests;
  - idle after the first scan of ENTRIES real files (a share TEXT of them small
    text files): the resident memory of the program and of its web processes,
    the main process's own (anonymous) memory, the pages of the index file
    that it holds mapped (from /proc/PID/smaps) and its threads;
  - the same idle figures after each of CHURN rounds in which 1,000 files are
    created, changed and deleted, each step waited for in the index.
Idle figures are taken once the program has used no CPU for 2 s and then
10 s more have passed.
With --idle-only the start timings are left out. With --wrap 'CMD ARGS' the
program of the idle figures runs under CMD (a heap profiler, for example
--wrap 'heaptrack -o /tmp/nalvo.heaptrack'), and the figures are taken all
the same.
Run it inside a desktop of its own:
  scripts/with-desktop.sh bench/desktop_bench.py PROGRAM [--runs N] [--entries N]
      [--text SHARE] [--docs DIR] [--churn ROUNDS] [--idle-only] [--wrap CMD]
      [--name-index-bench PATH]
With --docs a folder of real documents (bench/make_real_docs.sh) is copied
into Documents beside the generated files.
With --name-index-bench (nalvo_bench_name_index) the name index of a copy of
the scanned index is measured as that benchmark measures it."""

import argparse
import os
import random
import shlex
import shutil
import signal
import sqlite3
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "app", "tests", "program"))
import harness as h  # noqa: E402


def summary(name, values_ms):
    values_ms = sorted(values_ms)
    p50 = statistics.median(values_ms)
    print(f"{name}: runs {len(values_ms)}  p50 {p50:.0f} ms  min {values_ms[0]:.0f} ms  max {values_ms[-1]:.0f} ms")


WORDS = ("report budget meeting notes project plan review summary draft final invoice letter quarterly annual "
         "customer contract proposal schedule minutes agenda design release test results analysis market sales "
         "the of and to in is that for it as with was on be by this are or from at which not have an").split()


def text_of(rng, words):
    return " ".join(rng.choice(WORDS) for _ in range(words)) + "\n"


def make_tree(home, entries, text_share=0.0):
    """entries real files (and their folders) below Documents; a share
    text_share of the files are small text files of English-like words, the
    others empty."""
    per_folder = 200
    made = 0
    base = os.path.join(home.root, "Documents")
    folder = 0
    rng = random.Random(7)
    while made < entries:
        d = os.path.join(base, f"project {folder // 50:03d}", f"part_{folder:05d}")
        os.makedirs(d, exist_ok=True)
        made += 1
        for i in range(min(per_folder, entries - made)):
            if rng.random() < text_share:
                with open(os.path.join(d, f"notes {folder:05d}-{i:03d}.txt"), "w") as f:
                    f.write(text_of(rng, rng.randint(40, 400)))
            else:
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


def smaps_kb(pid, ending):
    """The resident KiB of pid's mappings of files whose path ends with ending."""
    total = 0
    mapped = False
    try:
        with open(f"/proc/{pid}/smaps") as f:
            for line in f:
                if "-" in line.split(" ", 1)[0]:  # a mapping's first line
                    mapped = line.rstrip("\n").endswith(ending)
                elif mapped and line.startswith("Rss:"):
                    total += int(line.split()[1])
    except FileNotFoundError:
        pass
    return total


def pss_kb(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except FileNotFoundError:
        pass
    return 0


def threads(pid):
    """The names of pid's threads with their counts, most first."""
    names = {}
    try:
        for t in os.listdir(f"/proc/{pid}/task"):
            try:
                with open(f"/proc/{pid}/task/{t}/comm") as f:
                    n = f.read().strip()
            except FileNotFoundError:
                continue
            names[n] = names.get(n, 0) + 1
    except FileNotFoundError:
        pass
    return sorted(names.items(), key=lambda kv: (-kv[1], kv[0]))


def cpu_ticks(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])
    except (FileNotFoundError, IndexError, ValueError):
        return 0


def wait_idle(pid, quiet=2.0, timeout=600):
    """Until pid has used no CPU time for quiet seconds."""
    end = time.monotonic() + timeout
    last, since = cpu_ticks(pid), time.monotonic()
    while time.monotonic() < end:
        time.sleep(0.25)
        now = cpu_ticks(pid)
        if now != last:
            last, since = now, time.monotonic()
        elif time.monotonic() - since >= quiet:
            return
    raise AssertionError("the program did not become idle")


def main_pid(proc):
    """The program's own process: the started one, or, under a wrapper, the
    descendant that runs the program."""
    for pid in [proc.pid] + descendants(proc.pid):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                argv0 = f.read().split(b"\0")[0].decode(errors="replace")
        except FileNotFoundError:
            continue
        if os.path.basename(argv0) == "korvanti-nalvo":
            return pid
    return proc.pid


IDLE_S = 10  # how long the program has done nothing when its idle figures are taken


def idle_figures(pid, label):
    wait_idle(pid)
    time.sleep(IDLE_S)
    anon = rss_kb(pid, "RssAnon")
    index = smaps_kb(pid, "/index.sqlite")
    ts = threads(pid)
    print(f"{label}: own (anonymous) {anon / 1024:.1f} MiB, index file mapped {index / 1024:.1f} MiB, "
          f"PSS {pss_kb(pid) / 1024:.1f} MiB, VmRSS {rss_kb(pid) / 1024:.1f} MiB, "
          f"threads {sum(n for _, n in ts)}", flush=True)
    return ts


def count_rows(db, where="1", args=()):
    try:
        c = sqlite3.connect(f"file:{db}?mode=ro", uri=True, timeout=1)
        n = c.execute(f"SELECT count(*) FROM files WHERE {where}", args).fetchone()[0]
        c.close()
        return n
    except sqlite3.Error:
        return -1


def churn_round(home, db, r):
    """1,000 files created, changed and deleted below Documents/churn, each
    step waited for in the index."""
    rng = random.Random(r)
    d = os.path.join(home.root, "Documents", "churn")
    os.makedirs(d, exist_ok=True)
    paths = [os.path.join(d, f"churn {r:02d}-{i:04d}" + (".txt" if i % 4 == 0 else ".dat")) for i in range(1000)]
    for p in paths:
        with open(p, "w") as f:
            f.write(text_of(rng, 50) if p.endswith(".txt") else "")
    like = f"%/churn/churn {r:02d}-%"
    h.wait_for(lambda: count_rows(db, "path LIKE ?", (like,)) == 1000, 120, step=0.25, what="the new files")
    for p in paths:
        with open(p, "w") as f:
            f.write(text_of(rng, 80) if p.endswith(".txt") else "changed\n")
    h.wait_for(lambda: count_rows(db, "path LIKE ? AND size > 0", (like,)) == 1000, 120, step=0.25,
               what="the changed files")
    for p in paths:
        os.remove(p)
    h.wait_for(lambda: count_rows(db, "path LIKE ?", (like,)) == 0, 120, step=0.25, what="the deleted files")


def name_index_memory(bench, db, entries):
    """The memory of the name index of a copy of db, as nalvo_bench_name_index
    measures it in a process of its own."""
    copy = db + ".bench-copy"
    src = sqlite3.connect(f"file:{db}?mode=ro", uri=True)
    dst = sqlite3.connect(copy)
    src.backup(dst)
    src.close()
    dst.close()
    try:
        out = subprocess.run([bench, str(entries), "--db", copy], capture_output=True, text=True).stdout
        for line in out.splitlines():
            if line.startswith("memory of the index"):
                print("  name index: " + line.split(":", 1)[1].strip().split(" (")[0])
    finally:
        for f in (copy, copy + "-wal", copy + "-shm"):
            if os.path.exists(f):
                os.remove(f)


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
    ap.add_argument("--text", type=float, default=0.0, help="share of the files that are small text files")
    ap.add_argument("--churn", type=int, default=0, help="rounds of 1,000 files created, changed, deleted")
    ap.add_argument("--idle-only", action="store_true", help="leave out the start timings")
    ap.add_argument("--wrap", default="", help="a command that the program of the idle figures runs under")
    ap.add_argument("--docs", default="", help="a folder of real documents copied into Documents as well")
    ap.add_argument("--name-index-bench", default="",
                    help="nalvo_bench_name_index, to measure the name index of a copy of the scanned index")
    a = ap.parse_args()
    os.environ["NALVO_PROGRAM"] = os.path.abspath(a.program)

    home = h.Home({"Documents/budget_2023_report.txt": "quarterly budget\n"})
    try:
        if not a.idle_only:
            start_timings(home, a.runs)
        idle_memory(home, a)
    finally:
        home.remove()


def start_timings(home, runs):
    # A first start creates and fills the index, so that every timed start
    # opens an existing one, as a user's does.
    p = h.Program(home)
    h.wait_ready()
    p.stop()

    starts = []
    for _ in range(runs):
        p = h.Program(home)
        h.wait_shown(step=0.005)
        starts.append((time.monotonic() - p.started) * 1000)
        p.stop()
        h.wait_hidden()
    summary("start to shown (page drawn, focused)", starts)

    p = h.Program(home)
    wid = h.wait_ready()
    shows = []
    for _ in range(runs):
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


def idle_memory(home, a):
    print(f"making {a.entries:,} files ({a.text:.0%} text){' and copying ' + a.docs if a.docs else ''} ...",
          flush=True)
    make_tree(home, a.entries, a.text)
    if a.docs:
        shutil.copytree(a.docs, os.path.join(home.root, "Documents", "real documents"))
    db = home.index_db
    for f in (db, db + "-wal", db + "-shm"):
        if os.path.exists(f):
            os.remove(f)
    p = h.Program(home, "--background", wrap=shlex.split(a.wrap))
    t0 = time.monotonic()

    h.wait_for(lambda: count_rows(db) >= a.entries, 1200, step=0.5, what="the index to hold every entry")
    pid = main_pid(p.proc)
    wait_idle(pid)
    entries = count_rows(db)
    print(f"first scan of {entries:,} entries: {time.monotonic() - t0:.1f} s")
    second = h.Program(home)  # the window and its page, as the user has them
    second.wait()
    second.stop()
    h.wait_ready(60)
    h.type_text("report")  # a search, as a user makes one
    time.sleep(1)
    h.key("Escape")
    h.key("Escape")
    ts = idle_figures(pid, "main process idle after the first scan")
    print("  threads: " + ", ".join(f"{n} {name}" for name, n in ts))
    total = 0
    for q in [p.proc.pid] + descendants(p.proc.pid):
        kb = rss_kb(q)
        total += kb
        print(f"  {process_name(q)} (pid {q}): {kb / 1024:.1f} MiB "
              f"(own {rss_kb(q, 'RssAnon') / 1024:.1f}, mapped files {rss_kb(q, 'RssFile') / 1024:.1f}, "
              f"shared memory {rss_kb(q, 'RssShmem') / 1024:.1f})")
    print(f"resident memory idle, {entries:,} entries indexed: {total / 1024:.1f} MiB in all")
    if a.name_index_bench:
        name_index_memory(a.name_index_bench, db, entries)
    for r in range(a.churn):
        churn_round(home, db, r)
        ts = idle_figures(pid, f"after churn round {r + 1}")
    if a.churn:
        print("  threads: " + ", ".join(f"{n} {name}" for name, n in ts))
    # The program itself is told to end (a wrapper may not pass the signal on),
    # while the files are all still there; a profiler then records it idle.
    os.kill(pid, signal.SIGTERM)
    p.stop()


if __name__ == "__main__":
    main()
