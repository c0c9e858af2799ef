#include "actions/steps.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "actions/fresh_name.h"
#include "base/io.h"

namespace {

constexpr int FRESH_TRIES = 16;

act_outcome done() { return {REASON_DONE, 0}; }
act_outcome left(int reason) { return {reason, 0}; }
act_outcome failed(int error) {
  if (error == EXDEV) return left(REASON_OTHER_FS);
  return {REASON_SYSTEM, error};
}

bool names_file(int dir, const char* name, uint64_t dev, uint64_t ino) {
  struct stat st;
  return fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == dev && st.st_ino == ino;
}

// A new link to the kept file under a fresh name in the member's
// directory, made from the kept file's descriptor, so it is the file
// checked. Without the capability AT_EMPTY_PATH needs, through /proc.
int link_fresh(const open_pair& p, char* fresh) {
  for (int tries = 0; tries < FRESH_TRIES; tries++) {
    next_fresh_name(fresh);
    set_fresh_name(FRESH_LINK, p.member_dir, fresh, p.member_base, p.kept_dev, p.kept_ino);
    int r = linkat(p.kept_fd, "", p.member_dir, fresh, AT_EMPTY_PATH);
    if (r != 0 && errno == ENOENT) {
      char proc[48];
      snprintf(proc, sizeof proc, "/proc/self/fd/%d", p.kept_fd);
      r = linkat(AT_FDCWD, proc, p.member_dir, fresh, AT_SYMLINK_FOLLOW);
    }
    if (r == 0) return 1;
    if (errno != EEXIST) break;
  }
  clear_fresh_name();
  return 0;
}

}  // namespace

#ifdef SORV_TEST_SEAMS
void pause_for_tests(const char* variable, const char* first, const char* second) {
  const char* fifo = getenv(variable);
  if (fifo == nullptr || *fifo == '\0') return;
  int fd = open(fifo, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  int err = 0;
  write_full(fd, first, strlen(first), NO_OFFSET, &err);
  write_full(fd, "\t", 1, NO_OFFSET, &err);
  write_full(fd, second, strlen(second), NO_OFFSET, &err);
  write_full(fd, "\n", 1, NO_OFFSET, &err);
  close(fd);
  fd = open(fifo, O_RDONLY | O_CLOEXEC);
  char c;
  while (fd >= 0 && read(fd, &c, 1) > 0) {
  }
  if (fd >= 0) close(fd);
}
#endif

bool blocks_can_be_shared(int kept_fd) {
  file_dedupe_range none;
  memset(&none, 0, sizeof none);
  if (ioctl(kept_fd, FIDEDUPERANGE, &none) == 0) return true;
  return errno != EOPNOTSUPP && errno != EINVAL && errno != ENOTTY;
}

bool leases_hold(const open_pair& p) {
  return fcntl(p.kept_fd, F_GETLEASE) == F_RDLCK && fcntl(p.member_fd, F_GETLEASE) == F_RDLCK;
}

namespace {

// The fresh name holds what the member's name held: removed when that is
// the member checked and both leases still hold, else put back.
act_outcome drop_swapped_out(const open_pair& p, const char* fresh) {
  act_outcome out = done();
  if (!names_file(p.member_dir, fresh, p.member_dev, p.member_ino))
    out = left(REASON_CHANGED);
  else if (!leases_hold(p))
    out = left(REASON_OPEN_FOR_WRITING);
  else if (unlinkat(p.member_dir, fresh, 0) != 0)
    out = failed(errno);
  if (out.reason != REASON_DONE) undo_fresh_name_now();
  return out;
}

// The member renamed aside to `fresh` goes, as drop_swapped_out says,
// while the kept file's name still holds the kept file. Another run may
// keep this member and remove the kept file: each of the two renames its
// member aside before it looks for the other's, so they cannot both find
// it there, and at most one removes its own.
act_outcome drop_removed(const open_pair& p, const char* fresh) {
  pause_for_tests("SORV_TEST_PAUSE_ASIDE", p.kept_base, fresh);
  if (names_file(p.kept_dir, p.kept_base, p.kept_dev, p.kept_ino)) return drop_swapped_out(p, fresh);
  undo_fresh_name_now();
  return left(REASON_CHANGED);
}

}  // namespace

act_outcome link_step(const open_pair& p) {
  sigset_t old;
  hold_signals(&old);
  char fresh[32];
  act_outcome out = done();
  if (!link_fresh(p, fresh)) {
    out = failed(errno);
  } else if (renameat2(p.member_dir, fresh, p.member_dir, p.member_base, RENAME_EXCHANGE) != 0) {
    out = failed(errno);
    unlinkat(p.member_dir, fresh, 0);
  } else {
    out = drop_swapped_out(p, fresh);
  }
  clear_fresh_name();
  release_signals(&old);
  return out;
}

act_outcome remove_step(const open_pair& p) {
  pause_for_tests("SORV_TEST_PAUSE_ASIDE", p.kept_base, p.member_base);
  sigset_t old;
  hold_signals(&old);
  char fresh[32];
  act_outcome out = done();
  int renamed = 0;
  for (int tries = 0; tries < FRESH_TRIES && !renamed; tries++) {
    next_fresh_name(fresh);
    set_fresh_name(FRESH_REMOVE, p.member_dir, fresh, p.member_base, 0, 0);
    renamed = renameat2(p.member_dir, p.member_base, p.member_dir, fresh, RENAME_NOREPLACE) == 0;
    if (!renamed && errno != EEXIST) break;
  }
  if (!renamed) {
    out = failed(errno);
  } else {
    out = drop_removed(p, fresh);
  }
  clear_fresh_name();
  release_signals(&old);
  return out;
}

act_outcome share_step(const open_pair& p, uint64_t size) {
  // The call's header and its one destination, as the kernel lays them out.
  alignas(file_dedupe_range) unsigned char call[sizeof(file_dedupe_range) + sizeof(file_dedupe_range_info)];
  auto* range = reinterpret_cast<file_dedupe_range*>(call);
  auto* info = reinterpret_cast<file_dedupe_range_info*>(call + sizeof(file_dedupe_range));
  uint64_t offset = 0;
  while (offset < size) {
    memset(call, 0, sizeof call);
    range->src_offset = offset;
    range->src_length = size - offset;  // the file system takes what it can at once
    range->dest_count = 1;
    info->dest_fd = p.member_fd;
    info->dest_offset = offset;
    int err = ioctl(p.kept_fd, FIDEDUPERANGE, range) == 0 ? -info->status : errno;
    if (info->status == FILE_DEDUPE_RANGE_DIFFERS) return left(REASON_CHANGED);
    if (err == EOPNOTSUPP || err == EINVAL || err == ENOTTY) return left(REASON_CANNOT_SHARE);
    if (err > 0) return failed(err);
    if (info->bytes_deduped == 0) return left(REASON_CANNOT_SHARE);
    offset += info->bytes_deduped;
  }
  return done();
}
