#!/usr/bin/env python3
"""Times sorv against the peer duplicate finders and writes bench/RESULTS.md.

usage: run.py [--dir CORPORA] [--runs N] [--out FILE] [--merge] [--warm]
              [--cpus 1,2] [--sorv PATH] [SHAPE...]

Every tool is timed as users run it. A directory shape is given to sorv as
`sorv DIR` and to each peer as its own recursive walk of DIR; a list shape
(one whose point is the list's order) is given to sorv as `sorv < LIST` and
`sorv -0 < LIST0`, both lists made before the clock starts, and to the
peers as the folders. "usr" is the live /usr, walked by every tool.

Each tool runs once under /usr/bin/time -v, alone (no shell): its report is
compared with sorv's and its peak RSS, minor faults and CPU taken. Then
hyperfine times it warm and cold (each corpus file's cached pages dropped
by bench/drop_pages.py before every run) on all processors, and pinned
with taskset to processor 0 and to 0,1: the pinned passes cover sorv and
the fastest peer (warm) or the fastest cold peer (cold). Each tool's pass is held to about
PASS_SECONDS of runs (at least one, at most --runs, default 5). The floor
is the time of reading once every byte of the files whose size is shared
(bench/read_floor.cpp).

--warm leaves out the cold passes (--cold, their default, is kept as a
name); --cpus names the pinnings beside all processors (default 1,2);
--sorv times that binary instead of building build/sorv; --merge keeps the
shapes measured before (results.json beside FILE) and measures the named
ones again. "scale" runs sorv alone on a list of more than 4,194,304 lines
and on two sparse 5 GiB files; "sparse" sorv and sorv -v on the sparse
twins; "micro" the Google Benchmark micro-benchmarks; "cores" (named only)
sorv pinned to 1, 2 and all processors on real, small and tiny1m.

CORPORA holds the shapes made by make_corpus.py (default /tmp/sorv-bench).
"""
import json
import os
import re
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


def hyperfine(cmds, runs, json_path, prepare=None):
    # -i: a tool that exits non-zero (unreadable files, say) is still timed.
    argv = ["hyperfine", "--style", "none", "--warmup", "0", "--runs", str(runs), "--export-json", json_path,
            "--output", "null", "-i"]
    if prepare:
        argv += ["--prepare", prepare]
    for name, cmd in cmds.items():
        argv += ["-n", name, cmd]
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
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


# How a shape is given to the tools. A directory shape is given to every
# tool as the folder DIR/SHAPE (sorv as `sorv DIR`, each peer by its own
# walk). A list shape is one whose point is the order of its list: sorv
# reads `list` (DIR/NAME.lst) on standard input, and the same list with
# zero bytes for newlines under -0; the peers search `peers` (default the
# shape's own folder; "" for none: sorv is timed against the floor alone).
# `root` names a live folder used as it is (nothing is built);
# `unprivileged` runs every command as the user nobody (files of mode 000
# are readable to root).
SHAPE_INPUT = {
    "alt5k": {"list": "alt5k.lst"},
    "hugedir": {"list": "hugedir.lst"},
    "case1": {"list": "case1.lst"},
    "shuffled": {"list": "shuffled.lst", "peers": "real"},
    "big1g": {"peers": ""},
    "unreadable": {"unprivileged": True},
    "usr": {"root": "/usr"},
}
NOBODY = 65534
PIN = {"1": ["taskset", "-c", "0"], "2": ["taskset", "-c", "0,1"], "all": []}
# Each tool's timed runs in one pass are held to about this many seconds
# (at least one run, at most --runs), judged by its checked run.
PASS_SECONDS = 5
# A peer more than this many times slower than the fastest peer in its
# checked run is shown with that run alone (warm, all processors).
SLOW_FACTOR = 4
# The cold pass on all processors covers sorv, the floor, the leanest peer
# and the peers within this factor of the fastest one's warm wall.
COLD_FACTOR = 2


