#include "walk/walk.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cstdarg>
#include <cstdio>

#include "base/born_status.h"
#include "base/descriptors.h"
#include "base/processors.h"
#include "base/settings.h"
#include "base/shortfall.h"
#include "walk/read_ahead.h"
#include "walk/read_dir.h"

namespace {

// Directories open at once at most, whatever the open-file limit: deeper
// ones are reached by path.
constexpr uint64_t DIRS_KEPT_MOST = 4096;
// Threads past a few only wait on the walking thread, which takes every
// result in order.
constexpr int WALK_THREADS_MOST = 6;
// Below this many free descriptors the walk reads nothing ahead: they go
// to the directories it is in.
constexpr uint64_t DESCRIPTORS_FOR_AHEAD_LEAST = 32;

int thread_setting = 0;
walk_visitor visitor = nullptr;
int stopped = 0;
// The path of the entry being handled, `path_len` bytes and a zero, in
// memory of the walk's own that grows as deep as it goes.
char* path = nullptr;
size_t path_len = 0, path_room = 0;
dev_t operand_device;  // under one_file_system: the file system of the operand's directory
// Directories that may stay open while their entries are handled: all
// the free descriptors but the one that opens the next directory down.
uint64_t dirs_to_keep = 0;
// Whether threads read ahead of this walk (walk_ahead), else it goes on
// its own (walk_dir).
int reading_ahead = 0;

void walk_dir(int fd);

// Above zero while the walk passes over a directory its check refused but
// whose reading ahead is under way: it is walked to its end, as the
// read-ahead expects, with nothing visited or said.
int passing_over = 0;
// The birth time of the file being visited (walk_file_btime).
int64_t visited_btime = 0;

void say_walk(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say_walk(const char* format, ...) {
  if (passing_over > 0) return;
  char line[8192];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  say_shortfall("%s", line);
}

walk_dir_check dir_check = nullptr;
file_id current_dir = {};
int named_by_link = 0;  // the file visited is a file operand named by a symbolic link
int next_dir_kind = DIR_ENTERED;  // the kind of the next directory walk_dir or walk_ahead comes to

// Calls the check of the directory open as `fd`, the walk's current one
// from now on (its parent's identity goes to *parent). 0: pass it over.
int check_dir(int fd, file_id* parent) {
  *parent = current_dir;
  int kind = next_dir_kind;
  next_dir_kind = DIR_ENTERED;
  if (dir_check == nullptr || passing_over > 0) return 1;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    say_walk("cannot read directory %s: %s", path, strerror(errno));
    return 0;
  }
  current_dir = {uint64_t(st.st_dev), uint64_t(st.st_ino)};
  if (dir_check(fd, current_dir, kind)) return 1;
  current_dir = *parent;
  return 0;
}

// Whether the directory open as `fd`, reached by path, lies in the walk's
// current directory: a swap of a folder on the way for a link shows here.
int lies_in_current(int fd) {
  struct stat up;
  if (dir_check == nullptr) return 1;
  if (fstatat(fd, "..", &up, 0) == 0 && uint64_t(up.st_dev) == current_dir.dev && uint64_t(up.st_ino) == current_dir.ino)
    return 1;
  say_walk("cannot read directory %s: %s", path, "moved while it was walked");
  return 0;
}

// Room for a path of `len` bytes; 0 when there is no memory for it.
int path_fits(size_t len) {
  if (len < path_room) return 1;
  size_t room = path_room == 0 ? 4096 : path_room;
  while (room <= len) room *= 2;
  auto* grown = static_cast<char*>(realloc(path, room));
  if (grown == nullptr) return 0;
  path = grown;
  path_room = room;
  return 1;
}

// Cuts the path back to its first `len` bytes.
void cut_path(size_t len) {
  path_len = len;
  if (path != nullptr) path[len] = '\0';
}

// Sets the path to `text`; 0 when there is no memory for it.
int set_path(const char* text) {
  size_t len = strlen(text);
  if (!path_fits(len)) return 0;
  memcpy(path, text, len + 1);
  path_len = len;
  return 1;
}

// Sets the path to the directory's path `base` long joined with `name`;
// 0, the directory's path kept, when there is no memory for it. A
// trailing '/' of the directory takes the place of the separator.
int join(size_t base, const char* name) {
  size_t sep = base == 0 || path[base - 1] != '/';
  size_t len = strlen(name);
  if (!path_fits(base + sep + len)) return cut_path(base), 0;
  if (sep) path[base] = '/';
  memcpy(path + base + sep, name, len + 1);
  path_len = base + sep + len;
  return 1;
}

// Says that entries of the directory whose path is `base` long could
// not be walked for want of memory.
void say_no_memory(size_t base) {
  cut_path(base);
  say_walk("cannot read directory %s: %s", path, strerror(ENOMEM));
}

void visit_file(const struct stat& st, int64_t btime) {
  if (passing_over > 0) return;
  visited_btime = btime;
  if (!stopped && !visitor(path, path_len, st)) stopped = 1;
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
    say_walk("cannot read directory %s: %s", path, strerror(errno));
    return;
  }
  if (dir_fd == AT_FDCWD && !lies_in_current(fd)) {
    close(fd);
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
  int64_t btime;
  if (status_with_birth(dir_fd, name, AT_SYMLINK_NOFOLLOW, &st, &btime) != 0) {
    // Gone since it was listed: as if it had never been there.
    if (errno != ENOENT) say_walk("cannot search %s: %s", path, strerror(errno));
    return;
  }
  if (S_ISREG(st.st_mode)) visit_file(st, btime);
  else if (S_ISDIR(st.st_mode)) enter_dir(dir_fd, name, &st);
}

// Walks the directory open as `fd`, whose path is in `path`; closes `fd`.
void walk_dir(int fd) {
  file_id parent;
  if (!check_dir(fd, &parent)) {
    close(fd);
    return;
  }
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    say_walk("cannot read directory %s: %s", path, strerror(errno));
    close(fd);
    return;
  }
  dir_listing listing;
  if (!read_dir_items(dir, listing)) say_walk("cannot read directory %s: %s", path, strerror(errno));
  sort_for_walk(listing);
  // Its entries are read: below the deepest directories the descriptors
  // allow to stay open, it is closed now and its entries reached by path.
  bool kept = dirs_to_keep > 0;
  if (kept) dirs_to_keep--;
  else closedir(dir);
  size_t base = path_len;
  for (uint32_t j = 0; j < listing.count && !stopped; j++) {
    const char* name = listing_name(listing, j);
    if (!join(base, name)) {
      say_no_memory(base);
      break;
    }
    if (kept) handle_item(dirfd(dir), listing.items[j], name);
    else handle_item(AT_FDCWD, listing.items[j], path);
  }
  cut_path(base);
  listing_free(listing);
  if (kept) {
    closedir(dir);
    dirs_to_keep++;
  }
  current_dir = parent;
}

