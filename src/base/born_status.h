// A file's status with its birth time, for the listing: one statx asking
// for the basic fields and the birth time, given back as the struct stat
// the listing's callers know, so that the cache can keep the whole of a
// file's identity (cache/identity.h) from the one status taken as it is
// listed.
#pragma once

#include <sys/stat.h>

#include <cstdint>

// As fstatat(dir, path, st, flags) (AT_SYMLINK_NOFOLLOW, AT_NO_AUTOMOUNT),
// and *btime the birth time in nanoseconds since the epoch, 0 where the
// file system keeps none. 0 on success, else -1 with errno set.
int status_with_birth(int dir, const char* path, int flags, struct stat* st, int64_t* btime);
