/*
 * Splits a path at its last slash and opens the directory part as an O_PATH descriptor, so that
 * directories can be compared by device and inode or, without a system call, by their text.
 */
#include "actions/safe_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "listfile/list_file.h"

int open_parent_dir(const char* path, const char** base, dir_identity* id) {
  const char* slash = strrchr(path, '/');
  *base = slash ? slash + 1 : path;
  if (strlen(path) > MAX_PATH_LEN) {
    errno = ENAMETOOLONG;
    return -1;
  }
  if (**base == '\0') {
    // A name ending in "/" names no file: why, as the system says it.
    struct stat st;
    errno = stat(path, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : ENOTDIR;
    return -1;
  }
  // Stays "." for a bare name, which lies in the current directory.
  char dir[NAME_SIZE] = ".";
  if (slash) {
    size_t n = slash == path ? 1 : size_t(slash - path);  // "/name" lies in "/"
    memcpy(dir, path, n);
    dir[n] = '\0';
  }
  int fd = open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
  struct stat st;
  if (fd >= 0 && fstat(fd, &st) != 0) {
    // close may overwrite errno, and the caller reads fstat's reason from it.
    int err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  if (fd >= 0) *id = {uint64_t(st.st_dev), uint64_t(st.st_ino)};
  return fd;
}

bool same_dir(const dir_identity& a, const dir_identity& b) { return a.dev == b.dev && a.ino == b.ino; }

// The slash is counted: "a/b" gives 2, "/b" gives 1.
unsigned long dir_part_length(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash ? (unsigned long)(slash - path) + 1 : 0;
}

bool same_dir_part(const char* a, const char* b) {
  unsigned long n = dir_part_length(a);
  // Equal lengths come first, so memcmp stays inside both strings; "a/x" and "./a/y" compare as
  // different.
  return n == dir_part_length(b) && memcmp(a, b, n) == 0;
}
