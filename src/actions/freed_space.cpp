#include "actions/freed_space.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "base/descriptors.h"
#include "base/shortfall.h"

namespace {

constexpr int MAX_FILE_SYSTEMS = 64;
// Descriptors an action holds at once besides the list file: the kept
// file, the member and the directory of each. A file system is watched
// only while that many stay free beside its descriptor.
constexpr uint64_t ACTION_DESCRIPTORS = 4;
constexpr uint64_t DESCRIPTORS_ASKED = 1024;  // the numbers looked at: one poll

struct file_system {
  uint64_t dev;
  int fd;
  int64_t free_before;
};
file_system kept_systems[MAX_FILE_SYSTEMS];
int system_count = 0;
const char* unwatched = nullptr;  // why a file system is not watched, once one is not

int64_t free_bytes(int fd) {
  syncfs(fd);
  struct statvfs v;
  if (fstatvfs(fd, &v) != 0) {
    if (unwatched == nullptr) unwatched = strerror(errno);
    return 0;
  }
  return int64_t(v.f_bfree) * int64_t(v.f_frsize);
}

// Free space once the file system has settled: XFS frees a removed file's
// blocks in the background, a moment after its last descriptor is closed,
// so readings 100 ms apart are taken until two agree (2 s at most).
int64_t settled_free_bytes(int fd) {
  int64_t last = free_bytes(fd);
  for (int i = 0; i < 20; i++) {
    timespec pause = {0, 100 * 1000 * 1000};
    nanosleep(&pause, nullptr);
    int64_t now = free_bytes(fd);
    if (now == last) break;
    last = now;
  }
  return last;
}

}  // namespace

void note_file_system(int dir, uint64_t dev) {
  for (int i = 0; i < system_count; i++)
    if (kept_systems[i].dev == dev) return;
  if (system_count == MAX_FILE_SYSTEMS) {
    if (unwatched == nullptr) unwatched = "too many file systems";
    return;
  }
  if (free_descriptors(open_file_limit(), DESCRIPTORS_ASKED) <= ACTION_DESCRIPTORS) {
    if (unwatched == nullptr) unwatched = "too few file descriptors";
    return;
  }
  int fd = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (unwatched == nullptr) unwatched = strerror(errno);
    return;
  }
  kept_systems[system_count++] = {dev, fd, 0};
}

void measure_free_space_before() {
  for (int i = 0; i < system_count; i++) kept_systems[i].free_before = free_bytes(kept_systems[i].fd);
}

int64_t measure_space_freed() {
  int64_t freed = 0;
  for (int i = 0; i < system_count; i++) freed += settled_free_bytes(kept_systems[i].fd) - kept_systems[i].free_before;
  if (unwatched != nullptr) say_shortfall("cannot measure the space freed on every file system: %s", unwatched);
  return freed;
}

void forget_file_systems() {
  for (int i = 0; i < system_count; i++) close(kept_systems[i].fd);
  system_count = 0;
  unwatched = nullptr;
}
