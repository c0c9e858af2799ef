#!/usr/bin/env python3
"""Times the action phase: sorv --link and --reflink beside jdupes -L and -B.

Usage (as root): python3 bench/actions.py [--dir DIR] [--runs N] [--sorv BINARY]
                 [--groups N] [--cpus LIST] [--cache LIST] [--out RESULTS.md]

Makes an XFS image with reflink=1 in DIR (default /tmp/sorv-actions-bench),
mounts it through a loop device and, for every run of every command, builds
a fresh tree of N groups (default 10,000) of two identical files of 4-64 KiB
in 100 folders, each file written with plain writes (a copy could share the
blocks already). Each command then runs on its own fresh tree, the commands
in turn run after run:

  sorv DIR              jdupes -r -q DIR          the matching alone
  sorv --link DIR       jdupes -r -q -L DIR       hard links
  sorv --reflink DIR    jdupes -r -q -B DIR       shared blocks (FIDEDUPERANGE)

The action phase is the median wall of the action's runs less the median
wall of the matching's; per member is that over the N members acted on.
The figures replace the section "## Actions" of RESULTS.md, the other
sections kept as they are. --cpus 1,all (the default) runs each command
pinned to one processor (taskset -c 0) and on all; --cache warm,cold (the
default) runs each with the tree's pages in memory as written, and with
them dropped (posix_fadvise DONTNEED on every file of the tree and on the
image behind the loop device; directories and inodes stay cached).
"""
import os
import random
import re
import resource
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
FOLDERS = 100
data = 0  # the bytes of the last tree built


def sh(*cmd):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)


def mount_image(top):
    image, mnt = os.path.join(top, "xfs.img"), os.path.join(top, "mnt")
    os.makedirs(mnt, exist_ok=True)
    if os.path.ismount(mnt):
        sh("umount", mnt)
    with open(image, "wb") as f:
        f.truncate(4 << 30)
    sh("mkfs.xfs", "-q", "-f", "-m", "reflink=1", image)
    sh("mount", "-o", "loop", "-t", "xfs", image, mnt)
    return mnt


def build_tree(tree, groups, seed):
    """Two identical files of 4-64 KiB per group; returns the files' bytes."""
    if os.path.exists(tree):
        shutil.rmtree(tree)
    rng = random.Random(seed)
    pool = os.urandom(1 << 20)
    total = 0
    for f in range(FOLDERS):
        os.makedirs(os.path.join(tree, "d%02d" % f))
    for g in range(groups):
        size = rng.randint(4096, 65536)
        start = rng.randrange(len(pool) - size)
        # A group's own bytes: a stretch of the pool, its first 8 bytes the group's number.
        data = g.to_bytes(8, "little") + pool[start + 8:start + size]
        for copy in range(2):
            folder = (g + copy * 37) % FOLDERS
            with open(os.path.join(tree, "d%02d" % folder, "g%05d-%d" % (g, copy)), "wb") as out:
                out.write(data)
        total += 2 * size
    os.sync()
    return total


def free_bytes(path):
    os.sync()
    v = os.statvfs(path)
    return v.f_bfree * v.f_frsize


def drop_pages(tree, image):
    os.sync()
    for d, _, files in os.walk(tree):
        for name in files + [None]:
            path = image if name is None else os.path.join(d, name)
            fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW)
            try:
                os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
            finally:
                os.close(fd)


def timed(cmd, cpus, out_path):
    """Wall, CPU (user + sys) seconds and peak RSS (KiB) of one run."""
    if cpus != "all":
        cmd = ["taskset", "-c", "0" if cpus == "1" else "0,1"] + cmd
    # The peak RSS from /usr/bin/time: this process's own would count the
    # child's pages before its exec.
    rss_path = out_path + ".rss"
    with open(out_path, "wb") as out:
        start = time.monotonic()
        p = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", rss_path] + cmd, stdout=out,
                             stderr=subprocess.STDOUT)
        _, status, usage = os.wait4(p.pid, 0)
        wall = time.monotonic() - start
    code = os.waitstatus_to_exitcode(status)
    with open(rss_path) as f:
        rss = int(f.read().split()[-1])
    return wall, usage.ru_utime + usage.ru_stime, rss, code


def check_done(tree, groups, linked):
    """Every pair made one file (linked) or still two files (shared)."""
    pairs = {}
    for folder in os.listdir(tree):
        for name in os.listdir(os.path.join(tree, folder)):
            st = os.lstat(os.path.join(tree, folder, name))
            pairs.setdefault(name.split("-")[0], set()).add(st.st_ino)
    sizes = [len(v) for v in pairs.values()]
    if len(pairs) != groups or any(s != (1 if linked else 2) for s in sizes):
        sys.exit("bench: the tree is not as the action should leave it")


def commands(sorv, tree):
    return {
        "sorv": [sorv, tree],
        "sorv --link": [sorv, "--link", tree],
        "sorv --reflink": [sorv, "--reflink", tree],
        "jdupes": ["jdupes", "-r", "-q", tree],
        "jdupes -L": ["jdupes", "-r", "-q", "-L", tree],
        "jdupes -B": ["jdupes", "-r", "-q", "-B", tree],
    }