def shape_folder(shape, top):
    spec = SHAPE_INPUT.get(shape, {})
    return spec.get("root") or os.path.join(top, spec.get("peers") or shape)


def tools(shape, corpus, scratch, top):
    """Each tool as {argv, stdin, cwd, out}: `out` is the file the report is
    written to when it is not standard output (rdfind's)."""
    spec = SHAPE_INPUT.get(shape, {})
    t = {}
    if "list" in spec:
        listed = os.path.join(top, spec["list"])
        listed0 = os.path.join(scratch, "list0")
        with open(listed, "rb") as f, open(listed0, "wb") as g:
            g.write(f.read().replace(b"\n", b"\0"))
        t["sorv"] = {"argv": [SORV], "stdin": listed}
        t["sorv -0"] = {"argv": [SORV, "-0"], "stdin": listed0}
    else:
        t["sorv"] = {"argv": [SORV, corpus]}
    if spec.get("peers") == "":
        return t
    rdfind_out = os.path.join(scratch, "rdfind.txt")
    t["fdupes"] = {"argv": ["fdupes", "-rq", corpus]}
    t["jdupes"] = {"argv": ["jdupes", "-rq", corpus]}
    t["rdfind"] = {"argv": ["rdfind", "-dryrun", "true", "-outputname", rdfind_out, corpus], "out": rdfind_out}
    t["duff"] = {"argv": ["duff", "-r", corpus]}
    t["rmlint"] = {"argv": ["rmlint", "-T", "df", "-o", "fdupes:stdout", corpus], "cwd": scratch}
    return t


def as_nobody(t, scratch):
    """The same tools run as the user nobody, from the scratch folder."""
    os.chmod(scratch, 0o1777)
    drop = ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups"]
    return {name: dict(spec, argv=drop + spec["argv"], cwd=scratch, env={"TMP": scratch})
            for name, spec in t.items()}


def shell_text(spec, pin):
    """The tool as one shell command line, pinned by `pin` (taskset argv)."""
    text = " ".join(sh_quote(a) for a in pin + spec["argv"])
    for k, v in spec.get("env", {}).items():
        text = "%s=%s %s" % (k, sh_quote(v), text)
    if spec.get("stdin"):
        text += " < " + sh_quote(spec["stdin"])
    if spec.get("cwd"):
        text = "cd %s && %s" % (sh_quote(spec["cwd"]), text)
    return text


def parse_zero_separated(text):
    return parse_blank_separated(text.replace("\0", "\n"))


def parse_report(tool, text):
    return parse_zero_separated(text) if tool == "sorv -0" else parse(tool, text)


def checked_run(spec, scratch):
    """One run under /usr/bin/time -v of the tool itself (no shell): its wall
    seconds, user+sys seconds, peak RSS (KiB), minor faults, exit status and
    report."""
    out_path, usage_path = os.path.join(scratch, "out.txt"), os.path.join(scratch, "usage.txt")
    stdin = open(spec["stdin"], "rb") if spec.get("stdin") else subprocess.DEVNULL
    with open(out_path, "wb") as out:
        t0 = time.monotonic()
        p = subprocess.run(["/usr/bin/time", "-v", "-o", usage_path] + spec["argv"], stdin=stdin, stdout=out,
                           stderr=subprocess.DEVNULL, cwd=spec.get("cwd"), env=dict(os.environ, **spec.get("env", {})))
        elapsed = time.monotonic() - t0
    if stdin is not subprocess.DEVNULL:
        stdin.close()
    usage = {}
    with open(usage_path) as f:
        for line in f:
            key, _, value = line.strip().rpartition(": ")
            usage[key] = value
    with open(spec.get("out") or out_path, "rb") as f:
        text = f.read().decode("utf-8", errors="surrogateescape")
    return {"check_seconds": elapsed,
            "check_cpu": float(usage.get("User time (seconds)", 0)) + float(usage.get("System time (seconds)", 0)),
            "rss_kib": int(usage.get("Maximum resident set size (kbytes)", 0)),
            "minflt": int(usage.get("Minor (reclaiming a frame) page faults", 0)),
            "rc": p.returncode}, text


