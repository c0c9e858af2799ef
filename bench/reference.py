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

and prints the median wall and processor time of each, the bytes of the
files in memory after it (fincore: what it read), and their ratios.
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


def resident_bytes(files):
    total = 0
    for i in range(0, len(files), 2000):
        r = subprocess.run(["fincore", "--bytes", "--noheadings", "--raw", "-o", "RES"] + files[i:i + 2000],
                           capture_output=True, text=True)
        total += sum(int(x) for x in r.stdout.split())
    return total


def timed(cmd, files, tops):
    drop(*tops)
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    r = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if r.returncode != 0 or r.stderr:
        sys.exit("run failed: %s: %s" % (cmd, r.stderr.decode(errors="replace")))
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return wall, cpu, resident_bytes(files)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", default="/tmp/sorv-reference-bench")
    ap.add_argument("--sorv", default=os.path.join(ROOT, "build", "sorv"))
    ap.add_argument("--runs", type=int, default=5)
    a = ap.parse_args()
    huge, small = build(a.dir)
    files = files_of(huge, small)
    runs = {"plain": [], "reference": []}
    for _ in range(a.runs):
        runs["plain"].append(timed([a.sorv, small, huge], files, [huge, small]))
        runs["reference"].append(timed([a.sorv, "--reference=" + small, huge], files, [huge, small]))
    med = {k: [statistics.median(r[i] for r in v) for i in range(3)] for k, v in runs.items()}
    for k in ("plain", "reference"):
        print("%-9s wall %.3f s  cpu %.3f s  read %.1f MiB" % (k, med[k][0], med[k][1], med[k][2] / 2**20))
    print("ratio     wall %.3f    cpu %.3f    read %.4f" %
          tuple(med["reference"][i] / med["plain"][i] for i in range(3)))


if __name__ == "__main__":
    main()
