#include "sizes/size_lookup.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/born_status.h"

namespace {

// The answers that mean "no such regular file here", as opposed to a
// lookup that could not be made.
bool names_nothing(int error) {
  return error == ENOENT || error == ENOTDIR || error == EACCES || error == ELOOP || error == ENAMETOOLONG;
}

// Writes the directory part of `path` into `dir` ("." for a bare name,
// "/" for a name in the root) and returns its last component; null when
// the directory part does not fit in `room` bytes.
const char* split_dir(const char* path, char* dir, size_t room) {
  const char* slash = strrchr(path, '/');
  size_t n = slash == nullptr ? 0 : slash == path ? 1 : size_t(slash - path);
  if (n >= room) return nullptr;
  if (slash == nullptr) memcpy(dir, ".", 2);
  else memcpy(dir, path, n), dir[n] = '\0';
  return slash == nullptr ? path : slash + 1;
}

}  // namespace

int get_file_status(const char* path, struct stat* st, int64_t* btime) {
  size_t len = strlen(path);
  // An empty name part never names a file, whatever the directory is.
  if (len == 0 || path[len - 1] == '/') return 0;
  // One stat of the whole path. With the kernel's name cache warm it costs
  // little more than a lookup relative to a kept directory descriptor on a
  // list grouped by directory, and less on any other order; it keeps no
  // descriptors and sees every change made while the list is read.
  int64_t born = 0;
  if (status_with_birth(AT_FDCWD, path, 0, st, &born) != 0) return names_nothing(errno) ? 0 : -1;
  if (btime != nullptr) *btime = born;
  return S_ISREG(st->st_mode) ? 1 : 0;
}

