// Two --remove runs at once whose kept files cross, on real file systems:
// one keeps a and removes b, the other keeps b and removes a, as edited
// reports or lists in other orders make them. Test builds of sorv stop a
// --remove right before it renames the member aside and right after,
// before it looks at the kept file's name again (SORV_TEST_PAUSE_ASIDE,
// paused_run.h), so the tests can hold both runs there, or change the kept
// file's name while the member is aside; the last test lets many pairs of
// runs go at once with no stop at all.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/actions_fs.h"
#include "support/paused_run.h"

namespace {

const char* const CHANGED = "changed since it was compared";
const char* const ASIDE = "SORV_TEST_PAUSE_ASIDE";
const action_case& REMOVE = ACTIONS[2];

class ActionsCrossed : public ::testing::TestWithParam<std::string> {
 protected:
  scratch_dir tmp;
};

std::string base_of(const std::string& path) { return path.substr(path.rfind('/') + 1); }
std::string dir_of(const std::string& path) { return path.substr(0, path.rfind('/')); }

// Takes the stop of `run` before its rename: the names it wrote are the
// kept file's and the member's.
void expect_stop_before(paused_run& run, const std::string& kept, const std::string& member) {
  std::string first, second;
  ASSERT_TRUE(run.next(&first, &second)) << "no stop before " << member << " was renamed aside";
  EXPECT_EQ(first, base_of(kept));
  EXPECT_EQ(second, base_of(member));
}

// Lets `run` go from that stop to the next, after the rename: the member's
// name is gone and the fresh name written beside it holds the member.
void expect_stop_aside(paused_run& run, const std::string& kept, const std::string& member, const name_state& was) {
  run.release();
  std::string first, second;
  ASSERT_TRUE(run.next(&first, &second)) << "no stop once " << member << " was renamed aside";
  EXPECT_EQ(first, base_of(kept));
  EXPECT_EQ(second.compare(0, 6, ".sorv-"), 0) << second;
  struct stat st;
  EXPECT_NE(lstat(member.c_str(), &st), 0) << member << " is still there";
  ASSERT_EQ(lstat((dir_of(member) + "/" + second).c_str(), &st), 0) << second;
  EXPECT_EQ(uint64_t(st.st_ino), was.ino);
}

// A run's account, standard error and status for its group of `rows`.
void expect_account(const run_result& r, const std::vector<member_row>& rows) {
  const std::string err = shortfall_lines(REMOVE, rows);
  EXPECT_EQ(r.out, group_account(REMOVE, rows, false));
  EXPECT_EQ(r.err, err);
  EXPECT_EQ(r.status, err.empty() ? 0 : 1);
}

// The member of `row` is gone when it was removed, else the very file it
// was before.
void expect_member(const member_row& row, const tree_state& before, const tree_state& after) {
  if (row.what == "done") {
    EXPECT_FALSE(after.count(row.path)) << row.path << " was not removed";
    return;
  }
  ASSERT_TRUE(after.count(row.path)) << row.path << " is missing";
  EXPECT_TRUE(same_file_and_bytes(before.at(row.path), after.at(row.path))) << row.path;
}

// After both runs stopped before their renames (each checked both names
// there), `releases` lets a run go on to its next stop or its end, letter
// by letter: A keeps a and removes b, B keeps b and removes a.
struct crossing {
  const char* releases;
  const char *b_what, *a_what;  // what becomes of b (A's member) and of a (B's)
};
const crossing CROSSINGS[] = {
    {"ABAB", CHANGED, "done"},  // both aside; A finds a gone and puts b back, then B finds b
    {"ABBA", "done", CHANGED},  // both aside; B finds b gone and puts a back, then A finds a
    {"AABB", "done", CHANGED},  // A removes b before B renames a aside; B finds b gone
};

// Whatever order the two crossed runs go in, the content stays under one
// of its names, no fresh name is left, and the run whose member is put
// back says it was left as changed (status 1). In one folder and in two.
TEST_P(ActionsCrossed, CrossedRunsNeverRemoveBoth) {
  fs_image fs(GetParam());
  if (!fs.mounted) GTEST_SKIP() << fs.why_not;
  int n = 0;
  for (bool two_folders : {false, true}) {
    for (const crossing& c : CROSSINGS) {
      SCOPED_TRACE(std::string(c.releases) + (two_folders ? " in two folders" : " in one folder"));
      const std::string d = fs.at("crossed" + std::to_string(++n));
      const std::string a = d + (two_folders ? "/x/a" : "/a"), b = d + (two_folders ? "/y/b" : "/b");
      make_dir(d);
      if (two_folders) {
        make_dir(dir_of(a));
        make_dir(dir_of(b));
      }
      const std::string data = pattern(30000, unsigned(n));
      write_file(a, data);
      write_file(b, data);
      const tree_state before = take_full_state({d});
      paused_run run_a({REMOVE.option}, a + "\n" + b + "\n", tmp.path, ASIDE);
      paused_run run_b({REMOVE.option}, b + "\n" + a + "\n", tmp.path, ASIDE);
      paused_run* runs[2] = {&run_a, &run_b};
      const std::string kept[2] = {a, b}, member[2] = {b, a};
      for (int i = 0; i < 2; i++) ASSERT_NO_FATAL_FAILURE(expect_stop_before(*runs[i], kept[i], member[i]));
      bool aside[2] = {false, false};
      for (const char* r = c.releases; *r; r++) {
        const int i = *r - 'A';
        if (!aside[i]) {
          ASSERT_NO_FATAL_FAILURE(expect_stop_aside(*runs[i], kept[i], member[i], before.at(member[i])));
          aside[i] = true;
          continue;
        }
        runs[i]->release();
        std::string first, second;
        EXPECT_FALSE(runs[i]->next(&first, &second)) << "a stop after the last: " << first << " " << second;
      }
      const run_result ra = run_a.finish(), rb = run_b.finish();
      const tree_state after = take_full_state({d});
      const std::vector<member_row> rows_a = {{a, "kept"}, {b, c.b_what}}, rows_b = {{b, "kept"}, {a, c.a_what}};
      expect_account(ra, rows_a);
      expect_account(rb, rows_b);
      expect_member(rows_a[1], before, after);
      expect_member(rows_b[1], before, after);
      EXPECT_EQ(lost_contents(before, after), 0u);
      EXPECT_EQ(fresh_names(after), "");
    }
  }
}

// What is done to the kept file's name while the member is aside, and
// what becomes of the member: only the kept file itself under that name
// (by its device and inode) lets it go.
struct kept_change {
  const char* what;
  std::function<void(const std::string& kept)> change;
  const char* member_what;
};

void rename_or_fail(const std::string& from, const std::string& to) {
  ASSERT_EQ(rename(from.c_str(), to.c_str()), 0) << from << " -> " << to;
}

const kept_change KEPT_CHANGES[] = {
    {"left as it was", [](const std::string&) {}, "done"},
    {"renamed away", [](const std::string& k) { rename_or_fail(k, k + ".moved"); }, CHANGED},
    {"replaced by another file of the same bytes",
     [](const std::string& k) {
       write_file(k + ".new", read_file(k));
       rename_or_fail(k + ".new", k);
     },
     CHANGED},
    {"replaced by a symbolic link to the kept file",
     [](const std::string& k) {
       rename_or_fail(k, k + ".moved");
       ASSERT_EQ(symlink((base_of(k) + ".moved").c_str(), k.c_str()), 0);
     },
     CHANGED},
    {"given back as another link of the kept file",
     [](const std::string& k) {
       rename_or_fail(k, k + ".moved");
       ASSERT_EQ(link((k + ".moved").c_str(), k.c_str()), 0);
     },
     "done"},
};

// The kept file's name changed while the member is renamed aside: the
// member is put back and left as changed, unless the name still holds the
// kept file. The kept file in one folder, the member in another.
TEST_P(ActionsCrossed, KeptNameChangedWhileMemberAside) {
  fs_image fs(GetParam());
  if (!fs.mounted) GTEST_SKIP() << fs.why_not;
  int n = 0;
  for (const kept_change& c : KEPT_CHANGES) {
    SCOPED_TRACE(c.what);
    const std::string d = fs.at("kept" + std::to_string(++n)), k = d + "/keep/k", m = d + "/sub/m";
    make_dir(d);
    make_dir(d + "/keep");
    make_dir(d + "/sub");
    const std::string data = pattern(30000, unsigned(100 + n));
    write_file(k, data);
    write_file(m, data);
    const tree_state before = take_full_state({d});
    paused_run run({REMOVE.option}, k + "\n" + m + "\n", tmp.path, ASIDE);
    ASSERT_NO_FATAL_FAILURE(expect_stop_before(run, k, m));
    ASSERT_NO_FATAL_FAILURE(expect_stop_aside(run, k, m, before.at(m)));
    c.change(k);
    run.release();
    const run_result r = run.finish();
    const tree_state after = take_full_state({d});
    const std::vector<member_row> rows = {{k, "kept"}, {m, c.member_what}};
    expect_account(r, rows);
    expect_member(rows[1], before, after);
    EXPECT_EQ(lost_contents(before, after), 0u);
    EXPECT_EQ(fresh_names(after), "");
  }
}

constexpr int ROUNDS = 30, PAIRS = 100;

// What an account says of each member: "removed" or the reason it was
// left, in the account's order.
std::vector<std::pair<std::string, std::string>> read_account(const std::string& out) {
  std::vector<std::pair<std::string, std::string>> said;
  size_t at = 0;
  for (size_t end; (end = out.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string line = out.substr(at, end - at);
    if (line.compare(0, 9, "\tremoved ") == 0) said.push_back({line.substr(9), "removed"});
    if (line.compare(0, 6, "\tleft ") != 0) continue;
    const size_t colon = line.rfind(": ");
    said.push_back({line.substr(6, colon - 6), line.substr(colon + 2)});
  }
  return said;
}

// Many rounds of two --remove runs started together, with no stop, on
// pairs of files one keeps as the other removes them: however the two
// interleave, every pair's content stays under one of its names at least,
// no fresh name is left, a name is gone exactly when one run says it
// removed it, and a member left is said on standard error too, as changed
// (or as gone, when the other run removed it before this one took the
// statuses).
TEST_P(ActionsCrossed, ConcurrentCrossedRunsLoseNothing) {
  fs_image fs(GetParam());
  if (!fs.mounted) GTEST_SKIP() << fs.why_not;
  for (int round = 0; round < ROUNDS; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string d = fs.at("round" + std::to_string(round));
    make_dir(d);
    std::string lists[2];
    for (int i = 0; i < PAIRS; i++) {
      const std::string a = d + "/a" + std::to_string(i), b = d + "/b" + std::to_string(i);
      const std::string data = pattern(size_t(1000 + i), unsigned(round * PAIRS + i));
      write_file(a, data);
      write_file(b, data);
      lists[0] += a + "\n" + b + "\n";
      lists[1] += b + "\n" + a + "\n";
    }
    const tree_state before = take_full_state({d});
    paused_run run_a({REMOVE.option}, lists[0], tmp.path, ""), run_b({REMOVE.option}, lists[1], tmp.path, "");
    const run_result results[2] = {run_a.finish(), run_b.finish()};
    const tree_state after = take_full_state({d});
    EXPECT_EQ(lost_contents(before, after), 0u);
    EXPECT_EQ(fresh_names(after), "");
    std::map<std::string, int> removed_by;
    for (const run_result& r : results) {
      std::string err;
      for (const auto& [name, what] : read_account(r.out)) {
        if (what == "removed") {
          removed_by[name]++;
          continue;
        }
        // Gone when the status was taken: removed by the other run already.
        if (what != CHANGED) {
          EXPECT_EQ(what, strerror(ENOENT)) << name;
          EXPECT_FALSE(after.count(name)) << name;
        }
        err += "cannot remove " + name + ": " + what + "\n";
      }
      EXPECT_EQ(r.err, err);
      EXPECT_EQ(r.status, err.empty() ? 0 : 1);
    }
    for (const auto& [name, s] : before) EXPECT_EQ(removed_by[name], after.count(name) ? 0 : 1) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, ActionsCrossed, ::testing::ValuesIn(FS_KINDS), [](const auto& p) { return p.param; });

}  // namespace
