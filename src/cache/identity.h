// What says a file is the one an entry of the cache describes, unchanged:
// its file system, inode, birth time, size, mtime and ctime, all to the
// nanosecond. An entry is made only of a file whose status was the same
// before and after the read that made it and whose ctime was at least
// the racy margin (2 s) older than the start of that read: the kernel
// stamps times from a coarse clock, and a file written in the same tick
// as it was read would keep its times through a second write. ctime
// cannot be set by a program, so a file rewritten with its size and mtime
// put back still shows as changed. Only file systems that keep ctime
// themselves and are local are trusted (ext2/3/4, XFS, Btrfs, F2FS,
// tmpfs); on any other the cache is not used for the file.
//
// Times alone cannot tell a file that a writer still holds: write()
// stamps ctime once, at its start, and may copy its pages for seconds
// after (writeback throttles it), and stores through a writable shared
// mapping into pages already dirty change no time until writeback cleans
// them (about 30 s after they were dirtied, by default). A file whose
// ctime is younger than the lease margin (10 minutes, many times both) is
// therefore stored only when it was read under a read lease held from
// before the read to after it (engine/read_watch.h); an older one needs
// none, since any later write or first store through a new mapping sets
// its ctime.
#pragma once

#include <cstdint>

#include "cache/store.h"
#include "listfile/list_file.h"

struct file_identity {
  uint32_t fs;  // store_fs's number; 0: not a file system the cache trusts
  uint64_t ino;
  int64_t btime, mtime, ctime;  // nanoseconds since the epoch; btime 0 where not kept
  uint64_t size;
};

// The status of the file at `path` (a link followed) into *id: 1 when it
// is a regular file, 0 when not or when it cannot be asked.
int identity_of_path(const char* path, file_identity* id);

// The same of the open file `fd`.
int identity_of_fd(int fd, file_identity* id);

// The identity of the file at `path` from its status as listed (list_file.h),
// `size` its listed size; its fs 0 where the cache does not trust its file
// system. 1 when the listing kept every field; 0 when it kept no btime
// (a place), which is then 0.
int identity_of_listed(const listed_status& listed, const char* path, uint64_t size, file_identity* id);

// 1 when the file is the entry's, unchanged.
int identity_matches(const file_identity& id, const cache_entry& e);

// 1 when an entry may be made of a file seen as `before` and `after`
// around a read that started at `read_start` (cache_clock_ns).
int identity_settled(const file_identity& before, const file_identity& after, int64_t read_start);

// Whether the file system of the open `fd` is one the cache trusts: local,
// and keeping a ctime and an inode of its own for each file, so that a
// device and inode name one file.
int fs_trusted(int fd);

// 1 when a file of ctime `id.ctime` is read at `read_start` (cache_clock_ns)
// within the lease margin: it is stored only when read under a lease.
int identity_young(const file_identity& id, int64_t read_start);

// The wall clock the kernel stamps ctime from, in nanoseconds.
int64_t cache_clock_ns();

// Forgets the file systems met so far (a store opened afresh numbers them anew).
void identity_reset();

// For tests: how much older than a read a file's ctime must be (2 s).
void set_cache_racy_margin(int64_t ns);
// For tests: the lease margin (10 minutes).
void set_cache_lease_margin(int64_t ns);
