// The walk on its own: what it hands the visitor, a directory whose
// reading fails part-way, and the walk that stays on one file system.

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/settings.h"
#include "base/shortfall.h"
#include "support/fixture.h"
#include "walk/walk.h"

namespace {

std::vector<std::string> visited;
std::vector<long long> sizes;

int collect(const char* path, size_t len, const struct stat& st) {
  visited.emplace_back(path, len);
  sizes.push_back(st.st_size);
  return 1;
}

int stop_at_second(const char* path, size_t len, const struct stat& st) {
  collect(path, len, st);
  return visited.size() < 2;
}

// Fails with `fail_errno` after `entries_before_failure` entries.
int fail_errno = EIO;
int entries_before_failure = 0;
int entries_read = 0;
struct dirent* failing_read(DIR* dir) {
  if (entries_read == entries_before_failure) {
    errno = fail_errno;
    return nullptr;
  }
  struct dirent* e = readdir(dir);
  if (e != nullptr && e->d_name[0] != '.') entries_read++;
  return e;
}

class Walk : public ::testing::Test {
 protected:
  scratch_dir tree;
  void SetUp() override {
    visited.clear();
    sizes.clear();
  }
  void TearDown() override {
    walk_read_dir = readdir;
    one_file_system = 0;
  }
};

// Every entry as one whose type the file system does not tell, as some
// file systems give them: the walk must ask for the status itself.
struct dirent* untyped_read(DIR* dir) {
  struct dirent* e = readdir(dir);
  if (e != nullptr) e->d_type = DT_UNKNOWN;
  return e;
}

TEST_F(Walk, FilesWithTheirOwnSizes) {
  make_dir(tree.at("d"));
  write_file(tree.at("d/f"), "12345");
  write_file(tree.at("g"), "");
  std::string d = tree.at("d"), g = tree.at("g");
  const char* operands[] = {d.c_str(), g.c_str(), d.c_str()};
  EXPECT_EQ(walk_paths(operands, 3, collect), 1);
  EXPECT_EQ(visited, (std::vector<std::string>{d + "/f", g, d + "/f"}));
  EXPECT_EQ(sizes, (std::vector<long long>{5, 0, 5}));
}

TEST_F(Walk, VisitorStopsTheWalk) {
  for (const char* n : {"a", "b", "c"}) write_file(tree.at(n), "x");
  const char* operands[] = {tree.path.c_str(), tree.path.c_str()};
  EXPECT_EQ(walk_paths(operands, 2, stop_at_second), 0);
  EXPECT_EQ(visited.size(), 2u);
}

TEST_F(Walk, ReadingThatFailsPartWayIsSaidAndTheRestGoesOn) {
  struct failure_case {
    int err;
    int before;
    const char* reason;
  };
  const std::vector<failure_case> cases = {
      {EIO, 0, "Input/output error"}, {EIO, 1, "Input/output error"}, {ENOMEM, 2, "Cannot allocate memory"}};
  make_dir(tree.at("d"));
  for (const char* n : {"1", "2", "3"}) write_file(tree.at(std::string("d/") + n), "x");
  write_file(tree.at("later"), "y");
  std::string d = tree.at("d"), later = tree.at("later");
  for (const failure_case& fc : cases) {
    SCOPED_TRACE(fc.reason);
    visited.clear();
    fail_errno = fc.err;
    entries_before_failure = fc.before;
    entries_read = 0;
    walk_read_dir = failing_read;
    const char* operands[] = {d.c_str(), later.c_str()};
    start_capture(2);
    int walked = walk_paths(operands, 2, collect);
    std::string err = stop_capture(2);
    EXPECT_EQ(walked, 1);
    EXPECT_EQ(err, "cannot read directory " + d + ": " + fc.reason + "\n");
    EXPECT_TRUE(run_is_short());
    // What was read before the failure is kept; the next operand is walked.
    ASSERT_EQ(visited.size(), size_t(fc.before) + 1);
    EXPECT_EQ(visited.back(), later);
  }
}

// Mounts in the tree: a tmpfs with a directory in it, a file of the tmpfs
// bound in a file's place, a directory of the tree bound elsewhere in the
// tree (the same file system) and into the tmpfs (another one).
TEST_F(Walk, OneFileSystemEntersNoDirectoryOfAnother) {
  test_mounts mounts;
  std::string d = tree.at("d"), m = d + "/m", lm = tree.at("lm");
  for (const std::string& dir : {d, m, d + "/plain", d + "/same"}) make_dir(dir);
  if (geteuid() != 0 || !mounts.tmpfs(m)) GTEST_SKIP() << "cannot mount a tmpfs";
  make_dir(m + "/sub");
  make_dir(m + "/back");
  for (const std::string& f : {d + "/f", d + "/bound", d + "/plain/p", m + "/g", m + "/sub/h"}) write_file(f, "x");
  ASSERT_TRUE(mounts.bind(m + "/g", d + "/bound"));
  ASSERT_TRUE(mounts.bind(d + "/plain", d + "/same"));
  ASSERT_TRUE(mounts.bind(d + "/plain", m + "/back"));
  ASSERT_EQ(symlink("d/m", lm.c_str()), 0);
  struct fs_case {
    std::vector<std::string> operands;
    int stay;
    std::vector<std::string> files;  // sorted
  };
  const std::vector<fs_case> cases = {
      {{d}, 1, {d + "/bound", d + "/f", d + "/plain/p", d + "/same/p"}},
      {{d}, 0, {d + "/bound", d + "/f", d + "/m/back/p", d + "/m/g", d + "/m/sub/h", d + "/plain/p", d + "/same/p"}},
      // Each operand on its own file system, a link's after it is followed.
      {{m}, 1, {m + "/g", m + "/sub/h"}},
      {{lm}, 1, {lm + "/g", lm + "/sub/h"}},
      {{lm, d + "/plain"}, 1, {d + "/plain/p", lm + "/g", lm + "/sub/h"}},
      {{m + "/back"}, 1, {m + "/back/p"}},
      {{d + "/bound"}, 1, {d + "/bound"}},
  };
  for (auto reader : {readdir, untyped_read}) {
    walk_read_dir = reader;
    for (const fs_case& fc : cases) {
      SCOPED_TRACE(fc.operands[0] + (fc.stay ? " -x" : "") + (reader == readdir ? "" : " untyped"));
      visited.clear();
      one_file_system = fc.stay;
      std::vector<const char*> operands;
      for (const std::string& o : fc.operands) operands.push_back(o.c_str());
      start_capture(2);
      EXPECT_EQ(walk_paths(operands.data(), int(operands.size()), collect), 1);
      EXPECT_EQ(stop_capture(2), "");
      std::sort(visited.begin(), visited.end());
      EXPECT_EQ(visited, fc.files);
    }
  }
}

}  // namespace
