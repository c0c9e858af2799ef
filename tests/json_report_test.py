"""The JSON report of the built binary, read by Python's own JSON parser.

Usage: python3 json_report_test.py SORV_BINARY

Every name of a table of hard cases and of a seeded fuzz of bytes must come
back exact through os.fsencode of the parsed string, and be the very string
os.fsdecode makes of the name; the groups, their order and members, standard
error and the exit status must be those of the -r report, whatever the
options and the input.
"""

import json
import os
import random
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

SORV = ""
NOBODY = 65534

# Names of one path component (no "/" and no zero byte) that hurt an
# escaper: controls, quotes, every kind of invalid UTF-8, and valid
# sequences at the edges of each length.
HARD_NAMES = [
    b"plain", b"with blank", b"tab\there", b"new\nline", b"ends in cr\r", b"quote\"d", b"back\\slash",
    b"\x01\x02\x1b\x1f\x7f", b"\b\f", b"caf\xc3\xa9", b"\xe2\x82\xac euro", b"\xf0\x9f\x98\x80",
    b"\xc2\x80", b"\xdf\xbf", b"\xe0\xa0\x80", b"\xef\xbf\xbf", b"\xf0\x90\x80\x80", b"\xf4\x8f\xbf\xbf",
    b"\xed\x9f\xbf", b"\xee\x80\x80", b"\xe2\x80\xa8 line separator",
    b"stray \x80", b"\xbf", b"latin-1 caf\xe9", b"\xff\xfe", b"\xf5\x80\x80\x80",
    b"\xc0\x80", b"\xc1\xbf", b"\xe0\x80\x80", b"\xe0\x9f\xbf", b"\xf0\x80\x80\x80", b"\xf0\x8f\xbf\xbf",
    b"\xed\xa0\x80", b"\xed\xb2\x80", b"\xed\xbf\xbf", b"\xf4\x90\x80\x80", b"\xf7\xbf\xbf\xbf",
    b"cut \xe2\x82", b"cut \xf0\x9f\x98", b"cut \xc3", b"\xc3A", b"\xe2\x82A", b"\xc3\xc3\xa9",
    b"\xe2\x82\xac\x80", b"\\udc80", b"\\u0041", b"\xed\xb3\xbf\xed\xb2\x80",
    b"-", b"--json", b" ", b"...", b"x" * 200,
]


def fuzz_names(count, seed):
    """Names of random bytes, valid UTF-8 pieces and cut pieces mixed."""
    rng = random.Random(seed)
    names = set()
    while len(names) < count:
        name = bytearray()
        for _ in range(rng.randint(1, 12)):
            kind = rng.randrange(5)
            if kind == 0:
                name += bytes(rng.randint(0x20, 0x7e) for _ in range(rng.randint(1, 4)))
            elif kind == 1:
                name.append(rng.choice([rng.randint(1, 0x1f), 0x7f, 0x22, 0x5c]))
            elif kind == 2:
                name.append(rng.randint(0x80, 0xff))
            else:
                cp = rng.choice([rng.randint(0x80, 0x7ff), rng.randint(0x800, 0xd7ff), rng.randint(0xe000, 0xffff),
                                 rng.randint(0x10000, 0x10ffff)])
                piece = chr(cp).encode("utf-8")
                name += piece if kind == 3 else piece[: rng.randint(1, len(piece))]
        name = bytes(name).replace(b"/", b"_")[:200]
        if name not in (b".", b".."):
            names.add(name)
    return sorted(names)


def run(args, stdin=b"", env_tmp=None, user=None, binary=None):
    env = dict(os.environ)
    if env_tmp is not None:
        env["TMP"] = env_tmp
    p = subprocess.run([binary or SORV] + args, input=stdin, capture_output=True, env=env, user=user, timeout=120)
    return p.stdout, p.stderr, p.returncode


def zero_groups(out):
    """The groups of a -0 report: a zero byte after each name, one more after each group."""
    parts = out.split(b"\0")
    assert parts[-1] == b"", out[-20:]
    groups, group = [], []
    for part in parts[:-1]:
        if part:
            group.append(part)
        else:
            groups.append(group)
            group = []
    assert group == []
    return groups


def vertical_groups(out):
    """The groups of a -r report of names that hold no newline."""
    groups = []
    for line in out.split(b"\n")[:-1]:
        if line == b"---":
            groups.append([])
        else:
            assert line.startswith(b"\t"), line
            groups[-1].append(line[1:])
    assert not groups or groups[-1] == []
    return groups[:-1]


