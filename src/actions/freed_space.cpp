#include "actions/freed_space.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <ctime>

namespace {

constexpr int MAX_FILE_SYSTEMS = 64;

struct file_system {
  uint64_t dev;
  int fd;
  int64_t free_before;
};
file_system kept_systems[MAX_FILE_SYSTEMS];
int system_count = 0;

int64_t free_bytes(int fd) {
  syncfs(fd);
  struct statvfs v;
  if (fstatvfs(fd, &v) != 0) return 0;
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
  if (system_count == MAX_FILE_SYSTEMS) return;
  int fd = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  kept_systems[system_count++] = {dev, fd, 0};
}

void measure_free_space_before() {
  for (int i = 0; i < system_count; i++) kept_systems[i].free_before = free_bytes(kept_systems[i].fd);
}

int64_t measure_space_freed() {
  int64_t freed = 0;
  for (int i = 0; i < system_count; i++) freed += settled_free_bytes(kept_systems[i].fd) - kept_systems[i].free_before;
  return freed;
}

void forget_file_systems() {
  for (int i = 0; i < system_count; i++) close(kept_systems[i].fd);
  system_count = 0;
}
