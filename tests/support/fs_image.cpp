/*
 * Gives tests real file systems to work on and ways to look at how files are laid out in them. A
 * constructed image is formatted by an outside mkfs tool, mounted through a loop device and
 * unmounted by its destructor; tmpfs is mounted directly. When a step fails, the constructor
 * leaves the reason in why_not and mounted unset, so a test has to look at these before using the
 * mount. The extent queries share one FIEMAP reader, and both kinds of mount are taken down by the
 * same retrying unmount.
 */
#include "support/fs_image.h"

#include <fcntl.h>
#include <sched.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The image's size: sparse, so only what is written takes space. XFS
// wants 300 MB at least, btrfs about 110 MB.
long long image_bytes(const std::string& kind) {
  // The shift turns MiB into bytes: 320 << 20 is 335,544,320, above the XFS minimum. The ll suffix
  // keeps the arithmetic 64-bit.
  if (kind == "xfs") return 320ll << 20;
  if (kind == "btrfs") return 256ll << 20;
  return 64ll << 20;
}

std::vector<std::string> mkfs_command(const std::string& kind, const std::string& image) {
  if (kind == "xfs") return {"mkfs.xfs", "-q", "-m", "reflink=1", image};
  if (kind == "btrfs") return {"mkfs.btrfs", "-q", image};
  return {"mkfs.ext4", "-q", "-F", image};
}

bool tool_exists(const std::string& name) {
  for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"})
    if (access((dir + name).c_str(), X_OK) == 0) return true;
  return false;
}

// Unmounts `point`; a busy mount is retried for a while, then detached.
bool unmount(const std::string& point) {
  // 50 tries 20 ms apart give a busy mount about a second. An error other than EBUSY goes straight
  // to the detach, which takes the mount out of the tree at once and lets the kernel release it
  // when its last user is gone.
  for (int tries = 0; tries < 50; tries++) {
    if (umount2(point.c_str(), 0) == 0) return true;
    if (errno != EBUSY) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return umount2(point.c_str(), MNT_DETACH) == 0;
}

// Once per process, a mount namespace of its own: the kernel unmounts
// what the tests mounted when the process ends, even when it is killed
// before any destructor runs. Where it cannot be had, the destructors
// alone unmount.
void own_mount_namespace() {
  static bool done = false;
  if (done) return;
  // Set before the attempt, so a refused unshare is not tried again for each image.
  done = true;
  // The new namespace starts as a copy whose mounts may still be shared with the old one; without
  // making them private, recursively from the root, the tests' mounts could propagate back out.
  if (unshare(CLONE_NEWNS) == 0) mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
}

}  // namespace

// Returns the tool's exit status, 127 when it could not be executed from any folder, and -1 when
// the pipe, fork or wait failed or a signal ended it. Standard error is appended to `err`, so
// earlier text stays in it.
int run_tool(const std::vector<std::string>& argv, std::string* err) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return -1;
  // The tool looked up in these folders, everything made before the fork.
  std::vector<std::string> tries;
  for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) tries.push_back(argv[0].find('/') == std::string::npos ? dir + argv[0] : argv[0]);
  exec_plan plan;
  plan_exec(&plan, argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()), {"PATH=/usr/sbin:/sbin:/usr/bin:/bin"});
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(pipe_fds[1], 2);
    // execve returns only on failure, so the loop moves on to the next folder by itself.
    for (const std::string& path : tries) execve(path.c_str(), plan.argv.data(), plan.envp.data());
    _exit(127);
  }
  // The parent's copy of the write end must go first, or the read loop would never see end of
  // file. Reading to the end before waitpid keeps a tool with much to say from blocking on a full
  // pipe.
  close(pipe_fds[1]);
  char buf[512];
  ssize_t n;
  while ((n = read(pipe_fds[0], buf, sizeof buf)) > 0) err->append(buf, size_t(n));
  close(pipe_fds[0]);
  int status;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

fs_image::fs_image(const std::string& k) : kind(k), root(home.at("mnt")) {
  if (geteuid() != 0) {
    why_not = "mounting the " + kind + " image needs root";
    return;
  }
  // Must come before the first mount, so that the mount lands in the private namespace.
  own_mount_namespace();
  make_dir(root);
  std::string err;
  if (kind == "tmpfs") {
    if (mount("sorv-test", root.c_str(), "tmpfs", 0, "size=64m") != 0) {
      why_not = std::string("cannot mount a tmpfs: ") + strerror(errno);
      return;
    }
    mounted = true;
    return;
  }
  std::string mkfs = "mkfs." + kind;
  if (!tool_exists(mkfs)) {
    why_not = "no " + mkfs + " here (tools/setup.sh installs it)";
    return;
  }
  if (access("/dev/loop-control", F_OK) != 0) {
    why_not = "no loop devices here (/dev/loop-control)";
    return;
  }
  std::string image = home.at("fs.img");
  write_file(image, "");
  // The empty file is grown to its full size before mkfs runs, as mkfs takes the size of the file
  // system from it.
  if (truncate(image.c_str(), image_bytes(kind)) != 0 || run_tool(mkfs_command(kind, image), &err) != 0) {
    why_not = mkfs + " failed: " + err;
    return;
  }
  // mount's own loop setup: it finds a free device and frees it on unmount.
  if (run_tool({"mount", "-o", "loop", "-t", kind, image, root}, &err) != 0) {
    why_not = "cannot mount the " + kind + " image through a loop device: " + err;
    return;
  }
  mounted = true;
}