void walk_ahead(ahead_dir* dir);

// Says what became of the directory read ahead and walks it.
void walk_read_ahead(ahead_dir* dir) {
  if (dir->skipped) return;
  if (dir->open_err != 0) return say_walk("cannot read directory %s: %s", path, strerror(dir->open_err));
  if (dir->read_err != 0) say_walk("cannot read directory %s: %s", path, strerror(dir->read_err));
  walk_ahead(dir);
}

// The subdirectory at entry `at` of `dir`, called `name` there, whose
// path is in `path`; `known` is its status when the entry's was taken.
// One deeper than the read-ahead goes is walked as the walk on its own
// walks it below the directories it keeps open.
void enter_ahead(ahead_dir* dir, uint32_t at, const char* name, const struct stat* known) {
  ahead_dir* child = ahead_enter(dir, at);
  if (child == nullptr) {
    ahead_reserve_descriptor();
    enter_dir(ahead_fd(dir), name, known);
    ahead_release_descriptor();
    return;
  }
  walk_read_ahead(child);
  if (!stopped) ahead_leave(child);
}

// One entry of a directory read ahead, with its result: as handle_item.
void handle_result(ahead_dir* dir, uint32_t at, const entry_result& r) {
  const dir_item& item = dir->listing.items[at];
  const char* name = listing_name(dir->listing, at);
  if (item.type == DT_DIR) return enter_ahead(dir, at, name, nullptr);
  if (item.type != DT_REG && item.type != DT_UNKNOWN) return;
  if (r.err != 0) {
    if (r.err != ENOENT) say_walk("cannot search %s: %s", path, strerror(r.err));
    return;
  }
  if (S_ISREG(r.st.st_mode)) visit_file(r.st, r.btime);
  else if (S_ISDIR(r.st.st_mode)) enter_ahead(dir, at, name, &r.st);
}

// Walks the entries of a directory read ahead, whose path is in `path`,
// a piece at a time.
void walk_ahead(ahead_dir* dir) {
  file_id parent;
  int passed_over = !check_dir(ahead_fd(dir), &parent);
  passing_over += passed_over;
  size_t base = path_len;
  uint32_t count = dir->listing.count;
  bool lost = false;
  for (uint32_t first = 0; first < count && !stopped; first += PIECE_ENTRIES) {
    const entry_result* results = ahead_piece(dir, first);
    uint32_t end = std::min(count, first + PIECE_ENTRIES);
    for (uint32_t j = first; j < end && !stopped; j++) {
      // Every piece is still asked for, in order, as the read-ahead expects.
      if (join(base, listing_name(dir->listing, j))) handle_result(dir, j, results[j - first]);
      else lost = true;
    }
  }
  if (lost) say_no_memory(base);
  cut_path(base);
  current_dir = parent;
  passing_over -= passed_over;
}

