#!/usr/bin/env python3
"""Bytes read with --reference: a small reference folder against a huge tree.

usage: python3 bench/reference.py [--dir DIR] [--sorv BINARY] [--runs N]

Builds in DIR (default /tmp/sorv-reference-bench), from a fixed seed, HUGE:
100,000 files of 100 B to 64 KiB (sizes spread evenly on a log scale) in
1,000 folders, a tenth of them copies of others; and SMALL: 100 files
copied from HUGE. Then times, cold (every file's pages dropped before each
run, as bench/rerun.py does) and in turn:

  sorv SMALL HUGE               every size shared by two files is read
  sorv --reference=SMALL HUGE   only sizes SMALL has can make a group

and, as the peer that knows reference folders, rmlint with SMALL tagged
(`rmlint -T df --keep-all-tagged --must-match-tagged HUGE // SMALL`) when
it is installed; each pinned to one, two and all processors (--cpus). It
prints the median wall and processor time of each, its peak resident
size, the bytes of the files in memory after it (fincore: what it read),
and the ratios to the run without --reference.
"""
import argparse
import os
import random
import resource
import shutil
import statistics
import subprocess
import sys
import time

from rerun import resident_bytes  # the bytes of the files in memory (fincore)

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
FILES, FOLDERS, REFERENCES = 100_000, 1_000, 100


def build(top):
    huge, small = os.path.join(top, "HUGE"), os.path.join(top, "SMALL")
    if os.path.isdir(small):
        return huge, small
    shutil.rmtree(top, ignore_errors=True)
    rng = random.Random(28)
    paths = []
    for i in range(FILES):
        folder = os.path.join(huge, "d%03d" % (i % FOLDERS))
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, "f%06d" % i)
        if paths and rng.random() < 0.1:
            shutil.copyfile(rng.choice(paths), path)
        else:
            size = int(100 * (65536 / 100) ** rng.random())
            with open(path, "wb") as f:
                f.write(rng.randbytes(size))
        paths.append(path)
    os.makedirs(small)
    for i, p in enumerate(rng.sample(paths, REFERENCES)):
        shutil.copyfile(p, os.path.join(small, "r%03d" % i))
    return huge, small


def drop(*tops):
    subprocess.run([sys.executable, os.path.join(HERE, "drop_pages.py"), *tops], check=True)


def files_of(*tops):
    return [os.path.join(d, n) for top in tops for d, _, names in os.walk(top) for n in names]


def timed(cmd, files, tops, cpus):
    drop(*tops)
    if cpus != "all":
        cmd = ["taskset", "-c", cpus] + cmd
    start = time.perf_counter()
    p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    err = p.stderr.read()
    _, status, use = os.wait4(p.pid, 0)
    wall = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0 or (err and "rmlint" not in cmd):
        sys.exit("run failed: %s: %s" % (cmd, err.decode(errors="replace")))
    return wall, use.ru_utime + use.ru_stime, use.ru_maxrss * 1024, resident_bytes(files)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", default="/tmp/sorv-reference-bench")
    ap.add_argument("--sorv", default=os.path.join(ROOT, "build", "sorv"))
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--cpus", default="0,0-1,all")
    a = ap.parse_args()
    huge, small = build(a.dir)
    files = files_of(huge, small)
    commands = {"plain": [a.sorv, small, huge], "reference": [a.sorv, "--reference=" + small, huge]}
    if shutil.which("rmlint"):
        commands["rmlint"] = ["rmlint", "-T", "df", "-o", "fdupes:stdout", "--keep-all-tagged",
                              "--must-match-tagged", huge, "//", small]
    for cpus in a.cpus.split(","):
        runs = {k: [] for k in commands}
        for _ in range(a.runs):
            for k, cmd in commands.items():
                runs[k].append(timed(cmd, files, [huge, small], cpus))
        med = {k: [statistics.median(r[i] for r in v) for i in range(4)] for k, v in runs.items()}
        print("processors %s" % cpus)
        for k in commands:
            m = med[k]
            print("  %-9s wall %.3f s  cpu %.3f s  peak %.1f MiB  read %.1f MiB | ratio wall %.3f cpu %.3f read %.4f" %
                  (k, m[0], m[1], m[2] / 2**20, m[3] / 2**20, m[0] / med["plain"][0], m[1] / med["plain"][1],
                   m[3] / med["plain"][3]))


if __name__ == "__main__":
    main()
