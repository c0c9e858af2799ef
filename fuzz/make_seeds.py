#!/usr/bin/env python3
"""Writes the hand-made seed inputs of the fuzz targets into fuzz/corpus."""
import os
import random

here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
x, y = "x" * 250, "y" * 200
p503 = x + "/" + y + "/" + "z" * 51
p504 = x + "/" + y + "/" + "z" * 52
lists = {
    "plain": b"a\nb\nsub/c\nsub/Deep/d\n",
    "crlf": b"a\r\nsub/c\r\ncr\r\r\ncr\r\n",
    "case": b"case\nCASE\nDir\ndir\nDIR\nA\n",
    "links": b"link\ndirlink\ndangling\nfifo\nsub\n.\n..\n/\n\n",
    "zero": b"a\0junk\nsub/c\0\nb\0\0\n",
    "lengths": (p503 + "\n" + p504 + "\n" + "q" * 502 + "\n" + "q" * 503 + "\n" + "q" * 504 + "\n").encode(),
    "huge": ("a" * 5000 + "\n" + "a\n").encode(),
    "nofinal": b"sub/c\na",
    "utf8": b"\xff\xfe\n\xc3\x28\na\n",
    "repeat": b"a\na\na\nsub/c\na\n",
}
os.makedirs(os.path.join(here, "size_lookup"), exist_ok=True)
for name, data in lists.items():
    with open(os.path.join(here, "size_lookup", name), "wb") as f:
        f.write(data)
# The list reader's first byte is its mode: 1 zero-separated, 2 one name
# per file, 4 no empty files.
os.makedirs(os.path.join(here, "list_reader"), exist_ok=True)
for name, data in lists.items():
    for mode, suffix in ((0, ""), (1, "-0"), (2, "-p"), (4, "-n"), (7, "-0pn")):
        seed = data.replace(b"\0", b"").replace(b"\n", b"\0") if mode & 1 else data
        with open(os.path.join(here, "list_reader", name + suffix), "wb") as f:
            f.write(bytes([mode]) + seed)
os.makedirs(os.path.join(here, "matching"), exist_ok=True)
r = random.Random(5)
for i in range(8):
    with open(os.path.join(here, "matching", "seed%d" % i), "wb") as f:
        f.write(bytes(r.randrange(256) for _ in range(64)))
# The JSON report's strings: names of every kind of byte.
os.makedirs(os.path.join(here, "json_string"), exist_ok=True)
strings = {
    "plain": b"photos/a b.jpg",
    "controls": b"\x01\b\t\n\x0b\f\r\x1b\x1f\x7f\"\\",
    "valid": "café € 😀 \u0080\u07ff\u0800\uffff\U00010000\U0010ffff\ud7ff\ue000".encode(),
    "invalid": b"\x80\xbf\xc0\x80\xc1\xbf\xe0\x80\x80\xed\xa0\x80\xf4\x90\x80\x80\xf5\xff",
    "cut": b"a\xe2\x82 \xf0\x9f\x98 \xc3",
    "mixed": b"\xc3\xc3\xa9\xe2\x82\xac\x80\xe2\x82A",
}
for name, data in strings.items():
    with open(os.path.join(here, "json_string", name), "wb") as f:
        f.write(data)
# The report reader's first byte is how its input comes: bits 0-6 the most
# a read gives (0: all asked for), bit 7 every third read broken by a signal.
os.makedirs(os.path.join(here, "report_reader"), exist_ok=True)
reports = {
    "json-layout": (0, b'{"groups": [\n  {"size": 14, "files": ["a", "b"]},\n  {"size": 9, "files": ["c", "d", "e"]}\n]}\n'),
    "json-escapes": (1, b'{"groups": [{"files": ["new\\nline", "q\\"\\\\\\/\\b\\f\\r\\t", "\\u0001\\u00e9\\u20AC",'
                        b' "\\ud83d\\ude00\\ud800\\udc00", "\\udc80\\udcff", "raw \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"]}]}'),
    "json-account": (0x83, b'{"groups": [\n  {"size": 5, "files": ["k", "s"], "actions": [{"file": "k", "done": "kept"},'
                           b' {"file": "s", "done": "left", "reason": "symbolic link"}]}\n]}\n'),
    "json-references-keep": (2, b'{"keep": "newest", "x": {"groups": []}, "groups": [{"references": ["/r"], "files": ["y", "z"]},'
                                b' {"files": [], "references": ["only"]}, {"files": []}]}'),
    "json-values": (0x80, b'{"v": [1, -0, 0.5, -2.5e+3, 1E-2, true, false, null, {}, [[{"a": [{}]}]], "s"],'
                          b' "groups": [{"size": 18446744073709551615, "files": ["a"]}]}'),
    "json-bad-escape": (0, b'{"groups":[{"files":["a\\q", "\\ud800"]}]}'),
    "json-cut": (5, b'{"groups": [{"files": ["a", "b\\u00'),
    "json-summary": (0, b'{"summary": {"groups": 1, "duplicate_files": 1, "bytes": 3}}\n'),
    "json-trailing": (0, b'{"groups": []}\n \t\r\n'),
    "json-utf8-edges": (3, b'{"groups": [{"files": ["\xc2\x80\xdf\xbf\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbf'
                           b'\xf0\x90\x80\x80\xf4\x8f\xbf\xbf"]}]}'),
    "null": (0, b"a\0b\0\0\0c\0new\nline\0\xff\xfe\0{\0\0"),
    "null-lengths": (7, b"n" * 503 + b"\0\0" + b"x" * 504 + b"\0\0"),
    "null-cut": (1, b"a\0b\0\0c\0d"),
    "empty": (0, b""),
    "vertical": (0, b"---\n\t/d/a\n\t/d/b\n---\n"),
    "inline": (0x81, b"/d/a /d/b\n"),
}
# Each kind of invalid UTF-8 alone in a name, next to the valid edges.
invalid = [b"\x80", b"\xc1\xbf", b"\xe0\x9f\xbf", b"\xed\xa0\x80", b"\xf0\x8f\xbf\xbf", b"\xf4\x90\x80\x80",
           b"\xf5\x80\x80\x80", b"\xe2\x82"]
for k, sequence in enumerate(invalid):
    reports["json-utf8-invalid-%d" % k] = (0, b'{"groups": [{"files": ["a' + sequence + b'z"]}]}')
for name, (mode, data) in reports.items():
    with open(os.path.join(here, "report_reader", name), "wb") as f:
        f.write(bytes([mode]) + data)
