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
  prefix1m   1,000 files of 1 MiB, all equal but one byte in their last
             quarter, with 100 identical pairs among them (1 GiB)
  mid16k     8 size buckets of 2,000 distinct files near 16 KiB (256 MiB)
  alt5k      two folders of 5,000 files of 1-64 bytes; DIR/alt5k.lst lists
             them alternating between the folders (40 MiB)
  shuffled   DIR/shuffled.lst: the files of `real` in shuffled order (no
             files of its own; needs `real`)
  hugedir    a directory of 300,000 files of 1-64 bytes and two folders of
             5,000; DIR/hugedir.lst names the big one's files first, then
             10,000 lines alternating between the two folders (1.3 GiB)
  big1g      three identical 1 GiB files (3 GiB)
  mid4m      300 files of 4 MiB that differ in the middle (1.2 GiB)
  unreadable 2,000 files of 4 KiB, mode 000 (8 MiB)
  case1      60,000 distinct 16-byte files; DIR/case1.lst lists them and
             one more line naming one of them in other letter case (240 MiB)
  photo      a camera's folders (DCIM/100CAMRA, 101CAMRA, ...): ~1,500
             photos of 100 KB to 4 MB sharing a header, a tenth of them in
             groups of 2-3 (copies in other folders), and a few near-twins
             of one size differing by one byte mid-file (~3 GiB)