def peak_rss(argv, stdin_path):
    """Peak RSS (KiB) of one run of argv reading stdin_path."""
    with open(stdin_path, "rb") as inp:
        p = subprocess.run(["/usr/bin/time", "-v"] + argv, stdin=inp, stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE)
    for line in p.stderr.decode(errors="replace").split("\n"):
        if "Maximum resident set size" in line:
            return int(line.split(":")[1])
    return 0


def runs_for(estimate, runs):
    return max(1, min(runs, int(PASS_SECONDS // max(estimate, 1e-3))))


def timed_pass(cells, scratch, prepare=None):
    """cells: {(tool, cpus): (shell text, runs)}; each timed by hyperfine on
    its own: {(tool, cpus): (median wall, mean user+sys, runs)}."""
    out, t0 = {}, time.monotonic()
    for key, (cmd, n) in cells.items():
        r = hyperfine({"x": cmd}, n, os.path.join(scratch, "hyperfine.json"), prepare)["x"]
        out[key] = (r["median"], r["user"] + r["system"], len(r["times"]))
    print("  %s pass of %d cells: %.0fs" % ("cold" if prepare else "warm", len(cells), time.monotonic() - t0),
          flush=True)
    return out


def check_reports(t, scratch):
    """Every tool's checked run; each report compared with sorv's."""
    rows, reference = {}, None
    for name, spec in t.items():
        row, text = checked_run(spec, scratch)
        nonempty, empty = canonical(parse_report(name, text))
        row.update(groups=len(nonempty), files_in_groups=sum(len(g) for g in nonempty), empty_groups=len(empty))
        if reference is None:
            reference = (nonempty, empty)
            row["agrees"] = "reference"
        else:
            same = nonempty == reference[0]
            note = "same groups" if same else "DIFFERENT groups (%d only here, %d only in sorv)" % (
                len(nonempty - reference[0]), len(reference[0] - nonempty))
            if empty != reference[1]:
                note += "; empty files: " + BY_DESIGN.get(name, "differ")
            row["agrees"] = note
        rows[name] = row
        print("  %-8s checked run %.2fs, %.1f MiB, %d minor faults, rc %d, %s" % (
            name, row["check_seconds"], row["rss_kib"] / 1024, row["minflt"], row["rc"], row["agrees"]), flush=True)
    return rows


def record(rows, results, prefix):
    for (tool, cpus), (median, cpu, n) in results.items():
        cell = rows[tool].setdefault("pins", {}).setdefault(cpus, {})
        cell[prefix + "median"], cell[prefix + "cpu"], cell[prefix + "runs"] = median, cpu, n


def best(rows, peers, cpus, key):
    """The peer with the least `key` (median, cpu, cold_median, ...) at that pinning."""
    have = [p for p in peers if key in rows[p].get("pins", {}).get(cpus, {})]
    return min(have, key=lambda p: rows[p]["pins"][cpus][key]) if have else None


def pinned_cells(t, rows, names, pins, key, scale=1.0, runs=5):
    """The cells of `names` at each pinning of `pins`, their runs judged by
    the tool's `key` (median or cold_median) on all processors."""
    return {(n, c): (shell_text(t[n], PIN[c]), runs_for(scale * rows[n]["pins"]["all"].get(key, 1), runs))
            for c in pins for n in names}


def timed_passes(t, rows, timed, scratch, runs, pinnings, drop):
    """Warm, then (with `drop`, the command that drops the pages) cold: every
    timed tool on all processors, then sorv and the fastest peer pinned."""
    peers = [n for n in timed if not n.startswith("sorv")]
    pinned = [p for p in pinnings if p != "all"]
    sorv = [n for n in ("sorv",) if n in timed]
    cells = {(n, "all"): (shell_text(t[n], []), runs_for(rows[n]["check_seconds"], runs)) for n in timed}
    # The floor reads on one thread: about as long as sorv on one processor.
    cells[("floor", "all")] = (shell_text(t["floor"], []), runs_for(2 * rows["sorv"]["check_seconds"], runs))
    record(rows, timed_pass(cells, scratch), "")
    fastest = best(rows, peers, "all", "median")
    leanest = best(rows, peers, "all", "cpu")
    chosen = [fastest] if fastest else []
    record(rows, timed_pass(pinned_cells(t, rows, sorv + chosen, pinned, "median", 1.0, runs), scratch), "")
    if not drop:
        return
    # A virtual machine's host may still hold the pages dropped here: one
    # untimed cold read of every file first lets each timed run start alike.
    subprocess.run("%s && %s" % (drop, shell_text(t["floor"], [])), shell=True, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    # Cold runs cost several times the warm ones: the peers far behind the
    # fastest warm are left out (each is slower cold too).
    bound = COLD_FACTOR * rows[fastest]["pins"]["all"]["median"] if fastest else 0
    near = [p for p in peers if rows[p]["pins"]["all"]["median"] <= bound or p == leanest]
    names = [n for n in timed if n.startswith("sorv")] + near + ["floor"]
    record(rows, timed_pass(pinned_cells(t, rows, names, ["all"], "median", 3.0, runs), scratch, drop), "cold_")
    cold_fastest = best(rows, peers, "all", "cold_median")
    chosen = [cold_fastest] if cold_fastest else []
    record(rows, timed_pass(pinned_cells(t, rows, sorv + chosen, pinned, "cold_median", 1.5, runs), scratch, drop),
           "cold_")


def shape_inputs(shape, corpus, scratch, top):
    """The tools of the shape, with the floor as one more, and the paths
    find lists in the folder (before any clock starts)."""
    listing_path = os.path.join(scratch, "list.txt")
    with open(listing_path, "wb") as f:
        subprocess.run(["find", corpus, "-type", "f"], stdout=f, check=True)
    with open(listing_path, "rb") as f:
        listing = [os.fsdecode(l) for l in f.read().split(b"\n") if l]
    t = tools(shape, corpus, scratch, top)
    floor_cmd, floor_files, floor_bytes = floor_command(corpus, listing, scratch)
    floor = {"argv": ["sh", "-c", floor_cmd]}
    unprivileged = SHAPE_INPUT.get(shape, {}).get("unprivileged", False) and os.geteuid() == 0
    if unprivileged:
        t = as_nobody(t, scratch)
        floor = as_nobody({"floor": floor}, scratch)["floor"]
    files = len(listing)
    if "list" in SHAPE_INPUT.get(shape, {}):
        with open(t["sorv"]["stdin"], "rb") as f:
            files = sum(1 for l in f.read().split(b"\n") if l)
    return t, floor, {"files": files, "floor_files": floor_files, "floor_bytes": floor_bytes,
                      "unprivileged": unprivileged, "input": "list" if "sorv -0" in t else "dir"}


def bench_corpus(shape, corpus, runs, scratch, top, pinnings, cold):
    started = time.monotonic()
    t, floor, about = shape_inputs(shape, corpus, scratch, top)
    checked_run(t["sorv"], scratch)  # the cache warmed for every checked run alike
    rows = check_reports(t, scratch)
    peers = [n for n in t if not n.startswith("sorv")]
    fastest_check = min((rows[p]["check_seconds"] for p in peers), default=0)
    # A tool far slower than the fastest peer keeps its checked run alone.
    bound = min(SLOW, max(SLOW_FACTOR * fastest_check, 2.0))
    timed = [n for n in t if rows[n]["check_seconds"] <= (SLOW if n.startswith("sorv") else bound)]
    for n in t:
        if n not in timed:
            rows[n]["pins"] = {"all": {"median": rows[n]["check_seconds"], "cpu": rows[n]["check_cpu"], "runs": 1}}
    rows["floor"] = {"check_seconds": 0}
    t["floor"] = floor
    drop = "python3 %s %s" % (sh_quote(os.path.join(HERE, "drop_pages.py")), sh_quote(corpus)) if cold else None
    timed_passes(t, rows, timed, scratch, runs, pinnings, drop)
    return dict(about, seconds=time.monotonic() - started, rows=rows, pinnings=pinnings)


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
                "taskset -c %s %s %s" % (cpus, sh_quote(SORV), sh_quote(corpus))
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
    table_head(lines, "## cores: sorv pinned to 1, 2 and all processors (`sorv DIR`, median of 3)",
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


PEERS_OF = lambda rows: [t for t in rows if not t.startswith("sorv") and t != "floor"]


def cell(row, cpus):
    return row.get("pins", {}).get(cpus, {})


def versus(rows, cpus, key):
    """sorv's `key` over the least peer's at that pinning, and that peer."""
    peer = best(rows, PEERS_OF(rows), cpus, key)
    mine = cell(rows["sorv"], cpus).get(key)
    if peer is None or mine is None:
        return "—"
    return "%s (%s)" % (fmt(ratio(mine, cell(rows[peer], cpus)[key]), "%.2f"), peer)


def least(rows, key):
    peers = PEERS_OF(rows)
    if not peers:
        return "—"
    p = min(peers, key=lambda t: rows[t][key])
    return "%s (%s)" % (fmt(rows[p][key] / (1024 if key == "rss_kib" else 1), "%.1f" if key == "rss_kib" else "%d"), p)


def summary_rows(shape, r):
    rows, out = r["rows"], []
    sorv = rows["sorv"]
    for cpus in ("all", "2", "1"):
        if cpus not in r["pinnings"]:
            continue
        first = cpus == "all"
        out.append("| %s | %s | %s | %s | **%s** | %s | %s | %s | %s | %s | %s | %s | %s | %s |" % (
            shape + (" (as nobody)" if r.get("unprivileged") and first else "") if first else "", cpus,
            r["files"] if first else "", fmt(cell(sorv, cpus).get("median")),
            versus(rows, cpus, "median"), versus(rows, cpus, "cold_median"), versus(rows, cpus, "cpu"),
            versus(rows, cpus, "cold_cpu"),
            fmt(ratio(cell(sorv, cpus).get("median"), cell(rows["floor"], "all").get("median")), "%.2f"),
            fmt(ratio(cell(sorv, cpus).get("cold_median"), cell(rows["floor"], "all").get("cold_median")), "%.2f"),
            fmt(sorv["rss_kib"] / 1024, "%.1f") if first else "", least(rows, "rss_kib") if first else "",
            sorv["minflt"] if first else "", least(rows, "minflt") if first else ""))
    return out


def shape_section(lines, shape, r):
    rows = r["rows"]
    what = "`sorv < LIST` and `sorv -0 < LIST0`" if r.get("input") == "list" else "`sorv DIR`"
    lines.append("## %s: %d files; shared sizes: %d files, %.1f MiB; sorv timed as %s%s" % (
        shape, r["files"], r["floor_files"], r["floor_bytes"] / 2**20, what,
        "; every tool run as the user nobody" if r.get("unprivileged") else ""))
    lines.append("")
    lines.append("| tool | cpus | median wall (s) | cold wall (s) | CPU user+sys (s) | cold CPU (s) | runs "
                 "| peak RSS (MiB) | minor faults | report |")
    lines.append("|---|---|---:|---:|---:|---:|---|---:|---:|---|")
    for t in rows:
        row = rows[t]
        for cpus in ("all", "2", "1"):
            c = cell(row, cpus)
            if not c:
                continue
            first = cpus == "all"
            lines.append("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |" % (
                ("floor (read once)" if t == "floor" else t) if first else "", cpus, fmt(c.get("median")),
                fmt(c.get("cold_median")), fmt(c.get("cpu")), fmt(c.get("cold_cpu")),
                "%s/%s" % (c.get("runs", "—"), c.get("cold_runs", "—")),
                fmt(row.get("rss_kib", 0) / 1024, "%.1f") if first and t != "floor" else "",
                row.get("minflt", "") if first and t != "floor" else "",
                row.get("agrees", "") if first else ""))
    lines.append("")
    lines.append("sorv groups: %d (%d files), exit status %d." % (
        rows["sorv"]["groups"], rows["sorv"]["files_in_groups"], rows["sorv"].get("rc", 0)))
    lines.append("")


def write_results(results, took, out_path, runs):
    lines = []
    lines.append("# Benchmark results")
    lines.append("")
    lines.append("Made by `bench/run.py` on %s: %d CPUs, %s; sorv `%s`. Each tool runs as users run it: a "
                 "directory shape as `sorv DIR` beside each peer's own walk of DIR, a list shape as "
                 "`sorv < LIST` (and `sorv -0 < LIST0`) with the list made before timing. Medians of up to %d "
                 "hyperfine runs, each tool's pass held to about %d s (at least one run); a peer more than %d "
                 "times slower than the fastest peer in its checked run keeps that one run. Warm: page cache "
                 "warm; cold: each corpus file's pages dropped before every run (directory and inode caches "
                 "stay warm). The cold pass on all processors times sorv, the floor, the leanest peer and the "
                 "peers within %dx of the fastest one's warm wall; the pinned passes (`taskset -c 0`, "
                 "`taskset -c 0,1`) time sorv and the fastest peer on all processors, warm, and cold the fastest "
                 "cold peer; at 1 and 2 processors that peer's CPU is the one compared." % (
                     time.strftime("%Y-%m-%d"), os.cpu_count(), os.uname().release, SORV_LABEL, runs, PASS_SECONDS,
                     SLOW_FACTOR, COLD_FACTOR))
    lines.append("The shapes shown took %.1f minutes to measure (%s)." % (
        sum(took.get(s, 0) for s in results) / 60,
        ", ".join("%s %.0f s" % (s, took[s]) for s in results if s in took)))
    lines.append("Ratios are sorv's over the least peer's figure at the same pinning and cache state: wall over "
                 "the fastest peer's, CPU (user + sys) over the leanest peer's. Peak RSS and minor faults are "
                 "from /usr/bin/time -v of each tool's checked run (warm, all processors, the tool alone, no "
                 "shell). The floor reads every byte of each file whose size is shared into memory once "
                 "(bench/read_floor.cpp, 128 KiB reads, one thread): the least any exact tool must read.")
    lines.append("")
    lines.append("| corpus | cpus | files | sorv (s) | wall / fastest | cold wall / fastest | CPU / leanest "
                 "| cold CPU / leanest | sorv / floor | cold sorv / floor | sorv RSS (MiB) | least peer RSS "
                 "| sorv minor faults | fewest peer faults |")
    lines.append("|---|---|---:|---:|---|---|---|---|---:|---:|---:|---|---:|---|")
    for shape, r in results.items():
        if shape not in EXTRA:
            lines.extend(summary_rows(shape, r))
    lines.append("")
    for shape, r in results.items():
        if shape in EXTRA:
            EXTRA[shape](lines, r)
        else:
            shape_section(lines, shape, r)
    lines.extend(sections_of_others(out_path))
    with open(out_path, "w") as f:
        f.write("\n".join(lines))
    print("wrote", out_path)


# Sections of RESULTS.md that other scripts write (bench/rerun.py,
# bench/actions.py) or that were measured apart: carried over as they
# stand when the file is rewritten.
OTHERS_SECTIONS = ("## rerun", "## Matching without an action", "## Actions", "## Threads of a run without the cache",
                   "## The cache's targets")


def sections_of_others(out_path):
    try:
        with open(out_path) as f:
            text = f.read()
    except OSError:
        return []
    kept = []
    for section in re.split(r"\n(?=## )", text):
        if section.startswith(OTHERS_SECTIONS):
            kept.extend(section.rstrip("\n").split("\n") + [""])
    return kept


EXTRA = {"scale": write_scale, "micro": write_micro, "cores": write_cores, "sparse": write_sparse}
ORDER = ["real", "small", "big16", "big8", "tiny10k", "tiny100k", "tiny1m", "prefix1m", "mid16k", "alt5k",
         "shuffled", "hugedir", "big1g", "mid4m", "unreadable", "case1", "photo", "usr", "sparse", "scale", "micro",
         "cores"]
# Named only: every shape is timed pinned already.
NOT_BY_DEFAULT = ["cores"]
SORV_LABEL = "build/sorv"


def measure_shape(shape, top, runs, pinnings, cold):
    """One shape's figures, or None when its corpus is missing."""
    print(shape, flush=True)
    if shape == "scale":
        with tempfile.TemporaryDirectory(dir=top) as scratch:
            return scale_run(scratch)
    if shape == "sparse":
        with tempfile.TemporaryDirectory(dir=top) as scratch:
            return sparse_run(scratch, runs)
    if shape == "micro":
        return micro_run()
    if shape == "cores":
        return cores_run(top)
    spec = SHAPE_INPUT.get(shape, {})
    corpus = shape_folder(shape, top)
    made = spec.get("root") or os.path.join(top, shape)
    if not os.path.isdir(corpus) or not os.path.isdir(made):
        print("missing corpus %s (make it with bench/make_corpus.py %s %s)" % (made, top, shape))
        return None
    if spec.get("unprivileged") and os.geteuid() == 0 and shutil.which("setpriv") is None:
        print("skipped %s: running as root without setpriv, and root reads files of mode 000" % shape)
        return None
    with tempfile.TemporaryDirectory(dir=top) as scratch:
        return bench_corpus(shape, corpus, runs, scratch, top, pinnings, cold)


def main():
    global SORV, SORV_LABEL
    args = sys.argv[1:]
    top, runs, out = "/tmp/sorv-bench", 5, os.path.join(HERE, "RESULTS.md")
    merge, cold, pinnings, build = False, True, ["all", "2", "1"], True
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
        elif a == "--warm":
            cold = False
        elif a == "--cpus":
            pinnings = ["all"] + [c for c in args.pop(0).split(",") if c != "all"]
            if any(c not in PIN for c in pinnings):
                sys.exit("--cpus takes a comma-separated list of 1, 2 and all")
        elif a == "--sorv":
            SORV = os.path.abspath(args.pop(0))
            SORV_LABEL = os.path.basename(SORV)
            build = False
        elif a in ("-h", "--help"):
            print(__doc__)
            return
        elif a.startswith("-"):
            sys.exit("unknown option %s (see --help)" % a)
        else:
            shapes.append(a)
    shapes = shapes or [s for s in ORDER if s not in NOT_BY_DEFAULT]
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
        # Figures of the runner before every tool was pinned cannot be shown beside these.
        results = {s: r for s, r in results.items() if s in EXTRA or s == "took" or "pinnings" in r}
    took = results.pop("took", {})
    took.update({s: r["seconds"] for s, r in results.items() if isinstance(r, dict) and "seconds" in r and s not in took})
    for shape in shapes:
        started = time.monotonic()
        result = measure_shape(shape, top, runs, pinnings, cold)
        if result is None:
            continue
        results[shape] = result
        took[shape] = time.monotonic() - started
        with open(json_path, "w") as f:  # kept shape by shape, for --merge after a stop
            json.dump(dict(results, took=took), f, indent=1)
    results = dict(sorted(results.items(), key=lambda kv: ORDER.index(kv[0]) if kv[0] in ORDER else 99))
    with open(json_path, "w") as f:
        json.dump(dict(results, took=took), f, indent=1)
    write_results(results, took, out, runs)


if __name__ == "__main__":
    main()
