#include "actions/act.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "actions/safe_path.h"
#include "actions/steps.h"
#include "base/io.h"
#include "base/settings.h"

namespace {

act_outcome done() { return {REASON_DONE, 0}; }
act_outcome left(int reason) { return {reason, 0}; }
act_outcome system_error(int error) { return {REASON_SYSTEM, error}; }

// A name that no longer leads to a regular file by the way it did.
bool gone_astray(int error) { return error == ELOOP || error == ENOTDIR || error == ENOENT || error == ENXIO; }

// One of the two names opened for the checks.
struct opened {
  int dir = -1;
  const char* base = nullptr;
  dir_identity dir_id = {};
  int fd = -1;
  struct stat st;
};

void close_opened(opened& o) {
  if (o.fd >= 0) close(o.fd);
  if (o.dir >= 0) close(o.dir);
}

bool same_status(const struct stat& st, const file_status& want) {
  file_status now;
  status_of(st, &now);
  return now.dev == want.dev && now.ino == want.ino && now.size == want.size && now.mtime_ns == want.mtime_ns &&
         now.ctime_ns == want.ctime_ns;
}

// Opens `path` without following links (O_NONBLOCK: a FIFO put in its
// place does not hang the open) and checks it is still the file of `want`
// in the directory of `want`. That directory is opened again, or is a copy
// of `dir_of`'s when that holds it.
act_outcome open_checked(const char* path, const file_status& want, const opened* dir_of, const char* dir_path,
                         opened* o) {
  if (dir_of && dir_of->dir >= 0 && same_dir_part(path, dir_path)) {
    o->dir = fcntl(dir_of->dir, F_DUPFD_CLOEXEC, 0);
    o->base = path + dir_part_length(path);
    o->dir_id = dir_of->dir_id;
  } else {
    o->dir = open_parent_dir(path, &o->base, &o->dir_id);
  }
  if (o->dir < 0) return gone_astray(errno) ? left(REASON_CHANGED) : system_error(errno);
  if (!same_dir(o->dir_id, want.dir)) return left(REASON_CHANGED);
  int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  o->fd = openat(o->dir, o->base, flags | O_NOATIME);  // reading it leaves its access time
  if (o->fd < 0 && errno == EPERM) o->fd = openat(o->dir, o->base, flags);
  if (o->fd < 0) return gone_astray(errno) ? left(REASON_CHANGED) : system_error(errno);
  if (fstat(o->fd, &o->st) != 0) return system_error(errno);
  if (!S_ISREG(o->st.st_mode) || !same_status(o->st, want)) return left(REASON_CHANGED);
  return done();
}

act_outcome take_lease(int fd) {
  if (fcntl(fd, F_SETLEASE, F_RDLCK) == 0) return done();
  return errno == EAGAIN || errno == EBUSY ? left(REASON_OPEN_FOR_WRITING) : system_error(errno);
}

constexpr size_t COMPARE_CHUNK = 1 << 18;
unsigned char kept_bytes[COMPARE_CHUNK], member_bytes[COMPARE_CHUNK];

// Whether both files hold the same `size` bytes and end there: the last
// read of each asks for one byte more, which must not come.
act_outcome compare_now(int kept_fd, int member_fd, uint64_t size) {
  for (uint64_t offset = 0;;) {
    uint64_t rest = size - offset;
    bool last = rest <= COMPARE_CHUNK;
    size_t want = last ? size_t(rest) : COMPARE_CHUNK;
    int err = 0;
    size_t a, b;
    if (want == 0) {  // an empty file: both must give nothing
      a = pread_full(kept_fd, kept_bytes, 1, offset, &err);
      b = pread_full(member_fd, member_bytes, 1, offset, &err);
    } else if (last) {
      unsigned char beyond_kept, beyond_member;
      a = pread_full_and_one(kept_fd, kept_bytes, want, &beyond_kept, offset, &err);
      b = pread_full_and_one(member_fd, member_bytes, want, &beyond_member, offset, &err);
    } else {
      a = pread_full(kept_fd, kept_bytes, want, offset, &err);
      b = pread_full(member_fd, member_bytes, want, offset, &err);
    }
    if (err != 0) return system_error(err);
    if (a != want || b != want || memcmp(kept_bytes, member_bytes, want) != 0) return left(REASON_CHANGED);
    if (last) return done();
    offset += want;
  }
}

// The mount a directory lies on (statx's mount id), 0 where not told.
uint64_t mount_of(int dir) {
  struct statx stx;
  if (statx(dir, "", AT_EMPTY_PATH, STATX_MNT_ID, &stx) != 0 || !(stx.stx_mask & STATX_MNT_ID)) return 0;
  return stx.stx_mnt_id;
}

// The checks of both files once open; REASON_DONE when the step may go on.
act_outcome check_pair(const opened& k, const opened& m) {
  // Both as matched, but one may have changed before its status was taken.
  if (k.st.st_size != m.st.st_size) return left(REASON_CHANGED);
  if (action == ACTION_LINK &&
      (k.st.st_uid != m.st.st_uid || k.st.st_gid != m.st.st_gid || k.st.st_mode != m.st.st_mode))
    return left(REASON_OWNER_MODE);
  act_outcome out = take_lease(k.fd);
  if (out.reason == REASON_DONE) out = take_lease(m.fd);
  if (out.reason == REASON_DONE && action != ACTION_REFLINK) out = compare_now(k.fd, m.fd, uint64_t(k.st.st_size));
  if (out.reason != REASON_DONE || !dry_run) return out;
  // What a dry run can tell of the step without taking it, in the order
  // the kernel says it.
  if (action == ACTION_REFLINK && !blocks_can_be_shared(k.fd)) return left(REASON_CANNOT_SHARE);
  if (action != ACTION_REMOVE && k.st.st_dev != m.st.st_dev) return left(REASON_OTHER_FS);
  // A hard link cannot cross mounts either, even of one file system (a
  // bind mount): link() says EXDEV.
  if (action == ACTION_LINK && mount_of(k.dir) != mount_of(m.dir)) return left(REASON_OTHER_FS);
  return out;
}

act_outcome take_step(const opened& k, const opened& m) {
  open_pair p = {k.fd,
                 k.dir,
                 k.base,
                 m.dir,
                 m.base,
                 m.fd,
                 uint64_t(k.st.st_dev),
                 uint64_t(k.st.st_ino),
                 uint64_t(m.st.st_dev),
                 uint64_t(m.st.st_ino)};
  if (action == ACTION_LINK) return link_step(p);
  if (action == ACTION_REMOVE) return remove_step(p);
  return share_step(p, uint64_t(k.st.st_size));
}

}  // namespace