fs_image::~fs_image() {
  if (mounted && !unmount(root)) ADD_FAILURE() << "cannot unmount " << root;
}

std::string fs_image::at(const std::string& name) const { return root + "/" + name; }

bool shares_blocks(const std::string& kind) { return kind == "xfs" || kind == "btrfs"; }

// Syncs first, so blocks of delayed allocations are counted as used. The result is free blocks
// times the fragment size: 1000 blocks of 4096 give 4,096,000. It is -1 on error.
int64_t free_bytes(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return -1;
  syncfs(fd);
  struct statvfs v;
  int r = fstatvfs(fd, &v);
  close(fd);
  return r == 0 ? int64_t(v.f_bfree) * int64_t(v.f_frsize) : -1;
}

bool set_immutable(const std::string& path, bool on) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW);
  if (fd < 0) return false;
  int flags = 0;
  // The current flags are read first so that only the immutable bit changes; if that read fails,
  // nothing is set.
  bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
  ok = ok && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  close(fd);
  return ok;
}

namespace {

// The extents of the file at `path` as FIEMAP maps them, after a sync so
// that delayed allocations have their blocks; false on error. *whole is
// false when there were more than it holds.
bool fiemap_of(const std::string& path, std::vector<fiemap_extent>* out, bool* whole) {
  out->clear();
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW);
  if (fd < 0) return false;
  fsync(fd);
  constexpr unsigned MAX_EXTENTS = 256;
  // The kernel writes the extents right behind the header, so one buffer holds both.
  std::vector<char> buf(sizeof(fiemap) + MAX_EXTENTS * sizeof(fiemap_extent));
  auto* map = reinterpret_cast<fiemap*>(buf.data());
  map->fm_length = FIEMAP_MAX_OFFSET;
  map->fm_flags = FIEMAP_FLAG_SYNC;
  map->fm_extent_count = MAX_EXTENTS;
  bool ok = ioctl(fd, FS_IOC_FIEMAP, map) == 0;
  close(fd);
  // A full array cannot be told from a cut one, so a file of exactly 256 extents also counts as
  // not whole.
  for (unsigned i = 0; ok && i < map->fm_mapped_extents; i++) out->push_back(map->fm_extents[i]);
  *whole = ok && map->fm_mapped_extents < MAX_EXTENTS;
  return ok;
}

bool extent_flags(const std::string& path, std::vector<uint32_t>* flags) {
  std::vector<fiemap_extent> extents;
  bool whole;
  if (!fiemap_of(path, &extents, &whole)) return false;
  for (const fiemap_extent& e : extents) flags->push_back(e.fe_flags);
  return true;
}

}  // namespace

// A file without extents, such as an empty one, gives false rather than passing because there was
// nothing to check.
bool all_extents_shared(const std::string& path) {
  std::vector<uint32_t> flags;
  if (!extent_flags(path, &flags) || flags.empty()) return false;
  for (uint32_t f : flags)
    if ((f & FIEMAP_EXTENT_SHARED) == 0) return false;
  return true;
}

bool any_extent_shared(const std::string& path) {
  std::vector<uint32_t> flags;
  if (!extent_flags(path, &flags)) return false;
  for (uint32_t f : flags)
    if ((f & FIEMAP_EXTENT_SHARED) != 0) return true;
  return false;
}

// Fails rather than return a partial list. The shared bit is masked out, so a file's list compares
// equal before and after another file comes to share its blocks: flags 0x2001 (shared, last)
// become 0x1.
bool file_extents(const std::string& path, std::vector<file_extent>* extents) {
  extents->clear();
  std::vector<fiemap_extent> mapped;
  bool whole;
  if (!fiemap_of(path, &mapped, &whole) || !whole) return false;
  for (const fiemap_extent& e : mapped)
    extents->push_back({e.fe_logical, e.fe_physical, e.fe_length, e.fe_flags & ~uint32_t(FIEMAP_EXTENT_SHARED)});
  return true;
}

read_only_bind::read_only_bind(const std::string& from, const std::string& point) : on(point) {
  make_dir(on);
  if (mount(from.c_str(), on.c_str(), nullptr, MS_BIND, nullptr) != 0) return;
  bound = true;
  // A bind mount ignores MS_RDONLY when it is made, so read-only takes this second, remounting
  // call. If it fails, mounted stays false while bound is already true, and the destructor still
  // unmounts.
  mounted = mount(nullptr, on.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0;
}

read_only_bind::~read_only_bind() {
  if (bound && !unmount(on)) ADD_FAILURE() << "cannot unmount " << on;
}