def bench(mnt, sorv, groups, runs, cpus, cache):
    global data
    tree, scratch = os.path.join(mnt, "tree"), os.path.join(mnt, "..")
    times = {name: [] for name in commands(sorv, tree)}
    for run in range(runs):
        for name, cmd in commands(sorv, tree).items():
            data = build_tree(tree, groups, seed=run)
            free = free_bytes(mnt)
            if cache == "cold":
                drop_pages(tree, os.path.join(scratch, "xfs.img"))
            wall, cpu, rss, code = timed(cmd, cpus, os.path.join(scratch, "out.txt"))
            freed = free_bytes(mnt) - free
            if code not in (0,):
                sys.exit("bench: %s ended with %d (see %s)" % (name, code, os.path.join(scratch, "out.txt")))
            if name.endswith("-L") or name.endswith("--link"):
                check_done(tree, groups, True)
            times[name].append((wall, cpu, rss, freed))
    return times


def rows(times, groups, cpus, cache):
    med = {n: (statistics.median(x[0] for x in t), statistics.median(x[1] for x in t),
               max(x[2] for x in t), statistics.median(x[3] for x in t)) for n, t in times.items()}
    out = []
    for match in ("sorv", "jdupes"):
        w0, c0, r0, _ = med[match]
        out.append("| %s | %s | `%s` | matching alone | %.3f | %.3f | — | — | %.1f | — |" % (
            cpus, cache, match, w0, c0, r0 / 1024))
        for action in ((" --link", " --reflink") if match == "sorv" else (" -L", " -B")):
            w, c, r, freed = med[match + action]
            out.append("| %s | %s | `%s` | matching and action | %.3f | %.3f | %.1f | %.1f | %.1f | %.1f |" % (
                cpus, cache, match + action, w, c, (w - w0) / groups * 1e6, (c - c0) / groups * 1e6, r / 1024,
                freed / 2**20))
    return out


def write_section(out, lines):
    text = open(out).read() if os.path.exists(out) else "# Benchmark results\n"
    text = re.sub(r"\n## Actions\n.*?(?=\n## |\Z)", "", text, flags=re.S).rstrip("\n") + "\n"
    with open(out, "w") as f:
        f.write(text + "\n" + "\n".join(lines) + "\n")


def main():
    args = sys.argv[1:]
    top, runs, groups, cpu_list, caches = "/tmp/sorv-actions-bench", 5, 10000, ["1", "all"], ["warm", "cold"]
    sorv, out = os.path.join(ROOT, "build", "sorv"), os.path.join(HERE, "RESULTS.md")
    while args:
        a = args.pop(0)
        if a in ("-h", "--help"):
            print(__doc__)
            return
        value = args.pop(0) if args else sys.exit("%s needs a value" % a)
        if a == "--dir":
            top = value
        elif a == "--runs":
            runs = int(value)
        elif a == "--groups":
            groups = int(value)
        elif a == "--sorv":
            sorv = os.path.abspath(value)
        elif a == "--cpus":
            cpu_list = value.split(",")
        elif a == "--cache":
            caches = value.split(",")
        elif a == "--out":
            out = value
        else:
            sys.exit("unknown option %s (see --help)" % a)
    if os.geteuid() != 0:
        sys.exit("bench: mounting the XFS image needs root")
    for tool in ("mkfs.xfs", "jdupes", "taskset", "time"):
        if shutil.which(tool) is None and not os.path.exists("/usr/sbin/" + tool):
            sys.exit("bench: %s is missing (sh bench/setup.sh, sh tools/setup.sh)" % tool)
    os.makedirs(top, exist_ok=True)
    mnt = mount_image(top)
    try:
        table = []
        for cache in caches:
            for cpus in cpu_list:
                table += rows(bench(mnt, sorv, groups, runs, cpus, cache), groups, cpus, cache)
    finally:
        sh("umount", mnt)
        os.remove(os.path.join(top, "xfs.img"))
    version = subprocess.run([sorv, "--version"], capture_output=True, text=True).stdout.strip()
    commit = subprocess.run(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"], capture_output=True,
                            text=True).stdout.strip()
    jdupes = subprocess.run(["jdupes", "-v"], capture_output=True, text=True).stdout.splitlines()[0]
    lines = [
        "## Actions",
        "",
        "Made by `python3 bench/actions.py --runs %d --groups %d --cpus %s --cache %s` on %s: %d CPUs, %s; %s (`%s`, built at %s), %s." % (
            runs, groups, ",".join(cpu_list), ",".join(caches), time.strftime("%Y-%m-%d"), os.cpu_count(), os.uname().release, version,
            os.path.relpath(sorv, ROOT), commit, jdupes),
        "An XFS image made with `mkfs.xfs -m reflink=1`, mounted through a loop device; before every run a fresh "
        "tree of %d groups of two identical files of 4-64 KiB in %d folders, written with plain writes; warm: its "
        "pages in memory as written, cold: dropped (posix_fadvise DONTNEED on each file and on the image; directories "
        "and inodes stay cached). Each tool walks the tree itself (`sorv DIR`, `jdupes -r -q DIR`). Medians of %d runs; the "
        "action phase is the action's median less the matching's alone, per member acted on (one a group). "
        "cpus 1 is `taskset -c 0`. Space freed: the file system's free space after the run (after a sync) less "
        "before it; the tree holds %.0f MiB, half of it in the second files." % (groups, FOLDERS, runs, data / 2**20),
        "",
        "| cpus | cache | command | timed | wall (s) | CPU (s) | action wall per member (us) | action CPU per member (us) | peak RSS (MiB) | space freed (MiB) |",
        "|---|---|---|---|---:|---:|---:|---:|---:|---:|",
    ] + table
    write_section(out, lines)
    print("\n".join(lines))


if __name__ == "__main__":
    main()