class JsonReport(unittest.TestCase):
    def setUp(self):
        self.top = tempfile.mkdtemp(prefix="sorv-json-")
        os.chmod(self.top, 0o755)
        self.tmp = os.path.join(self.top, "tmp")
        os.mkdir(self.tmp)
        os.chmod(self.tmp, 0o777)

    def tearDown(self):
        for root, dirs, _ in os.walk(self.top):
            for d in dirs:
                os.chmod(os.path.join(root, d), 0o755)
        shutil.rmtree(self.top)

    def path(self, *parts):
        return os.path.join(os.fsencode(self.top), *parts)

    def write(self, path, data):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def document(self, out):
        """The parsed document, after checking that it is strict UTF-8
        text, one document ending in a newline, laid out a group a line."""
        self.assertTrue(out.endswith(b"\n"), out[-20:])
        text = out.decode("utf-8")  # strict: no encoded surrogate, no stray byte
        doc = json.loads(text)
        self.assertEqual(list(doc), ["groups"])
        lines = text.split("\n")[:-1]
        if not doc["groups"]:
            self.assertEqual(lines, ['{"groups": []}'])
            return doc
        self.assertEqual(lines[0], '{"groups": [')
        self.assertEqual(lines[-1], "]}")
        self.assertEqual(len(lines), len(doc["groups"]) + 2)
        for i, line in enumerate(lines[1:-1]):
            last = i == len(doc["groups"]) - 1
            self.assertEqual(line.endswith(","), not last, line)
            self.assertEqual(json.loads(line[:-1] if not last else line), doc["groups"][i])
        return doc

    def json_groups(self, out):
        """The groups of a JSON report as byte names, each name also
        checked to be what os.fsdecode makes of its bytes, and each size
        that of the member's file."""
        groups = []
        for group in self.document(out)["groups"]:
            self.assertEqual(sorted(group), ["files", "size"])
            names = [os.fsencode(n) for n in group["files"]]
            for text, name in zip(group["files"], names):
                self.assertEqual(text, os.fsdecode(name))
                self.assertEqual(os.stat(name).st_size, group["size"], name)
            groups.append(names)
        return groups

    def name_tree(self, names):
        """Each name in folders a and b with contents of its own; c holds
        a third copy of every third name. Returns the groups as sets."""
        expected = set()
        for i, name in enumerate(names):
            contents = b"%d:" % i + name * (i % 3)
            members = [self.write(self.path(b"t", d, name), contents) for d in (b"a", b"b")]
            if i % 3 == 0:
                members.append(self.write(self.path(b"t", b"c", name), contents))
            expected.add(frozenset(members))
        return expected

    def test_names_come_back_exact(self):
        self.assertEqual(sys.getfilesystemencoding(), "utf-8")
        names = HARD_NAMES + fuzz_names(400, 19)
        expected = self.name_tree(names)
        walk, err, status = run(["--json", self.path(b"t")], env_tmp=self.tmp)
        self.assertEqual((err, status), (b"", 0))
        groups = self.json_groups(walk)
        self.assertEqual({frozenset(g) for g in groups}, expected)
        self.assertEqual(groups, zero_groups(run(["-0", self.path(b"t")], env_tmp=self.tmp)[0]))
        # Valid UTF-8 stands in the document as it is.
        for raw in (b"caf\xc3\xa9", b"\xf0\x9f\x98\x80", b"\xe2\x80\xa8"):
            self.assertIn(raw, walk)
        self.assertIn(b"latin-1 caf\\udce9", walk)
        # The same names read from lists, in an order of their own.
        paths = sorted(p for g in expected for p in g)
        random.Random(7).shuffle(paths)
        listed = b"".join(p + b"\0" for p in paths)
        out, err, status = run(["-0", "--json"], listed, self.tmp)
        self.assertEqual((err, status), (b"", 0))
        self.assertEqual(self.json_groups(out), zero_groups(run(["-0"], listed, self.tmp)[0]))
        lines = b"".join(p + b"\n" for p in paths if b"\n" not in p and not p.endswith(b"\r"))
        out, err, status = run(["--json"], lines, self.tmp)
        self.assertEqual((err, status), (b"", 0))
        vertical = vertical_groups(run([], lines, self.tmp)[0])
        self.assertEqual(self.json_groups(out), vertical)
        self.assertGreater(len(vertical), len(names) // 2)

    def mixed_tree(self):
        """Groups across folders, empty files, a hard link, links and a
        name listed twice."""
        t = self.path(b"m")
        a = self.write(os.path.join(t, b"a"), b"same contents\n")
        self.write(os.path.join(t, b"sub", b"b"), b"same contents\n")
        self.write(os.path.join(t, b"sub", b"deep", b"c \xff"), b"same contents\n")
        self.write(os.path.join(t, b"x"), b"other stuff!\n")
        self.write(os.path.join(t, b"sub", b"y\tz"), b"other stuff!\n")
        self.write(os.path.join(t, b"e1"), b"")
        self.write(os.path.join(t, b"sub", b"e2"), b"")
        self.write(os.path.join(t, b"lone"), b"no partner\n")
        os.link(a, os.path.join(t, b"sub", b"hard"))
        os.symlink(b"a", os.path.join(t, b"link_to_a"))
        os.symlink(b"nowhere", os.path.join(t, b"dangling"))
        listed = [os.path.join(root, f) for root, _, files in os.walk(t) for f in sorted(files)]
        listed.insert(2, listed[0])
        return t, listed

    def assert_like_vertical(self, args, stdin=b"", user=None, binary=None):
        """The JSON run gives the groups of the -r run under the same
        options, with the same standard error and exit status (-0 reads a
        list separated by zero bytes in both, and gives the -r run a
        report of any name)."""
        ref_out, ref_err, ref_status = run(["-r", "-0"] + args, stdin, self.tmp, user, binary)
        out, err, status = run(["-0", "--json"] + args, stdin, self.tmp, user, binary)
        self.assertEqual(self.json_groups(out), zero_groups(ref_out))
        self.assertEqual((err, status), (ref_err, ref_status))
        return out, err, status

    def test_groups_errors_and_status_are_those_of_the_vertical_report(self):
        t, listed = self.mixed_tree()
        zero_list = b"".join(p + b"\0" for p in listed)
        for options in ([], ["-p"], ["-n"], ["-p", "-n"], ["-e"], ["-v"], ["-x", "-e", "-n"]):
            with self.subTest(options=options, input="walk"):
                self.assert_like_vertical(options + [t, self.path(b"missing")])
            with self.subTest(options=options, input="list"):
                self.assert_like_vertical(options, zero_list)
        out, err, status = self.assert_like_vertical(["-p", "-n"], zero_list)
        self.assertEqual([len(g) for g in self.json_groups(out)], [3, 2])

    def test_files_that_cannot_be_read(self):
        t, listed = self.mixed_tree()
        binary = self.write(self.path(b"sorv"), open(SORV, "rb").read())
        os.chmod(binary, 0o755)
        for p in (b"x", b"lone", b"sub/b"):
            os.chmod(os.path.join(t, p), 0)
        os.chmod(os.path.join(t, b"sub", b"deep"), 0)
        for options in ([], ["-e"], ["-e", "-p"]):
            with self.subTest(options=options):
                out, err, status = self.assert_like_vertical(options + [t], user=NOBODY, binary=binary)
                self.assertIn(b"cannot read directory", err)
                self.assertEqual(status, 1)
                if "-e" in options:
                    self.assertIn(b"cannot check", err)

    def test_no_group_and_summary(self):
        t, listed = self.mixed_tree()
        out, err, status = run(["--json", self.path(b"m", b"lone"), self.path(b"m", b"x")], env_tmp=self.tmp)
        self.assertEqual((out, err, status), (b'{"groups": []}\n', b"", 0))
        self.assertEqual(run(["--json"], b"", self.tmp), (b'{"groups": []}\n', b"", 0))
        for options in ([], ["-p"], ["-n", "-p"]):
            with self.subTest(options=options):
                line, _, _ = run(["-m"] + options + [t], env_tmp=self.tmp)
                out, err, status = run(["--json", "-m"] + options + [t], env_tmp=self.tmp)
                self.assertEqual((err, status), (b"", 0))
                figures = [int(w) for w in line.split() if w.isdigit()]
                summary = json.loads(out.decode("utf-8"))["summary"]
                self.assertEqual([summary["groups"], summary["duplicate_files"], summary["bytes"]], figures)
                self.assertEqual(out.count(b"\n"), 1)


if __name__ == "__main__":
    SORV = sys.argv.pop(1)
    unittest.main(verbosity=2)
