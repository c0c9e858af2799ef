#!/usr/bin/env python3
"""Drops the cached pages of every file under the given paths.

usage: drop_pages.py PATH...

Each regular file is opened and handed to posix_fadvise(POSIX_FADV_DONTNEED),
which needs no privilege; the directory and inode caches stay warm. Files
that cannot be opened (as an unprivileged user, say) are passed over.
"""
import os
import sys


def drop(path):
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
    except OSError:
        return
    try:
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(fd)


def main():
    for top in sys.argv[1:]:
        if os.path.isfile(top):
            drop(top)
        for d, _, files in os.walk(top):
            for name in files:
                drop(os.path.join(d, name))


if __name__ == "__main__":
    main()
