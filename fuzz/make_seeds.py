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
