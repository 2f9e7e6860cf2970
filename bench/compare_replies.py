#!/usr/bin/python3
"""Compares the replies of two builds of the "search" command, reply for
reply: runs nalvo_bench_search of each build once per query over the same
index and profile folder, and prints how many replies are the same byte for
byte apart from elapsed_ms, and the first ones that differ.

The queries are those given, those of each --queries FILE (one a line; an
empty line is the empty query) and, with
--misspell N, N misspellings of the index's own vocabulary (one to three
edits of a term of four or more letters, its first letter kept; a fixed seed,
so two runs compare the same words), which make the correction step run.

  bench/compare_replies.py OLD_BENCH NEW_BENCH --db FILE --home DIR
      [--queries FILE]... [--misspell N] [QUERY...]"""

import argparse
import random
import re
import sqlite3
import subprocess
import sys

ELAPSED = re.compile(r',"elapsed_ms":[^,}]*}$')


def replies(bench, db, home, queries):
    out = subprocess.run([bench, "--db", db, "--home", home, "--repeat", "1", "--", *queries],
                         capture_output=True, text=True, check=True).stdout
    lines = [line for line in out.splitlines() if line.startswith("{")]
    if len(lines) != len(queries):
        sys.exit(f"{bench}: {len(lines)} replies for {len(queries)} queries")
    return [ELAPSED.sub("}", line) for line in lines]


def misspellings(db, n, seed=7):
    c = sqlite3.connect(f"file:{db}?mode=ro", uri=True)
    terms = [t for (t,) in c.execute("SELECT term FROM vocab WHERE length(term) >= 4 AND term GLOB '[a-z]*'")]
    c.close()
    rng = random.Random(seed)
    letters = "abcdefghijklmnopqrstuvwxyz"
    out = []
    while len(out) < n and terms:
        w = list(rng.choice(terms))
        for _ in range(rng.randint(1, 3)):
            at = rng.randrange(1, len(w))
            kind = rng.randrange(4)
            if kind == 0 and len(w) > 4:
                del w[at]
            elif kind == 1:
                w.insert(at, rng.choice(letters))
            elif kind == 2 and at + 1 < len(w):
                w[at], w[at + 1] = w[at + 1], w[at]
            else:
                w[at] = rng.choice(letters)
        out.append("".join(w))
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("old")
    ap.add_argument("new")
    ap.add_argument("--db", required=True)
    ap.add_argument("--home", required=True)
    ap.add_argument("--queries", action="append", default=[])
    ap.add_argument("--misspell", type=int, default=0)
    ap.add_argument("query", nargs="*")
    a = ap.parse_args()
    queries = list(a.query)
    for name in a.queries:
        with open(name) as f:
            queries += [line.rstrip("\n") for line in f]
    queries += misspellings(a.db, a.misspell)
    old = replies(a.old, a.db, a.home, queries)
    new = replies(a.new, a.db, a.home, queries)
    differ = [(q, o, n) for q, o, n in zip(queries, old, new) if o != n]
    corrected = sum('"correction":null' not in n for n in new)
    print(f"{len(queries)} queries, {len(queries) - len(differ)} replies the same byte for byte apart from "
          f"elapsed_ms, {len(differ)} differ; {corrected} replies name a correction")
    for q, o, n in differ[:5]:
        print(f"query {q!r}:\n  old {o[:600]}\n  new {n[:600]}")
    return 1 if differ else 0


if __name__ == "__main__":
    sys.exit(main())
