/*
 * Checks which listed files get linked as duplicates, and in what order the work is done. Each
 * test writes files, lists them through the fixture, runs find_duplicates and reads the links back
 * with twin_indices, where entry i is the index of the next identical record or -1. Some tests
 * delete or replace files between listing and matching, so the records outlive what they name.
 * Captured stderr shows which checksums and comparisons took place, and a plain scan over all
 * pairs serves as the reference for random trees.
 */
#include "groups/matching.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <random>

#include <gtest/gtest.h>

#include "listfile/list_file.h"
#include "listfile/make_list.h"
#include "base/settings.h"
#include "support/fixture.h"

namespace {

// The matching as first written: every pair (a, b), b after a, all sizes.
std::vector<int> literal_scan() {
  struct ref_node {
    uint64_t size;
    uint32_t crc;
  };
  std::vector<ref_node> nodes;
  list_record r;
  for (uint32_t i = 0; read_record(i, &r) != nullptr; i++) nodes.push_back({record_size(r), 0});
  std::vector<int> twin(nodes.size(), -1);
  for (size_t a = 0; a < nodes.size(); a++) {
    for (size_t b = a + 1; b < nodes.size(); b++) {
      if (nodes[b].size != nodes[a].size) continue;
      // Zero stands for "not computed yet", so a checksum is taken only once a second file of the
      // same size turns up, and one that comes out as 0 is taken again at the next such pair.
      if (nodes[a].crc == 0) nodes[a].crc = record_crc(uint32_t(a));
      if (nodes[b].crc == 0) nodes[b].crc = record_crc(uint32_t(b));
      if (nodes[a].crc != nodes[b].crc) continue;
      if (compare_records(uint32_t(a), uint32_t(b))) {
        // Stopping at the first match links each record to its nearest identical successor: three
        // equal files give 1, 2, -1, not 2 for the first.
        twin[a] = int(b);
        break;
      }
    }
  }
  return twin;
}

class Matching : public ::testing::Test {
 protected:
  scratch_dir tmp, tree;
  void SetUp() override {
    set_tmp(tmp.path);
    verbose = 0;
  }
  void TearDown() override {
    // A failed ASSERT leaves a test before its own close_list, so the list is closed here as well.
    close_list();
    verbose = 0;
  }
  std::string file(const std::string& name, const std::string& contents) {
    write_file(tree.at(name), contents);
    return tree.at(name);
  }
  void list(const std::vector<std::string>& paths) { make_list_of(paths); }
};

TEST_F(Matching, ChainsFollowListOrder) {
  std::string a = file("a", "same 1234"), b = file("b", "same 1234"), c = file("c", "same 1234");
  std::string x = file("x", "diff 1234"), y = file("y", "other");
  std::string e1 = file("e1", ""), e2 = file("e2", ""), e3 = file("e3", "");
  struct chain_case {
    const char* what;
    std::vector<std::string> paths;
    std::vector<int> twins;
  };
  // In the last case the 9-byte files a and b sit at 0 and 2 and the empty ones at 1 and 3, giving
  // 2, 3, -1, -1; x also has 9 bytes but other contents, so it stays unlinked.
  const std::vector<chain_case> cases = {
      {"nothing listed", {}, {}},
      {"three identical", {a, b, c}, {1, 2, -1}},
      {"same size, different contents between", {a, x, c}, {2, -1, -1}},
      {"same path twice", {y, a, y}, {2, -1, -1}},
      {"empty files form one group", {e1, a, e2, e3}, {2, -1, 3, -1}},
      {"all sizes differ", {a, y, e1}, {-1, -1, -1}},
      {"two groups interleaved", {a, e1, b, e2, x}, {2, 3, -1, -1, -1}},
  };
  for (const chain_case& cc : cases) {
    SCOPED_TRACE(cc.what);
    list(cc.paths);
    ASSERT_EQ(find_duplicates(), 1);
    EXPECT_EQ(twin_indices(), cc.twins);
    close_list();
  }
}

TEST_F(Matching, DifferentSizesOpenNoFile) {
  verbose = 1;
  list({file("a", "1"), file("b", "22"), file("c", "333")});
  start_capture(2);
  find_duplicates();
  EXPECT_EQ(stop_capture(2), "");
}

TEST_F(Matching, EqualSizesDifferentChecksumsAreNeverCompared) {
  verbose = 1;
  // Both files have 3 bytes, so size alone cannot separate them.
  std::string a = file("a", "abc"), b = file("b", "abd");
  list({a, b});
  start_capture(2);
  find_duplicates();
  std::string err = stop_capture(2);
  EXPECT_EQ(err.find("comparing"), std::string::npos) << err;
  EXPECT_EQ(twin_indices(), (std::vector<int>{-1, -1}));
}

TEST_F(Matching, UnopenableFilesAreNeverLinked) {
  std::string a = file("a", "gone"), b = file("b", "gone");
  list({a, b});
  // The files must vanish after listing, because a path that is missing while the list is made
  // gets no record.
  unlink(a.c_str());
  unlink(b.c_str());
  start_capture(2);
  find_duplicates();
  EXPECT_EQ(stop_capture(2), "failed\n");
  EXPECT_EQ(twin_indices(), (std::vector<int>{-1, -1}));
}

// The literal scan keeps each file's own failure in its node: the errno
// of the failed open, per file of a pair; files that open keep none.
TEST_F(Matching, OwnFailuresAreKeptInTheNodes) {
  struct failure_case {
    const char* what;
    void (*change)(const std::string& path);
    uint16_t failure;
  };
  const std::vector<failure_case> cases = {
      {"unchanged", [](const std::string&) {}, 0},
      {"deleted", [](const std::string& p) { unlink(p.c_str()); }, ENOENT},
      {"replaced by a FIFO",
       [](const std::string& p) {
         unlink(p.c_str());
         mkfifo(p.c_str(), 0600);
       },
       EINVAL},
  };
  match_engine = MATCH_LITERAL;
  for (const failure_case& fc : cases) {
    SCOPED_TRACE(fc.what);
    std::string a = file("a", "four"), b = file("b", "four"), c = file("c", "four");
    list({a, b, c});
    fc.change(b);
    start_capture(2);
    ASSERT_EQ(find_duplicates(), 1);
    stop_capture(2);
    ASSERT_EQ(node_count, 3u);
    EXPECT_EQ(node_list[0].failure, 0);
    EXPECT_EQ(node_list[1].failure, fc.failure);
    EXPECT_EQ(node_list[2].failure, 0);
    // When b fails, a is matched past it with c at index 2; otherwise the chain runs through b.
    EXPECT_EQ(twin_indices(), fc.failure ? (std::vector<int>{2, -1, -1}) : (std::vector<int>{1, 2, -1}));
    close_list();
    // Clears whatever the change left at b, so the next case creates a regular file there.
    unlink(b.c_str());
  }
  // TearDown does not reset the engine, so it is put back here.
  match_engine = MATCH_AUTO;
}

// The size-bucketed scan performs the same checksums and comparisons, in
// the same order, as the scan over all pairs: the verbose lines and the
// links of both are equal on random trees.
TEST_F(Matching, SameOrderAsTheScanOverAllPairs) {
  for (unsigned seed = 1; seed <= 12; seed++) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    std::vector<std::string> files, gone;
    std::vector<std::string> contents = {"", "a", "b", "ab", "ba", "abc", "abd", "xyz"};
    // Lengths alternate between 50000 and 50001, three entries of each.
    for (int i = 0; i < 6; i++) contents.push_back(pattern(50000 + i % 2, seed));  // equal pairs of sizes
    std::string dir = "s" + std::to_string(seed);  // not yet listed by the size lookup
    make_dir(tree.at(dir));
    for (int i = 0; i < 30; i++) files.push_back(file(dir + "/f" + std::to_string(i), contents[rng() % contents.size()]));
    std::vector<std::string> paths;
    // Sixty draws from thirty files are bound to repeat paths, and each repeat is a record of its
    // own.
    for (int i = 0; i < 60; i++) paths.push_back(files[rng() % files.size()]);
    list(paths);
    ASSERT_EQ(list_record_count(), 60u);
    for (int i = 0; i < 3; i++) unlink(files[rng() % files.size()].c_str());  // some vanish after listing

    // Turned on only after listing, which would otherwise write a line for each accepted path.
    verbose = 1;
    start_capture(2);
    // Both scans run after the deletions, so they meet the same missing files.
    std::vector<int> expected = literal_scan();
    std::string expected_err = stop_capture(2);
    start_capture(2);
    ASSERT_EQ(find_duplicates(), 1);
    std::string err = stop_capture(2);
    verbose = 0;
    EXPECT_EQ(twin_indices(), expected);
    EXPECT_EQ(err, expected_err);
    close_list();
    for (const std::string& f : files) unlink(f.c_str());
  }
}

}  // namespace
