#!/usr/bin/env python3
"""Builds the benchmark corpora, repeatably from a seed.

usage: make_corpus.py DIR [SHAPE...]

Shapes (all by default):
  real       a copy of /usr/share and /usr/include
  small      ~200k files over ~2,000 nested directories, log-normal sizes,
             ~15% in duplicate groups of 2-5, many same-size non-duplicates
  big16      256 distinct files of 16 MiB: half differ in their first 4 KiB,
             half only in their last byte
  big8       40 groups of 5 identical 8 MiB files and 40 singletons of that
             size, each a group's file with one byte changed in the middle
  tiny10k, tiny100k, tiny1m
             10k, 100k and 1M files of 1-64 bytes

Each shape goes to DIR/SHAPE; an existing one is kept (remove it to rebuild).
"""
import math
import os
import random
import shutil
import subprocess
import sys

SEED = 20261222


def write(path, data):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    try:
        view = memoryview(data)
        while view:
            n = os.write(fd, view)
            view = view[n:]
    finally:
        os.close(fd)


def changed(data, at):
    b = bytearray(data)
    b[at] ^= 0xA5
    return bytes(b)


def make_real(root):
    os.makedirs(root)
    for src in ("/usr/share", "/usr/include"):
        subprocess.run(["cp", "-r", "--no-preserve=all", src, os.path.join(root, os.path.basename(src))],
                       check=True, stderr=subprocess.DEVNULL)


def nested_dirs(root, count, rng):
    dirs = [root]
    while len(dirs) < count + 1:
        parent = rng.choice(dirs[-200:] if len(dirs) > 200 and rng.random() < 0.7 else dirs)
        d = os.path.join(parent, "d%04d" % len(dirs))
        os.mkdir(d)
        dirs.append(d)
    return dirs[1:]


def make_small(root, rng):
    os.makedirs(root)
    dirs = nested_dirs(root, 2000, rng)
    total = 200_000
    serial = 0

    def place(data):
        nonlocal serial
        write(os.path.join(rng.choice(dirs), "f%06d" % serial), data)
        serial += 1

    def size():
        return min(int(rng.lognormvariate(math.log(3000), 1.6)), 4 << 20)

    # ~15% of the files in duplicate groups of 2-5.
    in_groups = 0
    while in_groups < total * 15 // 100:
        n = rng.randint(2, 5)
        data = rng.randbytes(size())
        for _ in range(n):
            place(data)
        in_groups += n
    # Same-size non-duplicates: clusters of 2-8 files of one size, half of
    # them random, half one byte away from the first.
    same_size = 0
    while same_size < total * 30 // 100:
        n = rng.randint(2, 8)
        s = max(size(), 1)
        first = rng.randbytes(s)
        place(first)
        for i in range(1, n):
            place(rng.randbytes(s) if i % 2 else changed(first, rng.randrange(s)))
        same_size += n
    while serial < total:
        place(rng.randbytes(size()))


def make_big16(root, rng):
    os.makedirs(root)
    size = 16 << 20
    base = rng.randbytes(size)
    for i in range(128):
        write(os.path.join(root, "head%03d" % i), rng.randbytes(4096) + base[4096:])
    for i in range(128):
        b = bytearray(base)
        b[-1] = i
        write(os.path.join(root, "tail%03d" % i), bytes(b))


def make_big8(root, rng):
    os.makedirs(root)
    size = 8 << 20
    for g in range(40):
        data = rng.randbytes(size)
        for k in range(5):
            write(os.path.join(root, "g%02d_%d" % (g, k)), data)
        write(os.path.join(root, "single%02d" % g), changed(data, size // 2 + rng.randrange(4096)))


def make_tiny(root, count, rng):
    os.makedirs(root)
    per_dir = 1000
    for d in range((count + per_dir - 1) // per_dir):
        sub = os.path.join(root, "d%04d" % d)
        os.mkdir(sub)
        for i in range(min(per_dir, count - d * per_dir)):
            write(os.path.join(sub, "t%04d" % i), rng.randbytes(rng.randint(1, 64)))


SHAPES = {
    "real": lambda root, rng: make_real(root),
    "small": make_small,
    "big16": make_big16,
    "big8": make_big8,
    "tiny10k": lambda root, rng: make_tiny(root, 10_000, rng),
    "tiny100k": lambda root, rng: make_tiny(root, 100_000, rng),
    "tiny1m": lambda root, rng: make_tiny(root, 1_000_000, rng),
}


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    top = sys.argv[1]
    shapes = sys.argv[2:] or list(SHAPES)
    for shape in shapes:
        if shape not in SHAPES:
            sys.exit("unknown shape: " + shape)
        root = os.path.join(top, shape)
        if os.path.isdir(root):
            print("kept", root)
            continue
        print("making", root, flush=True)
        try:
            SHAPES[shape](root + ".part", random.Random(SEED + sorted(SHAPES).index(shape)))
        except BaseException:
            shutil.rmtree(root + ".part", ignore_errors=True)
            raise
        os.rename(root + ".part", root)


if __name__ == "__main__":
    main()
