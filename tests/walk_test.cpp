// The walk on its own: what it hands the visitor, and a directory whose
// reading fails part-way.

#include <dirent.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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
  void TearDown() override { walk_read_dir = readdir; }
};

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

}  // namespace
