/*
 * Records a directory tree as a map from relative path to metadata and content hash, and compares
 * such records. A test takes one with `take_tree_state` before a run and another after it, then
 * passes both, or single entries of them, to the comparisons, which work on the records alone and
 * never touch the disk. `walk_order` stands apart: it reads the tree afresh and keeps the order of
 * the directory listing, which the sorted map loses.
 */
#include "support/tree_state.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <vector>

#include "support/fixture.h"

namespace {

// Seconds and nanoseconds in one number: 2 s and 5 ns give 2000000005.
int64_t nanoseconds(const statx_timestamp& t) { return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; }

// Lists the directory fully and closes it before descending, so that one directory stream is open
// at a time however deep the tree is. A directory that cannot be opened keeps its own entry but
// adds none below it.
void take_dir(const std::string& root, const std::string& under, tree_state* state) {
  std::string dir = under.empty() ? root : root + "/" + under;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> entries;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    // lost+found, which mkfs makes on ext4, is skipped at the top only; deeper down it counts as
    // an ordinary name.
    if (n != "." && n != ".." && !(under.empty() && n == "lost+found")) entries.push_back(n);
  }
  closedir(d);
  for (const std::string& n : entries) {
    std::string name = under.empty() ? n : under + "/" + n;
    std::string path = root + "/" + name;
    struct statx sx;
    if (statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &sx) != 0) continue;
    name_state s;
    s.regular = S_ISREG(sx.stx_mode);
    s.symlink = S_ISLNK(sx.stx_mode);
    s.dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    s.ino = sx.stx_ino;
    s.size = sx.stx_size;
    // stx_blocks counts units of 512 bytes whatever the file system's block size, so 8 means 4096
    // bytes.
    s.allocated = sx.stx_blocks * 512;
    s.nlink = sx.stx_nlink;
    s.mtime_ns = nanoseconds(sx.stx_mtime);
    s.ctime_ns = nanoseconds(sx.stx_ctime);
    s.mode = sx.stx_mode;
    s.uid = sx.stx_uid;
    s.gid = sx.stx_gid;
    // Regular files only: opening a FIFO to read it could block.
    if (s.regular) s.content = std::hash<std::string>()(read_file(path));
    if (s.symlink) {
      char buf[4096];
      ssize_t len = readlink(path.c_str(), buf, sizeof buf);
      if (len > 0) s.target.assign(buf, size_t(len));
    }
    (*state)[name] = s;
    // The mode is that of the name itself, so a link to a directory is not entered and cannot
    // cause a loop.
    if (S_ISDIR(sx.stx_mode)) take_dir(root, name, state);
  }
}

}  // namespace

std::vector<std::string> walk_order(const std::string& dir) {
  std::vector<std::string> files;
  // A std::function, so that the lambda can call itself by name.
  std::function<void(const std::string&)> walk = [&](const std::string& under) {
    DIR* d = opendir((under.empty() ? dir : dir + "/" + under).c_str());
    if (d == nullptr) return;
    std::vector<std::string> entries;
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") entries.push_back(n);
    }
    closedir(d);
    for (const std::string& n : entries) {
      std::string name = under.empty() ? n : under + "/" + n;
      struct stat st;
      if (lstat((dir + "/" + name).c_str(), &st) != 0) continue;
      if (S_ISREG(st.st_mode)) files.push_back(name);
      else if (S_ISDIR(st.st_mode)) walk(name);
    }
  };
  walk("");
  return files;
}

tree_state take_tree_state(const std::string& root) {
  tree_state state;
  take_dir(root, "", &state);
  return state;
}

// Leaves out link count, ctime and allocated blocks, so a file that merely gained a hard link
// still passes.
bool same_file_and_bytes(const name_state& a, const name_state& b) {
  return a.regular == b.regular && a.symlink == b.symlink && a.dev == b.dev && a.ino == b.ino && a.size == b.size &&
         a.mtime_ns == b.mtime_ns && a.content == b.content && a.mode == b.mode && a.uid == b.uid &&
         a.gid == b.gid && a.target == b.target;
}

bool unchanged(const name_state& a, const name_state& b) {
  return same_file_and_bytes(a, b) && a.ctime_ns == b.ctime_ns && a.nlink == b.nlink;
}

// Counts distinct contents, not names: if `before` holds A, A and B and `after` holds only A, the
// result is 1.
size_t lost_contents(const tree_state& before, const tree_state& after) {
  std::set<size_t> now;
  for (const auto& [name, s] : after)
    if (s.regular) now.insert(s.content);
  std::set<size_t> lost;
  for (const auto& [name, s] : before)
    if (s.regular && !now.count(s.content)) lost.insert(s.content);
  return lost.size();
}

std::string fresh_names(const tree_state& state) {
  std::string found;
  for (const auto& [name, s] : state) {
    size_t slash = name.rfind('/');
    // Only the last component is tested: in "sub/.sorv-1" the comparison starts at 4, after the
    // slash. An empty result means no such name.
    if (name.compare(slash == std::string::npos ? 0 : slash + 1, 6, ".sorv-") == 0) found += name + " ";
  }
  return found;
}
