#!/usr/bin/env python3
"""Warm runs with --cache beside runs without it, shape by shape.

usage: cache_targets.py [--runs N] [--cpus all,0,0-1] [--dir CORPORA] SORV [SHAPE...]

For each shape (default: every one of bench/run.py's, and "usr" for the
live /usr) and each pinning, farm-bench pairs, in turn:
  first      a first run with a new cache (its files removed before each
             run) against a run without the cache;
  unchanged  a re-run over the unchanged tree, from a cache the run before
             made, against a run without the cache.
It prints one line a cell: the medians of the pairs' wall and processor
time ratios. Every cached report is checked to be the plain one's first.
"""
import argparse
import os
import re
import subprocess
import sys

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


def pair(a, b, runs):
    out = subprocess.run(["farm-bench", "-n", str(runs), "--timeout", "1800", "--vs", b, "--", "sh", "-c", a],
                         capture_output=True, text=True).stdout
    got = {}
    for kind in ("wall", "cpu"):
        m = re.search(r"A/B %s\s+([\d.]+)\s+([\d.]+)\s+([\d.]+)" % kind, out)
        got[kind] = (float(m.group(2)), float(m.group(1)), float(m.group(3))) if m else None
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
