#include "cache/identity.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace {

constexpr int64_t RACY_MARGIN = 2'000'000'000;
int64_t racy_margin = RACY_MARGIN;
constexpr int64_t LEASE_MARGIN = 600'000'000'000;
int64_t lease_margin = LEASE_MARGIN;

// Local file systems whose inodes keep a ctime of their own.
constexpr long TRUSTED_TYPES[] = {
    0xEF53,      // ext2, ext3, ext4
    0x58465342,  // XFS
    0x9123683E,  // Btrfs
    0xF2F52010,  // F2FS
    0x01021994,  // tmpfs
};
constexpr long BTRFS_TYPE = 0x9123683E;

// The file systems met in this run, by device: few, so a short table,
// read without the lock (every status asks it) and added to under it.
constexpr int KNOWN_MOST = 64;
struct known_fs {
  uint64_t dev;
  uint32_t fs;
};
known_fs known[KNOWN_MOST];
std::atomic<int> known_count{0};
std::mutex known_lock;

bool trusted_type(long type) {
  for (long t : TRUSTED_TYPES)
    if (t == type) return true;
  return false;
}

// The file system's UUID where a link of /dev/disk/by-uuid names its
// device, into `uuid` (NAME_MOST bytes); else "". No allocation that
// could throw: statuses are asked on threads, under any memory limit.
constexpr size_t NAME_MOST = 320;
void uuid_of(uint64_t dev, char* uuid) {
  uuid[0] = '\0';
  DIR* d = opendir("/dev/disk/by-uuid");
  if (d == nullptr) return;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    struct stat st;
    char link[NAME_MOST];
    if (snprintf(link, sizeof link, "/dev/disk/by-uuid/%s", e->d_name) >= int(sizeof link)) continue;
    if (stat(link, &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == dev) {
      snprintf(uuid, NAME_MOST, "%s", e->d_name);
      break;
    }
  }
  closedir(d);
}

// A name of the file system that holds `path` and lasts from run to run
// where it can, into `name` (NAME_MOST bytes): Btrfs by its fsid (its UUID
// folded with the subvolume), others by UUID, else by device number, type
// and fsid. 0 when the cache does not trust it.
int fs_name(const char* path, int fd, uint64_t dev, char* name) {
  struct statfs s;
  if ((fd >= 0 ? fstatfs(fd, &s) : statfs(path, &s)) != 0 || !trusted_type(long(s.f_type))) return 0;
  unsigned fsid[2];
  static_assert(sizeof fsid == sizeof s.f_fsid);
  __builtin_memcpy(fsid, &s.f_fsid, sizeof fsid);
  if (long(s.f_type) == BTRFS_TYPE) {
    snprintf(name, NAME_MOST, "btrfs:%08x%08x", fsid[0], fsid[1]);
    return 1;
  }
  char uuid[NAME_MOST];
  uuid_of(dev, uuid);
  if (uuid[0] != '\0') snprintf(name, NAME_MOST, "uuid:%.*s", int(NAME_MOST - 8), uuid);
  else snprintf(name, NAME_MOST, "dev:%u:%u:%lx:%08x%08x", major(dev), minor(dev), long(s.f_type), fsid[0], fsid[1]);
  return 1;
}

// The file system of the file at `path`, or of `fd` when it is open.
int find_known(uint64_t dev, uint32_t* fs) {
  for (int i = 0, n = known_count.load(std::memory_order_acquire); i < n; i++)
    if (known[i].dev == dev) return *fs = known[i].fs, 1;
  return 0;
}

uint32_t fs_of(const char* path, int fd, uint64_t dev) {
  uint32_t fs;
  if (find_known(dev, &fs)) return fs;
  std::lock_guard<std::mutex> hold(known_lock);
  if (find_known(dev, &fs)) return fs;
  char name[NAME_MOST];
  fs = fs_name(path, fd, dev, name) ? store_fs(name) : 0;
  int n = known_count.load(std::memory_order_relaxed);
  if (n < KNOWN_MOST) {
    known[n] = known_fs{dev, fs};
    known_count.store(n + 1, std::memory_order_release);
  }
  return fs;
}

int64_t ns_of(const statx_timestamp& t) { return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

// The identity in a status; 0 when it is no regular file's.
int identity_of(const struct statx& sx, const char* path, int fd, file_identity* id) {
  if (!S_ISREG(sx.stx_mode)) return 0;
  id->ino = sx.stx_ino;
  id->size = sx.stx_size;
  id->mtime = ns_of(sx.stx_mtime);
  id->ctime = ns_of(sx.stx_ctime);
  id->btime = (sx.stx_mask & STATX_BTIME) ? ns_of(sx.stx_btime) : 0;
  id->fs = fs_of(path, fd, makedev(sx.stx_dev_major, sx.stx_dev_minor));
  return 1;
}

}  // namespace

int identity_of_path(const char* path, file_identity* id) {
  struct statx sx;
  return statx(AT_FDCWD, path, 0, STATX_BASIC_STATS | STATX_BTIME, &sx) == 0 && identity_of(sx, path, -1, id);
}

int identity_of_fd(int fd, file_identity* id) {
  struct statx sx;
  return statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &sx) == 0 && identity_of(sx, nullptr, fd, id);
}

int identity_of_listed(const listed_status& listed, const char* path, uint64_t size, file_identity* id) {
  id->ino = listed.ino;
  id->size = size;
  id->mtime = listed.mtime;
  id->ctime = listed.ctime;
  id->btime = listed.btime == BTIME_UNKNOWN ? 0 : listed.btime;
  id->fs = fs_of(path, -1, listed.dev);
  return listed.btime != BTIME_UNKNOWN;
}

int identity_matches(const file_identity& id, const cache_entry& e) {
  return id.fs != 0 && id.fs == e.fs && id.ino == e.ino && id.btime == e.btime && id.size == e.size &&
         id.mtime == e.mtime && id.ctime == e.ctime;
}

int identity_settled(const file_identity& before, const file_identity& after, int64_t read_start) {
  return before.fs != 0 && before.fs == after.fs && before.ino == after.ino && before.btime == after.btime &&
         before.size == after.size && before.mtime == after.mtime && before.ctime == after.ctime &&
         before.ctime <= read_start - racy_margin;
}

int identity_young(const file_identity& id, int64_t read_start) { return id.ctime > read_start - lease_margin; }

int64_t cache_clock_ns() {
  timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

void identity_reset() {
  std::lock_guard<std::mutex> hold(known_lock);
  known_count = 0;
}

void set_cache_racy_margin(int64_t ns) { racy_margin = ns; }

void set_cache_lease_margin(int64_t ns) { lease_margin = ns; }

int fs_trusted(int fd) {
  struct statfs s;
  return fstatfs(fd, &s) == 0 && trusted_type(long(s.f_type));
}
