#!/usr/bin/env python3
"""What acting from a report costs: --remove --from against the actions alone.

usage: python3 bench/from_cost.py [--dir DIR] [--sorv BINARY] [--runs N] [--groups N]

The shape of bench/actions.py: N groups (default 10,000) of two identical
files of 4-64 KiB in 100 folders, written with plain writes, built afresh
in DIR (default /tmp/sorv-from-bench) before every run. Warm, run after run:

  sorv DIR                       the matching and the report
  sorv --remove DIR              the matching and the actions
  sorv --remove --from=REPORT    the actions on a --json report of DIR

and prints the medians and the ratio of the last to the actions alone
(the second less the first). --cold drops the tree's pages before each
run (bench/drop_pages.py); --cpus pins every run (taskset -c).
"""
import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def build(tree, groups):
    shutil.rmtree(tree, ignore_errors=True)
    rng = random.Random(7)
    for g in range(groups):
        data = rng.randbytes(rng.randint(4096, 65536))
        for copy in range(2):
            folder = os.path.join(tree, "d%02d" % ((2 * g + copy) % 100))
            os.makedirs(folder, exist_ok=True)
            with open(os.path.join(folder, "g%05d-%d" % (g, copy)), "wb") as f:
                f.write(data)
    subprocess.run(["sync"], check=True)


def timed(cmd, out=subprocess.DEVNULL, cold=None, cpus=None):
    if cold:
        subprocess.run([sys.executable, os.path.join(HERE, "drop_pages.py"), cold], check=True)
    if cpus:
        cmd = ["taskset", "-c", cpus] + cmd
    start = time.perf_counter()
    r = subprocess.run(cmd, stdout=out, stderr=subprocess.PIPE)
    wall = time.perf_counter() - start
    if r.returncode != 0:
        sys.exit("run failed: %s: %s" % (cmd, r.stderr.decode(errors="replace")))
    return wall


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", default="/tmp/sorv-from-bench")
    ap.add_argument("--sorv", default=os.path.join(ROOT, "build", "sorv"))
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--groups", type=int, default=10_000)
    ap.add_argument("--cold", action="store_true")
    ap.add_argument("--cpus")
    a = ap.parse_args()
    tree, report = os.path.join(a.dir, "tree"), os.path.join(a.dir, "report.json")
    os.makedirs(a.dir, exist_ok=True)
    walls = {"report": [], "remove": [], "from": []}
    for _ in range(a.runs):
        build(tree, a.groups)
        cold = tree if a.cold else None
        walls["report"].append(timed([a.sorv, tree], cold=cold, cpus=a.cpus))
        build(tree, a.groups)
        walls["remove"].append(timed([a.sorv, "--remove", tree], cold=cold, cpus=a.cpus))
        build(tree, a.groups)
        with open(report, "wb") as f:
            subprocess.run([a.sorv, "--json", tree], stdout=f, check=True)
        walls["from"].append(timed([a.sorv, "--remove", "--from=" + report], cold=cold, cpus=a.cpus))
    med = {k: statistics.median(v) for k, v in walls.items()}
    actions = med["remove"] - med["report"]
    print("report %.3f s  remove %.3f s  actions alone %.3f s  --remove --from %.3f s  ratio %.3f" %
          (med["report"], med["remove"], actions, med["from"], med["from"] / actions))


if __name__ == "__main__":
    main()
