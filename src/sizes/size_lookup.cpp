#include "sizes/size_lookup.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The answers that mean "no such regular file here", as opposed to a
// lookup that could not be made.
bool names_nothing(int error) {
  return error == ENOENT || error == ENOTDIR || error == EACCES || error == ELOOP || error == ENAMETOOLONG;
}

}  // namespace

int get_file_status(const char* path, struct stat* st) {
  size_t len = strlen(path);
  // An empty name part never names a file, whatever the directory is.
  if (len == 0 || path[len - 1] == '/') return 0;
  // One stat of the whole path. With the kernel's name cache warm it costs
  // little more than a lookup relative to a kept directory descriptor on a
  // list grouped by directory, and less on any other order; it keeps no
  // descriptors and sees every change made while the list is read.
  if (stat(path, st) != 0) return names_nothing(errno) ? 0 : -1;
  return S_ISREG(st->st_mode) ? 1 : 0;
}

int get_file_size(const char* path, uint64_t* size_out) {
  struct stat st;
  int found = get_file_status(path, &st);
  if (found == 1) *size_out = uint64_t(st.st_size);
  return found;
}

namespace {

// The status of `base` in the directory open as `dir`, its link followed.
int status_in(int dir, const char* base, struct stat* st, int* is_link) {
  if (fstatat(dir, base, st, AT_SYMLINK_NOFOLLOW) != 0) return names_nothing(errno) ? 0 : -1;
  *is_link = S_ISLNK(st->st_mode);
  if (*is_link && fstatat(dir, base, st, 0) != 0) return names_nothing(errno) ? 0 : -1;
  return S_ISREG(st->st_mode) ? 1 : 0;
}

}  // namespace

int get_file_place(const char* path, struct stat* st, file_id* dir, int* is_link) {
  size_t len = strlen(path);
  if (len == 0 || path[len - 1] == '/') return 0;
  const char* slash = strrchr(path, '/');
  char dir_path[4096] = ".";
  if (slash != nullptr) {
    size_t n = slash == path ? 1 : size_t(slash - path);
    if (n >= sizeof dir_path) return 0;
    memcpy(dir_path, path, n);
    dir_path[n] = '\0';
  }
  int fd = open(dir_path, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return names_nothing(errno) ? 0 : -1;
  struct stat dir_st;
  int found = fstat(fd, &dir_st) == 0 ? status_in(fd, slash ? slash + 1 : path, st, is_link) : -1;
  int err = errno;
  close(fd);
  errno = err;
  if (found == 1) *dir = {uint64_t(dir_st.st_dev), uint64_t(dir_st.st_ino)};
  return found;
}