int get_file_size(const char* path, uint64_t* size_out) {
  struct stat st;
  int found = get_file_status(path, &st, nullptr);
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

int get_file_place(const char* path, struct stat* st, file_id* dir, int* is_link, kept_dir* kept) {
  size_t len = strlen(path);
  if (len == 0 || path[len - 1] == '/') return 0;
  char dir_path[sizeof kept->path];
  const char* base = split_dir(path, dir_path, sizeof dir_path);
  if (base == nullptr) return 0;
  if (kept->fd >= 0 && strcmp(kept->path, dir_path) == 0) {
    int found = status_in(kept->fd, base, st, is_link);
    if (found == 1) *dir = kept->id;
    return found;
  }
  // A directory met for the first time: two status calls by path. Only a
  // second name in a row in one directory has it opened and kept, as in a
  // list that comes folder by folder.
  bool again = strcmp(kept->path, dir_path) == 0;
  forget_kept_dir(kept);
  strcpy(kept->path, dir_path);
  if (again) {
    int fd = open(dir_path, O_PATH | O_DIRECTORY | O_CLOEXEC);
    struct stat dir_st;
    if (fd >= 0 && fstat(fd, &dir_st) == 0) {
      kept->fd = fd;
      kept->id = {uint64_t(dir_st.st_dev), uint64_t(dir_st.st_ino)};
      return get_file_place(path, st, dir, is_link, kept);
    }
    if (fd >= 0) close(fd);
  }
  if (lstat(path, st) != 0) return names_nothing(errno) ? 0 : -1;
  *is_link = S_ISLNK(st->st_mode);
  if (*is_link && stat(path, st) != 0) return names_nothing(errno) ? 0 : -1;
  if (!S_ISREG(st->st_mode)) return 0;
  struct stat dir_st;
  if (stat(dir_path, &dir_st) != 0) return names_nothing(errno) ? 0 : -1;
  *dir = {uint64_t(dir_st.st_dev), uint64_t(dir_st.st_ino)};
  return 1;
}

void forget_kept_dir(kept_dir* kept) {
  if (kept->fd >= 0) close(kept->fd);
  kept->fd = -1;
}

namespace {

constexpr int LINKS_MOST = 40;  // as the kernel's own limit on links followed

// Opens the directory `path` from the directory open as `at` (or from "/"
// for an absolute path), one component at a time, following only links
// older than `since_ns`. Returns an O_PATH descriptor; -1 with errno, or
// -2 when a newer link is on the way. Takes `at` over.
int open_dir_before(int at, const char* path, int64_t since_ns, int* links) {
  if (*path == '/') {
    close(at);
    at = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    while (*path == '/') path++;
  }
  while (at >= 0 && *path != '\0') {
    const char* end = strchrnul(path, '/');
    char name[4096];
    size_t n = size_t(end - path);
    if (n >= sizeof name) return close(at), errno = ENAMETOOLONG, -1;
    memcpy(name, path, n);
    name[n] = '\0';
    path = end;
    while (*path == '/') path++;
    int next = openat(at, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (next < 0 || fstat(next, &st) != 0) {
      int err = errno;
      if (next >= 0) close(next);
      return close(at), errno = err, -1;
    }
    if (S_ISLNK(st.st_mode)) {
      char target[4096];
      ssize_t len = readlinkat(next, "", target, sizeof target - 1);
      close(next);
      if (int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec >= since_ns) return close(at), -2;
      if (len < 0 || ++*links > LINKS_MOST) return close(at), errno = len < 0 ? errno : ELOOP, -1;
      target[len] = '\0';
      int from = fcntl(at, F_DUPFD_CLOEXEC, 0);
      next = from < 0 ? -1 : open_dir_before(from, target, since_ns, links);
      if (next == -2) return close(at), -2;
    } else if (!S_ISDIR(st.st_mode)) {
      close(next);
      return close(at), errno = ENOTDIR, -1;
    }
    close(at);
    at = next;
  }
  return at;
}

// Directories already reached with every link on the way checked, by the
// path they were reached by: one whose path the kernel resolves to the
// same directory again is that directory, and needs no second check.
constexpr int CHECKED_DIRS = 256;
struct checked_dir {
  char path[512];
  file_id id;
};
checked_dir checked[CHECKED_DIRS];

uint64_t path_hash(const char* s) {
  uint64_t h = 1469598103934665603ull;
  for (; *s; s++) h = (h ^ uint8_t(*s)) * 1099511628211ull;
  return h;
}

// The directory `path` opened by the kernel, when it is the one checked
// before under that path; else -1.
int open_checked_before(const char* path) {
  const checked_dir& c = checked[path_hash(path) % CHECKED_DIRS];
  if (strcmp(c.path, path) != 0) return -1;
  int fd = open(path, O_PATH | O_DIRECTORY | O_CLOEXEC);
  struct stat st;
  if (fd >= 0 && fstat(fd, &st) == 0 && uint64_t(st.st_dev) == c.id.dev && uint64_t(st.st_ino) == c.id.ino) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

void note_checked(const char* path, int fd) {
  struct stat st;
  checked_dir& c = checked[path_hash(path) % CHECKED_DIRS];
  if (strlen(path) >= sizeof c.path || fstat(fd, &st) != 0) return;
  strcpy(c.path, path);
  c.id = {uint64_t(st.st_dev), uint64_t(st.st_ino)};
}

}  // namespace

int get_file_place_before(const char* path, int64_t since_ns, struct stat* st, file_id* dir, int* is_link) {
  size_t len = strlen(path);
  if (len == 0 || path[len - 1] == '/') return 0;
  char dir_path[4096];
  const char* base = split_dir(path, dir_path, sizeof dir_path);
  if (base == nullptr) return 0;
  int fd = open_checked_before(dir_path);
  if (fd < 0) {
    int links = 0;
    int start = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    fd = start < 0 ? -1 : open_dir_before(start, dir_path, since_ns, &links);
    if (fd == -2) return 2;
    if (fd < 0) return names_nothing(errno) ? 0 : -1;
    note_checked(dir_path, fd);
  }
  struct stat dir_st;
  int found = fstat(fd, &dir_st) == 0 ? status_in(fd, base, st, is_link) : -1;
  int err = errno;
  close(fd);
  errno = err;
  if (found == 1) *dir = {uint64_t(dir_st.st_dev), uint64_t(dir_st.st_ino)};
  return found;
}
