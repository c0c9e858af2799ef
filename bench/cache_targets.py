#!/usr/bin/env python3
"""Warm runs with --cache beside runs without it, shape by shape.

usage: cache_targets.py [--runs N] [--cpus all,0,0-1] [--dir CORPORA] SORV [SHAPE...]

For each shape (default: every one of bench/run.py's, and "usr" for the
live /usr) and each pinning, it times pairs of runs, one command and then
the other, after a run of each that is not counted:
  first      a first run with a new cache (its files removed before each
             run) against a run without the cache;
  unchanged  a re-run over the unchanged tree, from a cache the run before
             made, against a run without the cache.
It prints one line a cell: the medians (and range) of the pairs' wall
ratios and the median of their processor time ratios. Every cached
report is checked to be the plain one's first.
"""
import argparse
import resource
import statistics
import subprocess
import sys
import time

LISTS = {"alt5k", "shuffled", "hugedir", "case1"}
SHAPES = ["real", "small", "big16", "big8", "tiny10k", "tiny100k", "tiny1m", "prefix1m", "mid16k", "photo",
          "big1g", "mid4m", "usr", "alt5k", "shuffled", "hugedir", "case1", "unreadable"]


def command(sorv, shape, corpora, extra):
    if shape == "usr":
        return "%s %s /usr" % (sorv, extra)
    if shape in LISTS:
        return "%s %s < %s/%s.lst" % (sorv, extra, corpora, shape)
    run = "%s %s %s/%s" % (sorv, extra, corpora, shape)
    # The unreadable files are unreadable to any user but root.
    return "su nobody -s /bin/sh -c '%s'" % run if shape == "unreadable" else run


def shell(cmd, cpus):
    pin = "" if cpus == "all" else "taskset -c %s " % cpus
    return "%ssh -c \"%s > /dev/null 2>&1\"" % (pin, cmd.replace('"', '\\"'))


def timed(cmd):
    """Wall and processor seconds of one run of the shell command."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    subprocess.run(cmd, shell=True)
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return wall, (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


def pair(a, b, runs):
    """Ratios a/b of `runs` pairs run in turn: (median, min, max) of the
    wall, and of the processor time."""
    timed(a)
    timed(b)
    walls, cpus = [], []
    for _ in range(runs):
        wa, ca = timed(a)
        wb, cb = timed(b)
        walls.append(wa / wb)
        cpus.append(ca / cb if cb else 0.0)
    got = {}
    for kind, xs in (("wall", walls), ("cpu", cpus)):
        got[kind] = (statistics.median(xs), min(xs), max(xs))
    return got


def same_reports(sorv, shape, corpora, cache):
    plain = subprocess.run(command(sorv, shape, corpora, ""), shell=True, capture_output=True).stdout
    cached = subprocess.run(command(sorv, shape, corpora, "--cache=" + cache), shell=True, capture_output=True).stdout
    return plain == cached


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=7)
    ap.add_argument("--cpus", default="all,0,0-1")
    ap.add_argument("--dir", default="/tmp/sorv-bench")
    ap.add_argument("sorv")
    ap.add_argument("shapes", nargs="*")
    a = ap.parse_args()
    cache = "/tmp/sorv-targets.db"
    # Readable by the user the unreadable shape runs as.
    remove = "rm -f %s %s-wal %s-shm" % (cache, cache, cache)
    for shape in a.shapes or SHAPES:
        for cpus in a.cpus.split(","):
            plain = shell(command(a.sorv, shape, a.dir, ""), cpus)
            cached = command(a.sorv, shape, a.dir, "--cache=" + cache)
            subprocess.run(remove, shell=True)
            first = pair("%s; %s" % (remove, shell(cached, cpus)), plain, a.runs)
            subprocess.run(remove, shell=True)
            subprocess.run(cached + " > /dev/null 2>&1", shell=True)
            if not same_reports(a.sorv, shape, a.dir, cache):
                sys.exit("%s: the report with the cache differs" % shape)
            again = pair(shell(cached, cpus), plain, a.runs)
            for name, got in (("first", first), ("unchanged", again)):
                w, c = got["wall"], got["cpu"]
                print("%-10s %-4s %-9s wall %s cpu %s" % (
                    shape, cpus, name, "%.2f (%.2f-%.2f)" % w if w else "-", "%.2f" % c[0] if c else "-"),
                    flush=True)


if __name__ == "__main__":
    main()
