#include "walk/walk.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/descriptors.h"
#include "base/settings.h"
#include "base/shortfall.h"

struct dirent* (*walk_read_dir)(DIR* dir) = readdir;

namespace {

// Above this many entries a directory is walked in inode order, which
// keeps the stat calls of a large directory close together on disk.
constexpr size_t INODE_ORDER_ABOVE = 10000;
// Directories open at once at most, whatever the open-file limit: deeper
// ones are reached by path.
constexpr uint64_t DIRS_KEPT_MOST = 4096;

struct dir_item {
  ino_t inode;
  uint32_t name_at;  // into the directory's name store
  unsigned char type;
};

walk_visitor visitor = nullptr;
int stopped = 0;
std::string path;  // the path of the entry being handled
dev_t operand_device;  // under one_file_system: the file system of the operand's directory
// Directories that may stay open while their entries are handled: all
// the free descriptors but the one that opens the next directory down.
uint64_t dirs_to_keep = 0;

void walk_dir(int fd);

// Sets `path` to the directory's path `base` long joined with `name`. A
// trailing '/' of the directory takes the place of the separator.
void join(size_t base, const char* name) {
  path.resize(base);
  if (base == 0 || path[base - 1] != '/') path.push_back('/');
  path.append(name);
}

// Reads every entry of `dir` but "." and "..". Returns 1, or 0 with errno
// when the reading failed part-way (what was read is kept).
int read_items(DIR* dir, std::vector<dir_item>& items, std::vector<char>& names) {
  for (;;) {
    errno = 0;
    struct dirent* e = walk_read_dir(dir);
    if (e == nullptr) return errno == 0;
    const char* n = e->d_name;
    if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
    items.push_back(dir_item{e->d_ino, uint32_t(names.size()), e->d_type});
    names.insert(names.end(), n, n + strlen(n) + 1);
  }
}

void visit_file(const struct stat& st) {
  if (!stopped && !visitor(path.c_str(), path.size(), st)) stopped = 1;
}

// Whether the directory `name` of `dir_fd` is on the operand's file system;
// `known` is its status when the caller has it. The mount point itself is
// asked, never the file system behind it, so no automount is set off. A
// status that cannot be had counts as on it: the open that follows says why.
int on_operand_device(int dir_fd, const char* name, const struct stat* known) {
  struct stat st;
  if (known == nullptr) {
    if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT) != 0) return 1;
    known = &st;
  }
  return known->st_dev == operand_device;
}

// Opens the subdirectory `name` of `dir_fd` (whose path is in `path`) and
// walks it; `known` is its status when the caller has it. Under
// one_file_system a directory on another file system is passed over, as
// find -xdev passes it over.
void enter_dir(int dir_fd, const char* name, const struct stat* known) {
  if (one_file_system && !on_operand_device(dir_fd, name, known)) return;
  int fd = openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    say_shortfall("cannot read directory %s: %s", path.c_str(), strerror(errno));
    return;
  }
  walk_dir(fd);
}

// One entry of the directory open as `dir_fd`: a regular file is visited,
// a directory walked, anything else (links included) passed over.
void handle_item(int dir_fd, const dir_item& item, const char* name) {
  if (item.type == DT_DIR) return enter_dir(dir_fd, name, nullptr);
  if (item.type != DT_REG && item.type != DT_UNKNOWN) return;
  struct stat st;
  if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // Gone since it was listed: as if it had never been there.
    if (errno != ENOENT) say_shortfall("cannot search %s: %s", path.c_str(), strerror(errno));
    return;
  }
  if (S_ISREG(st.st_mode)) visit_file(st);
  else if (S_ISDIR(st.st_mode)) enter_dir(dir_fd, name, &st);
}

// Walks the directory open as `fd`, whose path is in `path`; closes `fd`.
void walk_dir(int fd) {
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    say_shortfall("cannot read directory %s: %s", path.c_str(), strerror(errno));
    close(fd);
    return;
  }
  std::vector<dir_item> items;
  std::vector<char> names;
  if (!read_items(dir, items, names)) say_shortfall("cannot read directory %s: %s", path.c_str(), strerror(errno));
  if (items.size() > INODE_ORDER_ABOVE)
    std::stable_sort(items.begin(), items.end(), [](const dir_item& a, const dir_item& b) { return a.inode < b.inode; });
  // Its entries are read: below the deepest directories the descriptors
  // allow to stay open, it is closed now and its entries reached by path.
  bool kept = dirs_to_keep > 0;
  if (kept) dirs_to_keep--;
  else closedir(dir);
  size_t base = path.size();
  for (const dir_item& item : items) {
    if (stopped) break;
    const char* name = names.data() + item.name_at;
    join(base, name);
    if (kept) handle_item(dirfd(dir), item, name);
    else handle_item(AT_FDCWD, item, path.c_str());
  }
  path.resize(base);
  if (kept) {
    closedir(dir);
    dirs_to_keep++;
  }
}

// One operand, followed if it is a symbolic link. A link that leads
// nowhere is passed over as find passes it over; anything else that
// cannot be stat'ed is said. Under one_file_system the walk stays on the
// file system of the directory opened, which is the one entered even where
// the operand is a mount point that is mounted only when it is opened.
void walk_operand(const char* operand) {
  path.assign(operand);
  struct stat st;
  if (stat(operand, &st) != 0) {
    int err = errno;
    if (lstat(operand, &st) != 0) say_shortfall("cannot search %s: %s", operand, strerror(err));
    return;
  }
  if (S_ISREG(st.st_mode)) return visit_file(st);
  if (!S_ISDIR(st.st_mode)) return;
  int fd = open(operand, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    say_shortfall("cannot read directory %s: %s", operand, strerror(errno));
    return;
  }
  struct stat opened;
  if (one_file_system) operand_device = fstat(fd, &opened) == 0 ? opened.st_dev : st.st_dev;
  walk_dir(fd);
}

}  // namespace

int walk_paths(const char* const* operands, int count, walk_visitor visit) {
  visitor = visit;
  stopped = 0;
  uint64_t free = free_descriptors(open_file_limit(), DIRS_KEPT_MOST + 1);
  dirs_to_keep = free > 1 ? free - 1 : 0;
  for (int i = 0; i < count && !stopped; i++) walk_operand(operands[i]);
  path.clear();
  path.shrink_to_fit();
  return !stopped;
}
