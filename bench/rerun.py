#!/usr/bin/env python3
"""Re-runs with --cache beside runs without it, on files not in memory.

usage: rerun.py [--runs N] [--change PERCENT] [--option OPT]... SORV DIR CACHE_FILE

For DIR (a tree of the benchmark's corpus, or any other) it prints, each
as the median of N runs in pairs (with the cache, then without), after the
file pages of DIR were dropped (drop_pages.py; the cache's own file stays
in memory): the wall and processor seconds, and the bytes of DIR's files
in memory after the run (fincore), which is what the run read of them.

  first      the first run with a new cache against a run without one
  unchanged  a re-run of an unchanged tree against a run without the cache
  changed    with --change P: P percent of the candidates get one byte of
             their middle changed, size and mtime put back, before each
             pair (DIR is written to: give it a copy)

Every report is checked to be the same as the run without the cache's.
Each --option is given to both runs (--option=-x for `sorv -x /`).
"""
import argparse
import os
import random
import resource
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def files_of(top):
    out = []
    for d, _, names in os.walk(top):
        for n in names:
            p = os.path.join(d, n)
            if os.path.isfile(p) and not os.path.islink(p):
                out.append(p)
    return out


def drop(top):
    subprocess.run([sys.executable, os.path.join(HERE, "drop_pages.py"), top], check=True)


def resident_bytes(files):
    total = 0
    for i in range(0, len(files), 2000):
        r = subprocess.run(["fincore", "--bytes", "--noheadings", "--raw", "-o", "RES"] + files[i:i + 2000],
                           capture_output=True, text=True)
        total += sum(int(x) for x in r.stdout.split())
    return total


def timed(cmd):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    if r.returncode != 0 or r.stderr:
        sys.exit("run failed: %s: %s" % (cmd, r.stderr.decode(errors="replace")))
    return wall, cpu, r.stdout


def candidates(files):
    by_size = {}
    for p in files:
        by_size.setdefault(os.path.getsize(p), []).append(p)
    return [p for group in by_size.values() if len(group) > 1 for p in group if os.path.getsize(p) > 0]


def change(paths, percent, rng):
    for p in rng.sample(paths, max(1, len(paths) * percent // 100)):
        st = os.stat(p)
        with open(p, "r+b") as f:
            f.seek(st.st_size // 2)
            b = f.read(1)
            f.seek(st.st_size // 2)
            f.write(bytes([b[0] ^ 1]))
        os.utime(p, ns=(st.st_atime_ns, st.st_mtime_ns))
    time.sleep(2.1)  # the changed files' ctime older than the runs' reads by the margin


def measure(mode, sorv, top, cache, runs, percent, options):
    files = files_of(top)
    plain_cmd, cached_cmd = [sorv] + options + [top], [sorv, "--cache=" + cache] + options + [top]
    rng = random.Random(20)
    cands = candidates(files) if mode == "changed" else []
    if mode != "first":
        subprocess.run(cached_cmd, check=True, stdout=subprocess.DEVNULL)
    rows = {"cached": [], "plain": []}
    for _ in range(runs):
        if mode == "first":
            for suffix in ("", "-wal", "-shm"):
                if os.path.exists(cache + suffix):
                    os.unlink(cache + suffix)
        if mode == "changed":
            change(cands, percent, rng)
        drop(top)
        wall, cpu, out = timed(cached_cmd)
        rows["cached"].append((wall, cpu, resident_bytes(files)))
        drop(top)
        pwall, pcpu, pout = timed(plain_cmd)
        rows["plain"].append((pwall, pcpu, resident_bytes(files)))
        if out != pout:
            sys.exit("the report with the cache differs")
    med = {k: [statistics.median(x[i] for x in v) for i in range(3)] for k, v in rows.items()}
    ratios = [statistics.median(c[i] / p[i] if p[i] else 0 for c, p in zip(rows["cached"], rows["plain"]))
              for i in range(3)]
    print("%-9s cached wall %.3f s cpu %.3f s read %.1f MiB | plain wall %.3f s cpu %.3f s read %.1f MiB"
          " | ratio wall %.3f cpu %.3f read %.4f" % (mode, med["cached"][0], med["cached"][1],
                                                     med["cached"][2] / 2**20, med["plain"][0], med["plain"][1],
                                                     med["plain"][2] / 2**20, ratios[0], ratios[1], ratios[2]))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--change", type=int, default=0)
    ap.add_argument("--option", action="append", default=[])
    ap.add_argument("sorv")
    ap.add_argument("dir")
    ap.add_argument("cache")
    a = ap.parse_args()
    for mode in ["first", "unchanged"] + (["changed"] if a.change else []):
        measure(mode, a.sorv, a.dir, a.cache, a.runs, a.change, a.option)


if __name__ == "__main__":
    main()
