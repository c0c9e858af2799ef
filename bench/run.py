#!/usr/bin/env python3
"""Times sorv against the peer duplicate finders and writes bench/RESULTS.md.

usage: run.py [--dir CORPORA] [--runs N] [--out FILE] [--merge] [--cold]
              [--cpus 1|2|all] [--sorv PATH] [SHAPE...]

With --merge the shapes measured before (kept in results.json beside FILE)
stay in the report and only the named ones are measured again. The shape
"scale" runs sorv alone on a list of more than 4,194,304 lines and on two
sparse 5 GiB files; "micro" runs the Google Benchmark micro-benchmarks;
"cores" runs sorv pinned to 1, 2 and all processors.

CORPORA holds the shapes made by make_corpus.py (default /tmp/sorv-bench).
Each tool runs in its plain recursive report mode, sorv as
`find DIR -type f | sorv`, with a warm cache: one checked run first (its
report is compared with sorv's and /usr/bin/time -v gives the peak memory),
then hyperfine for the wall and CPU (user + sys) time. The floor is the time
of reading once every byte of the files whose size is shared into memory
(bench/read_floor.cpp). Shapes whose list is made beside the corpus
(DIR/SHAPE.lst) give sorv that list in its order and the peers the folders.

Every shape also times sorv pinned to processor 0 and to 0,1 (taskset; the
peers are never pinned); --cpus picks which of 1, 2 and all processors is
the sorv of the comparison (default all). --cold adds a pass in which each
corpus file's cached pages are dropped (bench/drop_pages.py) before every
timed run. --sorv times that binary instead of building build/sorv.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
SORV = os.path.join(ROOT, "build", "sorv")
FLOOR = os.path.join(ROOT, "build", "read_floor")
PEERS = ["fdupes", "jdupes", "rdfind", "duff", "rmlint"]
SLOW = 120  # seconds: a tool slower than this in its checked run is not timed again

# How each peer counts empty files and hard links, as far as the reports go.
BY_DESIGN = {
    "fdupes": "includes empty files",
    "jdupes": "leaves out empty files",
    "rdfind": "leaves out empty files",
    "duff": "includes empty files",
    "rmlint": "reports empty files apart (as lint), not as a group",
}


def sh_quote(s):
    return "'" + s.replace("'", "'\\''") + "'"


def install_peers():
    subprocess.run(["sh", os.path.join(HERE, "setup.sh")], check=True)


# How a shape is given to the tools: `peers` is the folder the peers search
# ("" for none: sorv is timed against the floor alone); `list`, when set,
# is the list file sorv reads instead of `find DIR -type f`; `unprivileged`
# runs every command as the user nobody (files of mode 000 are readable to
# root).
SHAPE_INPUT = {
    "alt5k": {"list": "alt5k.lst"},
    "hugedir": {"list": "hugedir.lst"},
    "case1": {"list": "case1.lst"},
    "shuffled": {"list": "shuffled.lst", "peers": "real"},
    "big1g": {"peers": ""},
    "unreadable": {"unprivileged": True},
}
NOBODY = 65534
PIN = {"1": "taskset -c 0 ", "2": "taskset -c 0,1 ", "all": ""}


def sorv_input(shape, top):
    """(shell text feeding sorv's standard input, list path or None)."""
    spec = SHAPE_INPUT.get(shape, {})
    if "list" in spec:
        path = os.path.join(top, spec["list"])
        return "< %s" % sh_quote(path), path
    return None, None


def commands(corpus, scratch, shape="", top=""):
    q = sh_quote(corpus)
    redirect, _ = sorv_input(shape, top)
    cmds = {}
    for cpus, pin in PIN.items():
        if redirect:
            cmds["sorv@" + cpus] = "%s%s %s" % (pin, sh_quote(SORV), redirect)
        else:
            cmds["sorv@" + cpus] = "find %s -type f | %s%s" % (q, pin, sh_quote(SORV))
    if SHAPE_INPUT.get(shape, {}).get("peers") == "":
        return cmds
    peers = {
        "fdupes": "fdupes -rq %s" % q,
        "jdupes": "jdupes -rq %s" % q,
        "rdfind": "rdfind -dryrun true -outputname %s %s >/dev/null && cat %s"
                  % (sh_quote(os.path.join(scratch, "rdfind.txt")), q, sh_quote(os.path.join(scratch, "rdfind.txt"))),
        "duff": "duff -r %s" % q,
        "rmlint": "cd %s && rmlint -T df -o fdupes:stdout %s" % (sh_quote(scratch), q),
    }
    cmds.update(peers)
    return cmds


def as_nobody(cmds, scratch):
    """The same commands run as the user nobody, from the scratch folder."""
    os.chmod(scratch, 0o1777)
    return {t: "cd %s && TMP=%s setpriv --reuid=%d --regid=%d --clear-groups sh -c %s"
               % (sh_quote(scratch), sh_quote(scratch), NOBODY, NOBODY, sh_quote(c)) for t, c in cmds.items()}


def parse_blank_separated(text):
    groups, cur = [], []
    for line in text.split("\n"):
        if line == "":
            if cur:
                groups.append(cur)
            cur = []
        else:
            cur.append(line)
    if cur:
        groups.append(cur)
    return groups


def parse(tool, text):
    if tool.startswith("sorv"):
        groups, cur = [], []
        for line in text.split("\n"):
            if line == "---":
                if cur:
                    groups.append(cur)
                cur = []
            elif line.startswith("\t"):
                cur.append(line[1:])
        return groups
    if tool in ("fdupes", "jdupes", "rmlint"):
        return parse_blank_separated(text)
    if tool == "duff":
        groups, cur = [], None
        for line in text.split("\n"):
            if " files in cluster " in line:
                cur = []
                groups.append(cur)
            elif line and cur is not None:
                cur.append(line)
        return groups
    if tool == "rdfind":
        by_id = {}
        for line in text.split("\n"):
            if not line or line.startswith("#"):
                continue
            f = line.split(" ", 7)
            by_id.setdefault(abs(int(f[1])), []).append(f[7])
        return list(by_id.values())
    raise ValueError(tool)


def canonical(groups):
    nonempty, empty = set(), set()
    for g in groups:
        paths = frozenset(os.path.abspath(p) for p in g)
        if len(paths) < 2:
            continue
        try:
            size = os.path.getsize(next(iter(paths)))
        except OSError:
            size = -1
        (empty if size == 0 else nonempty).add(paths)
    return nonempty, empty


def checked_run(cmd, out_path):
    """One run under /usr/bin/time -v: (seconds, peak RSS in KiB, stdout)."""
    with open(out_path, "wb") as out:
        t0 = time.monotonic()
        p = subprocess.run(["/usr/bin/time", "-v", "sh", "-c", cmd], stdout=out, stderr=subprocess.PIPE)
        elapsed = time.monotonic() - t0
    rss = 0
    for line in p.stderr.decode(errors="replace").split("\n"):
        if "Maximum resident set size" in line:
            rss = int(line.split(":")[1])
    with open(out_path, "rb") as f:
        text = f.read().decode("utf-8", errors="surrogateescape")
    return elapsed, rss, text, p.returncode


def peak_rss(argv, stdin_path):
    with open(stdin_path, "rb") as inp:
        p = subprocess.run(["/usr/bin/time", "-v"] + argv, stdin=inp, stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE)
    for line in p.stderr.decode(errors="replace").split("\n"):
        if "Maximum resident set size" in line:
            return int(line.split(":")[1])
    return 0


def hyperfine(cmds, runs, json_path, prepare=None):
    # -i: a tool that exits non-zero (unreadable files, say) is still timed.
    argv = ["hyperfine", "--style", "none", "--warmup", "0", "--runs", str(runs), "--export-json", json_path,
            "--output", "null", "-i"]
    if prepare:
        argv += ["--prepare", prepare]
    for name, cmd in cmds.items():
        argv += ["-n", name, cmd]
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL)
    with open(json_path) as f:
        return {r["command"]: r for r in json.load(f)["results"]}