The sparse twins (run.py's `sparse`) are made by run.py itself.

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


def write_list(path, paths):
    with open(path, "wb") as f:
        for p in paths:
            f.write(os.fsencode(p) + b"\n")


def make_prefix1m(root, rng):
    os.makedirs(root)
    size = 1 << 20
    base = rng.randbytes(size)
    # Each file's one changed byte: a distinct offset in the last quarter.
    offsets = rng.sample(range(size * 3 // 4, size), 900)
    for i, at in enumerate(offsets):
        data = changed(base, at)
        write(os.path.join(root, "p%04d" % i), data)
        if i < 100:
            write(os.path.join(root, "p%04d_twin" % i), data)


def make_mid16k(root, rng):
    os.makedirs(root)
    for b in range(8):
        size = 16384 - 4 + b
        sub = os.path.join(root, "s%d" % size)
        os.mkdir(sub)
        for i in range(2000):
            write(os.path.join(sub, "m%04d" % i), rng.randbytes(size))


def two_folders(root, rng, count):
    """Folders a/ and b/ of `count` small files; their paths alternating."""
    paths = {"a": [], "b": []}
    for side in ("a", "b"):
        os.mkdir(os.path.join(root, side))
        for i in range(count):
            p = os.path.join(root, side, "s%05d" % i)
            write(p, rng.randbytes(rng.randint(1, 64)))
            paths[side].append(p)
    return [p for pair in zip(paths["a"], paths["b"]) for p in pair]


def make_alt5k(root, rng):
    os.makedirs(root)
    write_list(root + ".lst", two_folders(root, rng, 5000))


def make_shuffled(root, rng):
    real = os.path.join(os.path.dirname(root), "real")
    if not os.path.isdir(real):
        sys.exit("shuffled needs the real corpus: make it first")
    listing = subprocess.run(["find", real, "-type", "f"], stdout=subprocess.PIPE, check=True).stdout
    paths = [os.fsdecode(p) for p in listing.split(b"\n") if p]
    rng.shuffle(paths)
    os.makedirs(root)  # marks the shape as made; the files are real's
    write_list(os.path.join(os.path.dirname(root), "shuffled.lst"), paths)


def make_hugedir(root, rng):
    os.makedirs(os.path.join(root, "huge"))
    first = []
    for i in range(300_000):
        p = os.path.join(root, "huge", "h%06d" % i)
        write(p, rng.randbytes(rng.randint(1, 64)))
        first.append(p)
    write_list(root + ".lst", first + two_folders(root, rng, 5000))


def make_big1g(root, rng):
    os.makedirs(root)
    chunk = rng.randbytes(64 << 20)
    for k in range(3):
        with open(os.path.join(root, "g%d" % k), "wb") as f:
            for _ in range(16):
                f.write(chunk)


def make_mid4m(root, rng):
    os.makedirs(root)
    size = 4 << 20
    base = rng.randbytes(size)
    for i in range(300):
        write(os.path.join(root, "m%03d" % i), changed(base, size // 2 - 150 + i))


def make_unreadable(root, rng):
    os.makedirs(root)
    for i in range(2000):
        p = os.path.join(root, "u%04d" % i)
        write(p, rng.randbytes(4096))
        os.chmod(p, 0)


def make_case1(root, rng):
    os.makedirs(root)
    paths, seen = [], set()
    for d in range(60):
        sub = os.path.join(root, "d%02d" % d)
        os.mkdir(sub)
        for i in range(1000):
            data = rng.randbytes(16)
            while data in seen:
                data = rng.randbytes(16)
            seen.add(data)
            p = os.path.join(sub, "f%04d" % i)
            write(p, data)
            paths.append(p)
    one = paths[rng.randrange(len(paths))]
    head, name = os.path.split(one)
    write_list(root + ".lst", paths + [os.path.join(head, name.upper())])


def make_photo(root, rng):
    os.makedirs(os.path.join(root, "DCIM"))
    albums = []
    for a in range(12):
        d = os.path.join(root, "DCIM", "%dCAMRA" % (100 + a))
        os.mkdir(d)
        albums.append(d)
    header = rng.randbytes(640)  # one camera's header: every photo starts alike
    serial = 0

    def place(album, data):
        nonlocal serial
        serial += 1
        write(os.path.join(album, "IMG_%04d.JPG" % serial), data)

    def photo():
        return header + rng.randbytes(rng.randint(100_000, 4_000_000) - len(header))

    # A tenth of the files in groups of 2-3, the copies in other folders.
    in_groups = 0
    while in_groups < 150:
        data, n = photo(), rng.randint(2, 3)
        for album in rng.sample(albums, n):
            place(album, data)
        in_groups += n
    # Near-twins: a few photos of one size, one byte changed near the middle.
    for _ in range(4):
        data = photo()
        album = rng.choice(albums)
        for k in range(3):
            place(album, changed(data, len(data) // 2 + k) if k else data)
    while serial < 1500:
        place(rng.choice(albums), photo())


SHAPES = {
    "real": lambda root, rng: make_real(root),
    "small": make_small,
    "big16": make_big16,
    "big8": make_big8,
    "tiny10k": lambda root, rng: make_tiny(root, 10_000, rng),
    "tiny100k": lambda root, rng: make_tiny(root, 100_000, rng),
    "tiny1m": lambda root, rng: make_tiny(root, 1_000_000, rng),
    "prefix1m": make_prefix1m,
    "mid16k": make_mid16k,
    "alt5k": make_alt5k,
    "shuffled": make_shuffled,
    "hugedir": make_hugedir,
    "big1g": make_big1g,
    "mid4m": make_mid4m,
    "unreadable": make_unreadable,
    "case1": make_case1,
    "photo": make_photo,
}
# Each shape's seed is SEED + its place here: the first seven keep the
# places they had before the later shapes were added.
SEED_ORDER = ["big16", "big8", "real", "small", "tiny100k", "tiny10k", "tiny1m",
              "prefix1m", "mid16k", "alt5k", "shuffled", "hugedir", "big1g", "mid4m", "unreadable", "case1",
              "photo"]


def finish_list(root):
    """The list written as ROOT.part.lst names ROOT.part/...: renamed to
    ROOT.lst with the final directory name."""
    part = root + ".part.lst"
    if not os.path.exists(part):
        return
    with open(part, "rb") as f:
        data = f.read()
    with open(root + ".lst", "wb") as f:
        f.write(data.replace(os.fsencode(root + ".part/"), os.fsencode(root + "/")))
    os.unlink(part)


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
            SHAPES[shape](root + ".part", random.Random(SEED + SEED_ORDER.index(shape)))
        except BaseException:
            shutil.rmtree(root + ".part", ignore_errors=True)
            raise
        os.rename(root + ".part", root)
        finish_list(root)


if __name__ == "__main__":
    main()
