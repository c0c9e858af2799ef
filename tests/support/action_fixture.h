// Helpers of the actions' tests: the state of a name, a fixture with a
// tree and TMP of its own, and runs of the built binary.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fixture.h"

// What a name is: its inode, size, mtime and ctime, or absent.
struct name_state {
  bool exists = false;
  ino_t ino = 0;
  off_t size = 0;
  long long mtime = 0, ctime = 0;
  bool operator==(const name_state&) const = default;
};

inline name_state state_of(const std::string& path) {
  struct stat st;
  name_state s;
  if (lstat(path.c_str(), &st) != 0) return s;
  s.exists = true;
  s.ino = st.st_ino;
  s.size = st.st_size;
  s.mtime = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
  s.ctime = st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec;
  return s;
}

class Actions : public ::testing::Test {
 protected:
  scratch_dir tmp, tree;
  std::string file(const std::string& name, const std::string& contents, mode_t mode = 0644) {
    write_file(tree.at(name), contents);
    chmod(tree.at(name).c_str(), mode);
    return tree.at(name);
  }
  std::string link_to(const std::string& name, const std::string& target) {
    EXPECT_EQ(symlink(target.c_str(), tree.at(name).c_str()), 0);
    return tree.at(name);
  }
  run_result run(const std::vector<std::string>& args, const std::string& input = "",
                 const std::vector<std::string>& env = {}) {
    run_options o;
    o.args = args;
    o.input = input;
    o.env = env;
    o.env.push_back("TMP=" + tmp.path);
    return run_sorv(o);
  }
  std::map<std::string, name_state> snapshot(const std::vector<std::string>& paths) {
    std::map<std::string, name_state> m;
    for (const std::string& p : paths) m[p] = state_of(p);
    return m;
  }
  // No fresh name in the tree, nor a list file in TMP.
  void expect_nothing_left() {
    EXPECT_EQ(entries_starting(tree.path, ".sorv-"), std::vector<std::string>{});
    EXPECT_EQ(list_files_in(tmp.path), std::vector<std::string>{});
  }
};

inline std::string lines(const std::vector<std::string>& paths) {
  std::string s;
  for (const std::string& p : paths) s += p + "\n";
  return s;
}