void status_of(const struct stat& st, file_status* status) {
  status->dev = uint64_t(st.st_dev);
  status->ino = uint64_t(st.st_ino);
  status->size = uint64_t(st.st_size);
  status->mtime_ns = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  status->ctime_ns = int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  status->nlink = uint32_t(st.st_nlink);
}

act_outcome act_on_member(const char* kept_path, file_status* kept, const char* member_path,
                          const file_status& member) {
  pause_for_tests("SORV_TEST_PAUSE", kept_path, member_path);
  opened k, m;
  act_outcome out = open_checked(kept_path, *kept, nullptr, nullptr, &k);
  if (out.reason == REASON_DONE) out = open_checked(member_path, member, &k, kept_path, &m);
  if (out.reason == REASON_DONE) out = check_pair(k, m);
  if (out.reason == REASON_DONE && !dry_run) {
    out = take_step(k, m);
    // The kept file as the step left it, under its lease: a new link
    // changes its ctime.
    struct stat after;
    if (fstat(k.fd, &after) == 0) status_of(after, kept);
  }
  close_opened(m);
  close_opened(k);
  return out;
}

const char* reason_text(const act_outcome& outcome) {
  switch (outcome.reason) {
    case REASON_SAME_FILE:
      return "same file";
    case REASON_SYMLINK:
      return "symbolic link";
    case REASON_LINKED_FROM_GROUP:
      return "linked from the group";
    case REASON_CHANGED:
      return "changed since it was compared";
    case REASON_OPEN_FOR_WRITING:
      return "open for writing";
    case REASON_OTHER_FS:
      return "another file system";
    case REASON_CANNOT_SHARE:
      return "cannot share blocks here";
    case REASON_OWNER_MODE:
      return "different owner or mode";
    case REASON_REFERENCE:
      return "reference";
    case REASON_CANNOT_TELL:
      return "cannot tell it from a reference file";
    case REASON_NO_REFERENCE_KEPT:
      return "no reference file to keep";
    case REASON_SYSTEM:
      return strerror(outcome.error);
    default:
      return "";
  }
}