def floor_command(corpus, listing, scratch):
    sizes = {}
    for p in listing:
        try:
            sizes.setdefault(os.path.getsize(p), []).append(p)
        except OSError:
            pass
    shared = [p for ps in sizes.values() if len(ps) > 1 for p in ps]
    path = os.path.join(scratch, "floor.lst")
    with open(path, "wb") as f:
        for p in shared:
            f.write(os.fsencode(p) + b"\0")
    total = sum(os.path.getsize(p) for p in shared)
    return "%s %s" % (sh_quote(FLOOR), sh_quote(path)), len(shared), total


def bench_corpus(shape, corpus, runs, scratch, top, cpus="all", cold=False):
    _, list_path = sorv_input(shape, top)
    listing_path = os.path.join(scratch, "list.txt")
    if list_path:
        shutil.copyfile(list_path, listing_path)
    else:
        with open(listing_path, "wb") as f:
            subprocess.run(["find", corpus, "-type", "f"], stdout=f, check=True)
    with open(listing_path, "rb") as f:
        listing = [os.fsdecode(l) for l in f.read().split(b"\n") if l]
    n_files = len(listing)
    cmds = commands(corpus, scratch, shape, top)
    floor_cmd, floor_files, floor_bytes = floor_command(corpus, listing, scratch)
    unprivileged = SHAPE_INPUT.get(shape, {}).get("unprivileged", False) and os.geteuid() == 0
    if unprivileged:
        cmds = as_nobody(cmds, scratch)
        floor_cmd = as_nobody({"floor": floor_cmd}, scratch)["floor"]
    main = "sorv@" + cpus

    rows = {}
    reference = None
    for tool in [main] + [t for t in cmds if t != main and not t.startswith("sorv@")]:
        cmd = cmds[tool]
        elapsed, rss, text, rc = checked_run(cmd, os.path.join(scratch, "out.txt"))
        if tool == main:
            pin = PIN[cpus].split()
            argv = pin + [SORV]
            if unprivileged:
                argv = ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups"] + argv
            rss = peak_rss(argv, listing_path)  # sorv alone, without find
        nonempty, empty = canonical(parse(tool, text))
        name = "sorv" if tool == main else tool
        rows[name] = {"check_seconds": elapsed, "rss_kib": rss, "rc": rc, "groups": len(nonempty),
                      "files_in_groups": sum(len(g) for g in nonempty), "empty_groups": len(empty)}
        if tool == main:
            reference = (nonempty, empty)
            rows[name]["agrees"] = "reference"
        else:
            same = nonempty == reference[0]
            note = "same groups" if same else "DIFFERENT groups (%d only here, %d only in sorv)" % (
                len(nonempty - reference[0]), len(reference[0] - nonempty))
            if empty != reference[1]:
                note += "; empty files: " + BY_DESIGN[tool]
            rows[name]["agrees"] = note
        print("  %-7s checked run %.2fs, %d MiB, rc %d, %s" % (name, elapsed, rss // 1024, rc, rows[name]["agrees"]),
              flush=True)

    # A sorv slower than the bound is shown with its checked run, and its
    # pinned runs are left out (they would take as long again each).
    sorv_slow = rows["sorv"]["check_seconds"] > SLOW
    timed = {t: c for t, c in cmds.items()
             if (t.startswith("sorv@") and not sorv_slow) or (t in rows and rows[t]["check_seconds"] <= SLOW)}
    timed["floor"] = floor_cmd
    passes = [("", None)]
    if cold:
        drop = "python3 %s %s" % (sh_quote(os.path.join(HERE, "drop_pages.py")), sh_quote(corpus))
        passes.append(("cold_", drop))
    for prefix, prepare in passes:
        results = hyperfine(timed, runs, os.path.join(scratch, "hyperfine.json"), prepare)
        for tool in list(cmds) + ["floor"]:
            name = "sorv" if tool == main else tool
            row = rows.setdefault(name, {})
            if tool in results:
                row[prefix + "median"] = results[tool]["median"]
                row[prefix + "cpu"] = results[tool]["user"] + results[tool]["system"]
                row[prefix + "runs"] = len(results[tool]["times"])
            elif "check_seconds" in row and not prefix:
                row[prefix + "median"] = row["check_seconds"]
                row[prefix + "runs"] = 1
    pinned = {c: rows.get("sorv@" + c, rows["sorv"] if c == cpus else {}).get("median") for c in PIN}
    for c in PIN:
        rows.pop("sorv@" + c, None)
    return {"files": n_files, "floor_files": floor_files, "floor_bytes": floor_bytes, "rows": rows,
            "pinned": pinned, "cpus": cpus, "unprivileged": unprivileged}


def scale_run(scratch):
    """sorv alone on a list of 4,194,307 lines naming four small files, and on
    two sparse 5 GiB files: wall time, peak RSS and the list file's size."""
    import threading
    names = []
    for i, body in enumerate([b"same\n", b"same\n", b"c\n", b"dd\n"]):
        p = os.path.join(scratch, "f%d" % i)
        with open(p, "wb") as f:
            f.write(body)
        names.append(p)
    lines = 4194304 + 3
    list_path = os.path.join(scratch, "long.lst")
    with open(list_path, "w") as f:
        for i in range(lines):
            f.write(names[i % 4] + "\n")
    tmp = os.path.join(scratch, "tmp")
    os.mkdir(tmp)
    biggest = [0]
    done = threading.Event()

    def watch():
        while not done.is_set():
            for n in os.listdir(tmp):
                try:
                    biggest[0] = max(biggest[0], os.path.getsize(os.path.join(tmp, n)))
                except OSError:
                    pass
            time.sleep(0.05)

    t = threading.Thread(target=watch)
    t.start()
    with open(list_path, "rb") as inp:
        t0 = time.monotonic()
        p = subprocess.run(["/usr/bin/time", "-v", SORV], stdin=inp, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           env=dict(os.environ, TMP=tmp))
        wall = time.monotonic() - t0
    done.set()
    t.join()
    rss = [int(l.split(":")[1]) for l in p.stderr.decode().split("\n") if "Maximum resident" in l][0]
    printed = sum(1 for l in p.stdout.split(b"\n") if l.startswith(b"\t"))
    result = {"lines": lines, "wall": wall, "rss_kib": rss, "list_bytes": biggest[0], "printed": printed,
              "rc": p.returncode}
    for n in names:
        os.unlink(n)
    big = []
    for i in range(2):
        b = os.path.join(scratch, "sparse%d" % i)
        with open(b, "wb") as f:
            f.truncate(5 << 30)
        big.append(b)
    for verbose in (False, True):
        t0 = time.monotonic()
        p = subprocess.run(["/usr/bin/time", "-v", SORV] + (["-v"] if verbose else []),
                           input=("\n".join(big) + "\n").encode(), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           env=dict(os.environ, TMP=tmp))
        key = "sparse_v" if verbose else "sparse"
        result[key] = {"wall": time.monotonic() - t0, "found": p.stdout.count(b"\t") == 2,
                       "rss_kib": [int(l.split(":")[1]) for l in p.stderr.decode().split("\n")
                                   if "Maximum resident" in l][0]}
    for b in big:
        os.unlink(b)
    return result


def micro_run():
    """The Google Benchmark micro-benchmarks of the content checks."""
    build = os.path.join(ROOT, "build-bench")
    subprocess.run(["cmake", "-S", ROOT, "-B", build, "-DSORV_BENCH=ON", "-DSORV_TESTS=OFF",
                    "-DCMAKE_BUILD_TYPE=Release"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build, "--target", "content_bench"], check=True, stdout=subprocess.DEVNULL)
    out = subprocess.run([os.path.join(build, "content_bench"), "--benchmark_format=json"], check=True,
                         stdout=subprocess.PIPE).stdout
    return [{"name": b["name"], "bytes_per_second": b.get("bytes_per_second", 0)}
            for b in json.loads(out)["benchmarks"]]


def cores_run(top):
    """sorv pinned to 1, 2 and all processors (taskset), on the corpora of
    many files, where opening files costs more than reading them."""
    result = {}
    n = os.cpu_count()
    for shape in ("real", "small", "tiny1m"):
        corpus = os.path.join(top, shape)
        if not os.path.isdir(corpus):
            continue
        cmds = {}
        for cpus in ("0", "0,1", "0-%d" % (n - 1)):
            cmds["%s on %d" % (shape, len(cpus.split(",")) if "-" not in cpus else n)] = \
                "taskset -c %s sh -c %s" % (cpus, sh_quote("find %s -type f | %s" % (sh_quote(corpus), sh_quote(SORV))))
        with tempfile.TemporaryDirectory() as scratch:
            r = hyperfine(cmds, 3, os.path.join(scratch, "h.json"))
        for name, row in r.items():
            result[name] = row["median"]
    return result


def table_head(lines, title, columns):
    """A section title and a table head; the first column left-aligned, the others right."""
    lines.append(title)
    lines.append("")
    lines.append("| %s |" % " | ".join(columns))
    lines.append("|---|" + "---:|" * (len(columns) - 1))


def write_micro(lines, r):
    table_head(lines, "## micro: content checks (Google Benchmark)", ["benchmark", "GB/s"])
    for b in r:
        lines.append("| %s | %.2f |" % (b["name"], b["bytes_per_second"] / 1e9))
    lines.append("")
    lines.append("`crc_bytewise` is the one-byte table loop, the reference the program's slicing-by-8 "
                 "(`crc_slicing_by_8`, used by -v and the literal scan) must equal; `split_hash` splits candidate "
                 "sets in the reading engine, whose comparisons are `memcmp`. `file_compare` counts the bytes of "
                 "both files.")
    lines.append("")


def write_cores(lines, r):
    table_head(lines, "## cores: sorv pinned to 1, 2 and all processors (`find DIR -type f | sorv`, median of 3)",
               ["run", "median wall (s)"])
    for name, t in r.items():
        lines.append("| %s | %.3f |" % (name, t))
    lines.append("")
    lines.append("The lines of the list are looked up on up to four threads. The reading engine uses at most "
                 "two threads that take buckets, and up to four in all that read one large set together (large "
                 "by its bytes, or by its members when they are small files); fewer when the processors the "
                 "process may run on, the open-file limit or the work call for fewer.")
    lines.append("")


def write_scale(lines, r):
    lines.append("## scale: sorv alone")
    lines.append("")
    lines.append("A list of %d lines (four small files listed over and over): %.1f s, peak RSS %.1f MiB "
                 "(%.0f bytes per listed line), list file %d bytes (%d records of 512 bytes), %d paths in the "
                 "report, exit status %d." % (
                     r["lines"], r["wall"], r["rss_kib"] / 1024, r["rss_kib"] * 1024 / r["lines"], r["list_bytes"],
                     r["list_bytes"] // 512, r["printed"], r["rc"]))
    lines.append("")
    lines.append("Two sparse files of 5 GiB: found identical in %.1f s (peak RSS %.1f MiB); with -v, which "
                 "checksums both and compares them, %.1f s." % (
                     r["sparse"]["wall"], r["sparse"]["rss_kib"] / 1024, r["sparse_v"]["wall"]))
    lines.append("")


def sparse_run(scratch, runs):
    """sorv and sorv -v alone on two sparse 5 GiB twins."""
    big = []
    for i in range(2):
        b = os.path.join(scratch, "sparse%d" % i)
        with open(b, "wb") as f:
            f.truncate(5 << 30)
        big.append(b)
    list_path = os.path.join(scratch, "sparse.lst")
    with open(list_path, "w") as f:
        f.write("\n".join(big) + "\n")
    cmds = {"sorv": "%s < %s" % (sh_quote(SORV), sh_quote(list_path)),
            "sorv -v": "%s -v < %s 2>/dev/null" % (sh_quote(SORV), sh_quote(list_path))}
    r = hyperfine(cmds, runs, os.path.join(scratch, "h.json"))
    result = {}
    for name, argv in (("sorv", [SORV]), ("sorv -v", [SORV, "-v"])):
        result[name] = {"median": r[name]["median"], "cpu": r[name]["user"] + r[name]["system"],
                        "runs": len(r[name]["times"]), "rss_kib": peak_rss(argv, list_path)}
    return result


def write_sparse(lines, r):
    table_head(lines, "## sparse: two sparse 5 GiB twins, sorv alone",
               ["run", "median wall (s)", "CPU user+sys (s)", "runs", "peak RSS (MiB)"])
    for name, row in r.items():
        lines.append("| %s | %.3f | %.3f | %d | %.1f |" % (name, row["median"], row["cpu"], row["runs"],
                                                        row["rss_kib"] / 1024))
    lines.append("")


def fmt(x, spec="%.3f"):
    return "—" if x is None else spec % x


def ratio(a, b):
    return None if a is None or not b else a / b


def summary_row(shape, r):
    rows = r["rows"]
    peers = [t for t in rows if t not in ("sorv", "floor")]
    sorv = rows["sorv"]
    fastest = min(peers, key=lambda t: rows[t]["median"]) if peers else None
    with_cold = [t for t in peers if "cold_median" in rows[t]]
    fastest_cold = min(with_cold, key=lambda t: rows[t]["cold_median"]) if with_cold else None
    with_cpu = [t for t in peers if "cpu" in rows[t]]
    leanest_cpu = min(with_cpu, key=lambda t: rows[t]["cpu"]) if with_cpu else None
    pinned = r.get("pinned", {})
    return "| %s | %d | %s | %s | **%s** | %s | %s | %s | %s | %s | %.0f | %s | %s | %s |" % (
        shape + (" (as nobody)" if r.get("unprivileged") else ""), r["files"], fmt(sorv["median"]),
        "%s (%s)" % (fmt(rows[fastest]["median"]), fastest) if fastest else "—",
        fmt(ratio(sorv["median"], rows[fastest]["median"] if fastest else None), "%.2f"),
        fmt(ratio(sorv.get("cold_median"), rows[fastest_cold]["cold_median"] if fastest_cold else None), "%.2f")
        + (" (%s)" % fastest_cold if fastest_cold else ""),
        fmt(ratio(sorv.get("cpu"), rows[leanest_cpu]["cpu"] if leanest_cpu else None), "%.2f")
        + (" (%s)" % leanest_cpu if leanest_cpu else ""),
        fmt(ratio(sorv["median"], rows["floor"]["median"]), "%.2f"),
        fmt(ratio(sorv.get("cold_median"), rows["floor"].get("cold_median")), "%.2f"),
        fmt(sorv["rss_kib"] / 1024, "%.1f"), sorv["rss_kib"] * 1024 / max(r["files"], 1),
        fmt(pinned.get("1")), fmt(pinned.get("2")), fmt(pinned.get("all")))


def shape_section(lines, shape, r):
    rows = r["rows"]
    peers = [t for t in rows if t not in ("sorv", "floor")]
    lines.append("## %s: %d files; shared sizes: %d files, %.1f MiB%s" % (
        shape, r["files"], r["floor_files"], r["floor_bytes"] / 2**20,
        "; every tool run as the user nobody" if r.get("unprivileged") else ""))
    lines.append("")
    lines.append("| tool | median wall (s) | cold wall (s) | CPU user+sys (s) | runs | peak RSS (MiB) "
                 "| RSS bytes/file | report |")
    lines.append("|---|---:|---:|---:|---:|---:|---:|---|")
    for t in ["sorv"] + peers:
        row = rows[t]
        lines.append("| %s | %.3f | %s | %s | %d | %.1f | %.0f | %s |" % (
            t + (" (%s cpus)" % r["cpus"] if t == "sorv" and r.get("cpus", "all") != "all" else ""),
            row["median"], fmt(row.get("cold_median")), fmt(row.get("cpu")), row["runs"], row["rss_kib"] / 1024,
            row["rss_kib"] * 1024 / max(r["files"], 1), row["agrees"]))
    floor = rows["floor"]
    lines.append("| floor (read once) | %.3f | %s | %s | %d | | | |" % (
        floor["median"], fmt(floor.get("cold_median")), fmt(floor.get("cpu")), floor["runs"]))
    lines.append("")
    pinned = r.get("pinned")
    if pinned:
        lines.append("sorv pinned to 1, 2 and all processors: %s s, %s s, %s s." % (
            fmt(pinned.get("1")), fmt(pinned.get("2")), fmt(pinned.get("all"))))
    lines.append("sorv groups: %d (%d files), exit status %d." % (
        rows["sorv"]["groups"], rows["sorv"]["files_in_groups"], rows["sorv"].get("rc", 0)))
    lines.append("")


def write_results(results, out_path, runs):
    lines = []
    lines.append("# Benchmark results")
    lines.append("")
    lines.append("Made by `bench/run.py` on %s: %d CPUs, %s, median of %d hyperfine runs after one checked run "
                 "(a tool slower than %d s in its checked run is shown with that one run). Warm: page cache "
                 "warm; cold: each corpus file's pages dropped before every run (directory and inode caches "
                 "stay warm)." % (time.strftime("%Y-%m-%d"), os.cpu_count(), os.uname().release, runs, SLOW))
    lines.append("Peak RSS from /usr/bin/time -v; sorv's is measured on `sorv < list` alone, without find. "
                 "CPU is user + sys of the whole command (hyperfine's mean), find included for sorv. "
                 "The floor reads every byte of each file whose size is shared into memory once "
                 "(bench/read_floor.cpp, 128 KiB reads, one thread): the least any exact tool must read. "
                 "Only sorv is pinned (taskset); the peers run on every processor.")
    lines.append("")
    lines.append("| corpus | files | sorv (s) | fastest peer (s) | wall / fastest | cold wall / fastest "
                 "| CPU / least-CPU peer | sorv / floor | cold sorv / floor | sorv RSS (MiB) | bytes/file "
                 "| 1 cpu (s) | 2 cpus (s) | all (s) |")
    lines.append("|---|---:|---:|---|---:|---|---|---:|---:|---:|---:|---:|---:|---:|")
    for shape, r in results.items():
        if shape not in EXTRA:
            lines.append(summary_row(shape, r))
    lines.append("")
    for shape, r in results.items():
        if shape in EXTRA:
            EXTRA[shape](lines, r)
        else:
            shape_section(lines, shape, r)
    with open(out_path, "w") as f:
        f.write("\n".join(lines))
    print("wrote", out_path)


EXTRA = {"scale": write_scale, "micro": write_micro, "cores": write_cores, "sparse": write_sparse}
ORDER = ["real", "small", "big16", "big8", "tiny10k", "tiny100k", "tiny1m", "prefix1m", "mid16k", "alt5k",
         "shuffled", "hugedir", "big1g", "mid4m", "unreadable", "case1", "sparse", "scale", "micro", "cores"]


def main():
    global SORV
    args = sys.argv[1:]
    top, runs, out = "/tmp/sorv-bench", 5, os.path.join(HERE, "RESULTS.md")
    merge, cold, cpus, build = False, False, "all", True
    shapes = []
    while args:
        a = args.pop(0)
        if a == "--dir":
            top = args.pop(0)
        elif a == "--runs":
            runs = int(args.pop(0))
        elif a == "--out":
            out = args.pop(0)
        elif a == "--merge":
            merge = True
        elif a == "--cold":
            cold = True
        elif a == "--cpus":
            cpus = args.pop(0)
            if cpus not in PIN:
                sys.exit("--cpus takes 1, 2 or all")
        elif a == "--sorv":
            SORV = os.path.abspath(args.pop(0))
            build = False
        elif a in ("-h", "--help"):
            print(__doc__)
            return
        elif a.startswith("-"):
            sys.exit("unknown option %s (see --help)" % a)
        else:
            shapes.append(a)
    shapes = shapes or ORDER
    install_peers()
    if build:
        subprocess.run(["sh", os.path.join(ROOT, "tools", "build.sh")], check=True)
    os.makedirs(os.path.dirname(FLOOR), exist_ok=True)
    subprocess.run(["g++", "-O2", "-o", FLOOR, os.path.join(HERE, "read_floor.cpp")], check=True)
    os.makedirs(os.path.dirname(os.path.abspath(out)), exist_ok=True)
    json_path = os.path.join(os.path.dirname(os.path.abspath(out)), "results.json")
    results = {}
    if merge and os.path.exists(json_path):
        with open(json_path) as f:
            results = json.load(f)
    for shape in shapes:
        if shape == "scale":
            print(shape, flush=True)
            with tempfile.TemporaryDirectory(dir=top) as scratch:
                results[shape] = scale_run(scratch)
            continue
        if shape == "sparse":
            print(shape, flush=True)
            with tempfile.TemporaryDirectory(dir=top) as scratch:
                results[shape] = sparse_run(scratch, runs)
            continue
        if shape == "micro":
            print(shape, flush=True)
            results[shape] = micro_run()
            continue
        if shape == "cores":
            print(shape, flush=True)
            results[shape] = cores_run(top)
            continue
        spec = SHAPE_INPUT.get(shape, {})
        corpus = os.path.join(top, spec.get("peers") or shape)
        made = os.path.join(top, shape)
        if not os.path.isdir(corpus) or not os.path.isdir(made):
            print("missing corpus %s (make it with bench/make_corpus.py %s %s)" % (made, top, shape))
            continue
        if spec.get("unprivileged") and os.geteuid() == 0 and shutil.which("setpriv") is None:
            print("skipped %s: running as root without setpriv, and root reads files of mode 000" % shape)
            continue
        print(shape, flush=True)
        with tempfile.TemporaryDirectory(dir=top) as scratch:
            results[shape] = bench_corpus(shape, corpus, runs, scratch, top, cpus, cold)
        with open(json_path, "w") as f:  # kept shape by shape, for --merge after a stop
            json.dump(results, f, indent=1)
    results = dict(sorted(results.items(), key=lambda kv: ORDER.index(kv[0]) if kv[0] in ORDER else 99))
    with open(json_path, "w") as f:
        json.dump(results, f, indent=1)
    write_results(results, out, runs)


if __name__ == "__main__":
    main()
