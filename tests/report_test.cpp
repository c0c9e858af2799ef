#include "groups/report.h"

#include <cstring>

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "base/settings.h"
#include "base/shortfall.h"
#include "engine/engine.h"
#include "groups/json_report.h"
#include "groups/matching.h"
#include "listfile/list_file.h"
#include "support/fixture.h"

namespace {

// Nodes for `count` records (of which the first `readable` exist in the
// list file), linked in record order, with `twin` links given by index.
class Report : public ::testing::Test {
 protected:
  scratch_dir tmp;
  std::vector<file_node> nodes;
  void SetUp() override { set_tmp(tmp.path); }
  void TearDown() override {
    node_list = nullptr;
    node_count = 0;
    close_list();
  }
  void make(const std::vector<std::string>& names, size_t unreadable_from,
            const std::vector<int>& twin) {
    ASSERT_EQ(open_list(), 1);
    for (size_t i = 0; i < unreadable_from && i < names.size(); i++) {
      list_record r = {};
      memcpy(r.name, names[i].c_str(), names[i].size() + 1);
      ASSERT_EQ(append_record(r), 1);
    }
    ASSERT_EQ(flush_list(), 1);
    nodes.assign(names.size(), file_node{});
    for (size_t i = 0; i < nodes.size(); i++) {
      nodes[i].twin = twin[i] >= 0 ? uint32_t(twin[i]) : NO_NODE;
      nodes[i].same_size = NO_NODE;
    }
    node_list = nodes.empty() ? nullptr : &nodes[0];
    node_count = uint32_t(nodes.size());
  }
  std::string run(int (*writer)()) {
    start_capture(1);
    int ok = writer();
    std::string out = stop_capture(1);
    EXPECT_EQ(ok, 1);
    return out;
  }
};

TEST_F(Report, BothStyles) {
  struct style_case {
    const char* what;
    std::vector<std::string> names;
    std::vector<int> twin;
    std::string vertical, inline_, json;
  };
  const std::vector<style_case> cases = {
      {"no group", {"a", "b"}, {-1, -1}, "", "", "{\"groups\": []}\n"},
      {"nothing listed", {}, {}, "", "", "{\"groups\": []}\n"},
      {"one pair", {"a", "b"}, {1, -1}, "---\n\ta\n\tb\n---\n", "a b \n",
       "{\"groups\": [\n  {\"size\": 1, \"files\": [\"a\", \"b\"]}\n]}\n"},
      {"two groups", {"a", "cc", "b", "dd", "ee"}, {2, 3, -1, 4, -1},
       "---\n\ta\n\tb\n---\n\tcc\n\tdd\n\tee\n---\n", "a b \ncc dd ee \n",
       "{\"groups\": [\n  {\"size\": 1, \"files\": [\"a\", \"b\"]},\n"
       "  {\"size\": 2, \"files\": [\"cc\", \"dd\", \"ee\"]}\n]}\n"},
      {"blanks and a repeated path", {"x y", "z", "x y"}, {2, -1, -1}, "---\n\tx y\n\tx y\n---\n", "x y x y \n",
       "{\"groups\": [\n  {\"size\": 3, \"files\": [\"x y\", \"x y\"]}\n]}\n"},
  };
  for (const style_case& c : cases) {
    SCOPED_TRACE(c.what);
    make(c.names, c.names.size(), c.twin);
    for (size_t i = 0; i < nodes.size(); i++) nodes[i].size = c.names[i].size();
    EXPECT_EQ(run(report_vertical), c.vertical);
    for (file_node& n : nodes) n.reported = 0;
    EXPECT_EQ(run(report_inline), c.inline_);
    for (file_node& n : nodes) n.reported = 0;
    EXPECT_EQ(run(report_json), c.json);
    // -0 governs only the list read: the document is the same.
    for (file_node& n : nodes) n.reported = 0;
    null_separated = 1;
    EXPECT_EQ(run(report_json), c.json);
    null_separated = 0;
    close_list();
  }
}

TEST_F(Report, UnreadableRecordEndsItsChainWalk) {
  // Chain 0 -> 1 -> 2 -> 3; records 2 and 3 cannot be read. The walk stops
  // at 2; the outer walk meets 2 again, starts a group there and fails
  // again (an empty group); 3 is the last member and starts none.
  make({"a", "b", "c", "d"}, 2, {1, 2, 3, -1});
  EXPECT_EQ(run(report_vertical), "---\n\ta\n\tb\n---\n---\n");
  EXPECT_EQ(nodes[0].reported + nodes[1].reported, 2);
  EXPECT_EQ(nodes[2].reported + nodes[3].reported, 0);
  for (file_node& n : nodes) n.reported = 0;
  EXPECT_EQ(run(report_inline), "a b \n\n");
  for (file_node& n : nodes) n.reported = 0;
  for (file_node& n : nodes) n.size = 4;
  EXPECT_EQ(run(report_json),
            "{\"groups\": [\n  {\"size\": 4, \"files\": [\"a\", \"b\"]},\n  {\"size\": 4, \"files\": []}\n]}\n");
  EXPECT_EQ(nodes[2].reported + nodes[3].reported, 0);
}

// The list file cut short under the program (records that cannot be read
// back): before matching, the files of the lost records are in no group
// and the rest is matched; before the report, a chain ends at the lost
// record as the report's rules for an unreadable record say. Either way
// one line is said and the run is marked incomplete, whether the engine
// holds the paths of all candidates, of a few or of none.
TEST(ListFileCutShort, LineAndTheRestOfTheReport) {
  scratch_dir tmp, tree;
  set_tmp(tmp.path);
  // Groups {0, 2, 4} and {1, 3}; then unique files, so that the records
  // of the groups are no longer in the store's read-ahead at the report.
  std::vector<std::string> paths;
  for (int i = 0; i < 5; i++) {
    paths.push_back(tree.at("g" + std::to_string(i)));
    write_file(paths.back(), i % 2 ? "odd\n" : "even\n");
  }
  for (int i = 0; i < 300; i++) {
    paths.push_back(tree.at("u" + std::to_string(i)));
    write_file(paths.back(), std::string(size_t(10 + i), 'u'));
  }
  const std::string& g0 = paths[0], &g1 = paths[1], &g2 = paths[2], &g3 = paths[3];
  struct cut_case {
    bool before_matching;
    uint32_t records_left;
    std::string report;
  };
  const std::vector<cut_case> cases = {
      {true, 305, "---\n\t" + g0 + "\n\t" + g2 + "\n\t" + paths[4] + "\n---\n\t" + g1 + "\n\t" + g3 + "\n---\n"},
      {true, 4, "---\n\t" + g0 + "\n\t" + g2 + "\n---\n\t" + g1 + "\n\t" + g3 + "\n---\n"},
      {true, 3, "---\n\t" + g0 + "\n\t" + g2 + "\n---\n"},
      {true, 1, ""},
      {true, 0, ""},
      {false, 4, "---\n\t" + g0 + "\n\t" + g2 + "\n---\n\t" + g1 + "\n\t" + g3 + "\n---\n"},
      {false, 3, "---\n\t" + g0 + "\n\t" + g2 + "\n---\n\t" + g1 + "\n---\n"},
      // g2 starts a group again at its own place, which stays empty.
      {false, 2, "---\n\t" + g0 + "\n---\n\t" + g1 + "\n---\n---\n"},
      {false, 1, "---\n\t" + g0 + "\n---\n---\n---\n"},
  };
  struct engine_case {
    int engine;
    uint64_t names_most;
    const char* what;
  };
  const std::vector<engine_case> engines = {{MATCH_READING, 0, ", reading engine"},
                                            {MATCH_READING, 64, ", reading engine, a few names held"},
                                            {MATCH_READING, 1, ", reading engine, no name held"},
                                            {MATCH_LITERAL, 0, ", literal scan"}};
  for (const engine_case& ec : engines) {
    for (const cut_case& cc : cases) {
      SCOPED_TRACE(std::to_string(cc.records_left) + (cc.before_matching ? " left before matching" : " left before the report") +
                   ec.what);
      match_engine = ec.engine;
      set_engine_names_most(ec.names_most);
      clear_shortfall();
      make_list_of(paths);
      std::string list = list_file_path();
      auto cut = [&] { ASSERT_EQ(truncate(list.c_str(), off_t(cc.records_left * RECORD_SIZE)), 0); };
      start_capture(2);
      if (cc.before_matching) cut();
      EXPECT_EQ(find_duplicates(), 1);
      if (!cc.before_matching) cut();
      start_capture(1);
      EXPECT_EQ(report_vertical(), 1);
      EXPECT_EQ(stop_capture(1), cc.report);
      std::string err = stop_capture(2);
      if (cc.records_left < paths.size()) {
        EXPECT_EQ(err, "cannot read list file " + list + ": file cut short\n");
        EXPECT_TRUE(run_is_short());
      } else {
        EXPECT_EQ(err, "");
        EXPECT_FALSE(run_is_short());
      }
      close_list();
    }
  }
  match_engine = MATCH_AUTO;
  set_engine_names_most(0);
  clear_shortfall();
}

// Under -0 both styles write the same: a zero byte after each path and
// one more after each group; an unreadable record ends its walk as above.
TEST_F(Report, NullSeparated) {
  null_separated = 1;
  make({"a b", "c\td", "e\nf", "g", "h"}, 5, {2, 3, -1, -1, -1});
  std::string expected = std::string("a b\0e\nf\0\0c\td\0g\0\0", 16);
  EXPECT_EQ(run(report_vertical), expected);
  for (file_node& n : nodes) n.reported = 0;
  EXPECT_EQ(run(report_inline), expected);
  close_list();
  make({"a", "b", "c"}, 1, {1, 2, -1});
  EXPECT_EQ(run(report_inline), std::string("a\0\0\0", 4));
  null_separated = 0;
}

TEST_F(Report, SummaryCountsMembersBeyondTheFirst) {
  make({"a", "c", "b", "d", "e", "u"}, 6, {2, 3, -1, 4, -1, -1});
  const uint64_t sizes[] = {10, 7, 10, 7, 7, 99};
  for (size_t i = 0; i < nodes.size(); i++) nodes[i].size = sizes[i];
  EXPECT_EQ(run(report_summary), "2 groups, 3 duplicate files, 24 bytes\n");
  // In the JSON style the same figures as a document.
  for (file_node& n : nodes) n.reported = 0;
  vertical = STYLE_JSON;
  EXPECT_EQ(run(report_summary), "{\"summary\": {\"groups\": 2, \"duplicate_files\": 3, \"bytes\": 24}}\n");
  close_list();
  make({}, 0, {});
  EXPECT_EQ(run(report_summary), "{\"summary\": {\"groups\": 0, \"duplicate_files\": 0, \"bytes\": 0}}\n");
  vertical = STYLE_VERTICAL;
  EXPECT_EQ(run(report_summary), "0 groups, 0 duplicate files, 0 bytes\n");
}

// Only failed files that share their size with another are named, each
// record once, in record order, and the run is then short.
TEST_F(Report, FailuresOfFilesWithAPartner) {
  make({"p", "a", "lone", "q", "b"}, 5, {-1, 4, -1, -1, -1});
  nodes[0].same_size = 3;  // p, q: one size
  nodes[1].same_size = 4;  // a, b: another
  nodes[0].failure = EACCES;
  nodes[2].failure = EACCES;  // no partner of its size
  nodes[3].failure = EIO;
  start_capture(2);
  report_failures();
  std::string err = stop_capture(2);
  EXPECT_EQ(err, "cannot check p: Permission denied\ncannot check q: Input/output error\n");
  EXPECT_TRUE(run_is_short());
}

// With no memory to mark which files have a partner of their size, the
// same files are named all the same: the last of a size as well, which
// only a link reaching it shows. A list of 300,000 files needs 300 KB of
// marks, denied here by a limit on the address space taken just above
// what the process holds.
TEST_F(Report, FailuresNamedWithoutMemoryForTheirMarks) {
  if (under_address_sanitizer()) GTEST_SKIP() << "ASan and TSan cannot run under a limit on the address space";
  make({"p", "a", "lone", "q", "b"}, 5, {-1, 4, -1, -1, -1});
  nodes.resize(300000, file_node{0, 0, NO_NODE, NO_NODE, 0, 0, 0});
  node_list = &nodes[0];
  node_count = uint32_t(nodes.size());
  nodes[0].same_size = 3;
  nodes[1].same_size = 4;
  nodes[2].failure = EACCES;  // no partner
  nodes[3].failure = EIO;     // the last of its size
  nodes[4].failure = EACCES;  // the last of its size
  const std::string err_path = tmp.path + "/err";
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    long pages = 0;
    FILE* statm = fopen("/proc/self/statm", "r");
    if (statm == nullptr || fscanf(statm, "%ld", &pages) != 1) _exit(3);
    fclose(statm);
    rlimit lim{rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + (64 << 10), RLIM_INFINITY};
    lim.rlim_max = lim.rlim_cur;
    if (setrlimit(RLIMIT_AS, &lim) != 0) _exit(4);
    if (malloc(300000) != nullptr) _exit(5);  // the limit must deny the marks
    report_failures();
    _exit(run_is_short() ? 0 : 6);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_file(err_path), "cannot check q: Input/output error\ncannot check b: Permission denied\n");
}

}  // namespace
