#include "actions/safe_path.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "listfile/list_file.h"

namespace {

constexpr int DIR_FLAGS = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Opens component `name` of the directory `dir` and closes `dir`. A
// symbolic link there fails with ELOOP (the open itself says ENOTDIR).
int step_into(int dir, const char* name) {
  int next = openat(dir, name, DIR_FLAGS);
  int err = errno;
  struct stat st;
  if (next < 0 && err == ENOTDIR && fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
    err = ELOOP;
  close(dir);
  errno = err;
  return next;
}

// 0 once openat2 is known to be missing (kernels before 5.6).
int have_openat2 = 1;

// The directory part of `path` (up to `slash`) in one call that fails with
// ELOOP at any symbolic link on the way; -1 with errno ENOSYS without it.
int open_resolving_no_links(const char* path, const char* slash) {
  char dir[NAME_SIZE];
  size_t n = slash == path ? 1 : size_t(slash - path);  // "/name" lies in "/"
  memcpy(dir, path, n);
  dir[n] = '\0';
  open_how how = {};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return int(syscall(SYS_openat2, AT_FDCWD, dir, &how, sizeof how));
}

}  // namespace

int open_parent_dir(const char* path, const char** base) {
  const char* slash = strrchr(path, '/');
  *base = slash ? slash + 1 : path;
  if (**base == '\0' || strlen(path) > MAX_PATH_LEN) {
    errno = **base == '\0' ? EISDIR : ENAMETOOLONG;
    return -1;
  }
  if (slash && have_openat2) {
    int fd = open_resolving_no_links(path, slash);
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return fd;
    have_openat2 = 0;  // ENOSYS, or EPERM from a filter that forbids it: walk instead
  }
  int dir = open(path[0] == '/' ? "/" : ".", DIR_FLAGS);
  if (dir < 0 || !slash) return dir;
  char component[NAME_SIZE];
  const char* p = path;
  while (p < slash) {
    while (*p == '/') p++;
    if (p >= slash) break;
    const char* end = p;
    while (end < slash && *end != '/') end++;
    memcpy(component, p, size_t(end - p));
    component[end - p] = '\0';
    dir = step_into(dir, component);
    if (dir < 0) return -1;
    p = end;
  }
  return dir;
}

unsigned long dir_part_length(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash ? (unsigned long)(slash - path) + 1 : 0;
}

bool same_dir_part(const char* a, const char* b) {
  unsigned long n = dir_part_length(a);
  return n == dir_part_length(b) && memcmp(a, b, n) == 0;
}