// A file operand, with the directory that holds it when a check wants it.
void visit_file_operand(const char* operand, const struct stat& st, int64_t btime) {
  if (dir_check == nullptr) return visit_file(st, btime);
  const char* slash = strrchr(operand, '/');
  char* dir_path = slash == nullptr ? nullptr : strndup(operand, slash == operand ? 1 : size_t(slash - operand));
  if (slash != nullptr && dir_path == nullptr) return say_walk("cannot search %s: %s", operand, strerror(ENOMEM));
  int fd = open(dir_path ? dir_path : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  free(dir_path);
  struct stat dir_st;
  if (fd < 0 || fstat(fd, &dir_st) != 0) {
    say_walk("cannot search %s: %s", operand, strerror(errno));
    if (fd >= 0) close(fd);
    return;
  }
  file_id saved = current_dir;
  current_dir = {uint64_t(dir_st.st_dev), uint64_t(dir_st.st_ino)};
  dir_check(fd, current_dir, DIR_OF_FILE_OPERAND);
  struct stat own;
  named_by_link = fstatat(fd, slash ? slash + 1 : operand, &own, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(own.st_mode);
  close(fd);
  visit_file(st, btime);
  named_by_link = 0;
  current_dir = saved;
}

// One operand, followed if it is a symbolic link. A link that leads
// nowhere is passed over as find passes it over; anything else that
// cannot be stat'ed is said. Under one_file_system the walk stays on the
// file system of the directory opened, which is the one entered even where
// the operand is a mount point that is mounted only when it is opened.
void walk_operand(const char* operand) {
  if (!set_path(operand)) {
    say_walk("cannot search %s: %s", operand, strerror(ENOMEM));
    return;
  }
  struct stat st;
  int64_t btime;
  if (status_with_birth(AT_FDCWD, operand, 0, &st, &btime) != 0) {
    int err = errno;
    if (lstat(operand, &st) != 0) say_walk("cannot search %s: %s", operand, strerror(err));
    return;
  }
  if (S_ISREG(st.st_mode)) return visit_file_operand(operand, st, btime);
  if (!S_ISDIR(st.st_mode)) return;
  int fd = open(operand, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    say_walk("cannot read directory %s: %s", operand, strerror(errno));
    return;
  }
  next_dir_kind = DIR_OPERAND;
  struct stat opened;
  if (one_file_system) operand_device = fstat(fd, &opened) == 0 ? opened.st_dev : st.st_dev;
  if (!reading_ahead) return walk_dir(fd);
  ahead_dir* dir = ahead_root(fd, operand_device);
  walk_read_ahead(dir);
  if (!stopped) ahead_leave(dir);
  next_dir_kind = DIR_ENTERED;
}

// Whether the process runs under a limit on its address space or data
// (ulimit -v, -d): the threads' stacks and heaps would take what the rest
// of the run may need, and an allocation that fails in them ends it.
bool memory_limited() {
  for (int resource : {RLIMIT_AS, RLIMIT_DATA}) {
    rlimit lim;
    if (getrlimit(resource, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) return true;
  }
  return false;
}

// The threads of this walk, its own included: one under a memory limit.
int walk_threads() {
  if (thread_setting > 0) return std::min(thread_setting, WALK_THREADS_MOST);
  if (memory_limited()) return 1;
  return std::min(processors_allowed(), WALK_THREADS_MOST);
}

// Starts the threads that read ahead when there are processors and
// descriptors for them: 1 when started.
int start_read_ahead(uint64_t free) {
  int threads = walk_threads();
  if (threads < 2 || free < DESCRIPTORS_FOR_AHEAD_LEAST) return 0;
  // Large blocks straight from the system and back to it when freed: the
  // threads' heaps would keep the listings of large directories resident.
  mallopt(M_MMAP_THRESHOLD, 64 << 10);
  // As many directories open at once as the walk on its own keeps, the
  // table grown for them before the threads start: a deep walk keeps
  // thousands open.
  uint64_t kept_most = std::min(free, DIRS_KEPT_MOST + 1);
  grow_descriptor_table(std::min(kept_most + 64, open_file_limit()));
  return ahead_start(threads - 1, kept_most, int(kept_most - 1)) > 0;
}

}  // namespace

int walk_paths(const char* const* operands, int count, walk_visitor visit) {
  visitor = visit;
  stopped = 0;
  uint64_t spare = free_descriptors(open_file_limit(), DIRS_KEPT_MOST + 1);
  dirs_to_keep = spare > 1 ? spare - 1 : 0;
  // With threads the directories as deep as may be kept open are read
  // ahead; below them the walk goes on its own, keeping none open.
  reading_ahead = start_read_ahead(spare);
  if (reading_ahead) dirs_to_keep = 0;
  for (int i = 0; i < count && !stopped; i++) walk_operand(operands[i]);
  if (reading_ahead) ahead_stop();
  reading_ahead = 0;
  free(path);
  path = nullptr;
  path_len = path_room = 0;
  return !stopped;
}

void set_walk_threads(int threads) { thread_setting = threads; }

void set_walk_dir_check(walk_dir_check check) { dir_check = check; }

const file_id& walk_file_dir() { return current_dir; }

int walk_file_named_by_link() { return named_by_link; }

int64_t walk_file_btime() { return visited_btime; }
