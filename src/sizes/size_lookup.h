// Size lookup: is this path a regular file, and how big. Each path is asked
// of the file system as written, when its line is read, so the answer is
// what the file system says at that moment and costs the same whatever the
// order of the list. The module keeps no state between lookups.
#pragma once

#include <sys/stat.h>

#include <cstdint>

#include "base/file_id.h"

// Looks up `path` (zero-terminated), following symbolic links.
// 1: a regular file; its size is stored through `size_out`.
// 0: not found: the file system says nothing of that name exists or that it
//    is not a regular file (missing, directory, FIFO, socket, device,
//    dangling link, a path through a file, a name ending in '/', the empty
//    path, a directory that may not be searched, a loop, a name too long).
// -1: the lookup itself failed (for example EIO or ENOMEM); errno tells why.
//    The path may well name a file, so the caller must not drop it silently.
// `size_out` is untouched unless the result is 1.
int get_file_size(const char* path, uint64_t* size_out);

// The same lookup, giving the file's whole status (its device and inode,
// for one) through `st` when the result is 1, and its birth time through
// `btime` unless null (born_status.h); `st` may be written otherwise.
int get_file_status(const char* path, struct stat* st, int64_t* btime);

// The same lookup, and where it was found: the identity of the directory
// the name lies in (reached with symbolic links on the way followed) goes
// to *dir, and *is_link tells whether the name itself is a symbolic link.
// `kept` holds the directory of the caller's last lookups: a name in the
// directory of the same path as the two before is looked up in it, open,
// with one status call (its identity the one found when it was opened);
// any other takes two or three status calls by path.
struct kept_dir {
  char path[4096] = "";
  int fd = -1;
  file_id id = {};
};
int get_file_place(const char* path, struct stat* st, file_id* dir, int* is_link, kept_dir* kept);

// Closes the directory `kept` holds.
void forget_kept_dir(kept_dir* kept);

// As get_file_place, for a name written down before `since_ns` (a report
// read back): its directory is reached component by component, and a
// symbolic link on the way whose ctime is not older than `since_ns` (made
// or moved there since) stops the lookup with 2: the name no longer leads
// where it did. Links older than that are followed as the kernel would.
int get_file_place_before(const char* path, int64_t since_ns, struct stat* st, file_id* dir, int* is_link);
