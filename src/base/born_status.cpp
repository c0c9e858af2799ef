/*
 * Translates a single statx answer into the older struct stat, with the birth time handed back
 * separately as one nanosecond count. A failed statx returns before either output is written, so
 * the caller's *st and *btime keep their old contents.
 */
#include "base/born_status.h"

#include <fcntl.h>
#include <sys/sysmacros.h>

namespace {

timespec time_of(const statx_timestamp& t) { return timespec{time_t(t.tv_sec), long(t.tv_nsec)}; }

}  // namespace

int status_with_birth(int dir, const char* path, int flags, struct stat* st, int64_t* btime) {
  struct statx sx;
  if (statx(dir, path, flags, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) return -1;
  *st = {};
  // statx gives device numbers as major and minor halves; makedev joins them into the dev_t form
  // that stat reports.
  st->st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  st->st_ino = sx.stx_ino;
  st->st_mode = sx.stx_mode;
  st->st_nlink = sx.stx_nlink;
  st->st_uid = sx.stx_uid;
  st->st_gid = sx.stx_gid;
  st->st_rdev = makedev(sx.stx_rdev_major, sx.stx_rdev_minor);
  st->st_size = off_t(sx.stx_size);
  st->st_blksize = blksize_t(sx.stx_blksize);
  st->st_blocks = blkcnt_t(sx.stx_blocks);
  st->st_atim = time_of(sx.stx_atime);
  st->st_mtim = time_of(sx.stx_mtime);
  st->st_ctim = time_of(sx.stx_ctime);
  // As the cache's own statuses take it (identity.cpp).
  *btime = (sx.stx_mask & STATX_BTIME) ? int64_t(sx.stx_btime.tv_sec) * 1'000'000'000 + sx.stx_btime.tv_nsec : 0;
  return 0;
}
