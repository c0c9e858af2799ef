// What a tree holds, name by name, for the tests of the actions: taken
// before and after a run, it shows what the run changed, what it kept and
// whether any content was lost.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct name_state {
  bool regular = false, symlink = false;
  uint64_t dev = 0, ino = 0, size = 0, nlink = 0;
  uint64_t allocated = 0;  // bytes of the blocks it takes (st_blocks)
  int64_t mtime_ns = 0, ctime_ns = 0;
  uint32_t mode = 0, uid = 0, gid = 0;
  size_t content = 0;  // a hash of a regular file's bytes
  std::string target;  // a symbolic link's
};

// Every name under `root` (its own name left out), by its path under
// `root` (e.g. "a/b"), taken without following links (statx).
using tree_state = std::map<std::string, name_state>;
tree_state take_tree_state(const std::string& root);

// The same file with the same bytes, size, mtime, owner and mode.
bool same_file_and_bytes(const name_state& a, const name_state& b);

// Everything statx shows but the access time, and the bytes: what a run
// that changes nothing leaves.
bool unchanged(const name_state& a, const name_state& b);

// The contents of `before` that no regular file of `after` holds.
size_t lost_contents(const tree_state& before, const tree_state& after);

// The regular files under the directory `dir` in the order a walk of it
// visits them: each directory's entries as the system lists them, a
// directory walked where it stands, symbolic links passed over. Paths
// under `dir` ("a", "sub/b").
std::vector<std::string> walk_order(const std::string& dir);

// The names of `state` whose last component starts with ".sorv-", the
// form of the names the actions make for a moment.
std::string fresh_names(const tree_state& state);
