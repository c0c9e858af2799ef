// Changes between the comparison and the action, and signals while the
// actions run, on real file systems. Test builds of sorv stop before each
// member's checks (paused_run.h): the test changes a member, the kept file
// or a directory right then, or sends a signal as the run goes on.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/actions_fs.h"
#include "support/paused_run.h"

namespace {

const char* const CHANGED = "changed since it was compared";

class ActionsRace : public ::testing::TestWithParam<std::string> {
 protected:
  scratch_dir tmp;

  std::string outcome(const action_case& act, const std::string& what) const {
    return what == "done" && is_reflink(act) && !shares_blocks(GetParam()) ? "cannot share blocks here" : what;
  }

  // Runs `act` on the group `rows`; when sorv stops before the member
  // `at`, calls `change`. Checks the account, the status and each name
  // against the states taken right after the change; with `nothing_acted`,
  // that no name at all changed after it.
  void run_with_change(const action_case& act, const std::vector<member_row>& rows, const std::string& root,
                       const std::string& at, const std::function<void()>& change, bool nothing_acted = false) {
    std::string list;
    for (const member_row& r : rows) list += r.path + "\n";
    const tree_state original = take_full_state({root});
    tree_state changed;
    paused_run run({act.option}, list, tmp.path);
    std::string kept, member;
    bool met = false;
    while (run.next(&kept, &member)) {
      EXPECT_EQ(kept, rows[0].path);
      if (member == at) {
        change();
        changed = take_full_state({root});
        met = true;
      }
      run.release();
    }
    const run_result r = run.finish();
    ASSERT_TRUE(met) << "sorv never stopped before " << at;
    const tree_state after = take_full_state({root});
    const std::string err = shortfall_lines(act, rows);
    EXPECT_EQ(r.out, group_account(act, rows, false));
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(r.status, err.empty() ? 0 : 1);
    EXPECT_EQ(lost_contents(original, after), 0u);
    if (!nothing_acted) {
      expect_group_outcome(act, rows, changed, after);
      return;
    }
    EXPECT_EQ(names_gone(changed, after), "");
    for (const auto& [name, s] : changed) {
      ASSERT_TRUE(after.count(name)) << name;
      EXPECT_TRUE(unchanged(s, after.at(name))) << name;
    }
    EXPECT_EQ(fresh_names(after), "");
  }
};

// Overwrites `path` with other bytes of the same size and puts its mtime
// back, as a careless copy would: only the ctime and the bytes tell.
void overwrite_keeping_mtime(const std::string& path) {
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  std::string bytes = read_file(path);
  bytes[bytes.size() / 2] ^= 0x55;
  write_file(path, bytes);
  const timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

void write_files(const std::string& dir, const std::vector<std::string>& names, const std::string& data) {
  make_dir(dir);
  for (const std::string& n : names) write_file(dir + "/" + n, data);
}

// A member changed after the comparison is left; the next one is acted on.
TEST_P(ActionsRace, MemberChangedAfterComparison) {
  fs_image fs(GetParam());
  if (!fs.mounted) GTEST_SKIP() << fs.why_not;
  for (const action_case& act : ACTIONS) {
    SCOPED_TRACE(act.option);
    const std::string d = fs.at(act.option_name);
    write_files(d, {"k", "m1", "m2", "m3", "other"}, pattern(30000, 1));
    // m1 rewritten in place; m2's name given to another file of the same bytes.
    run_with_change(act,
                    {{d + "/k", "kept"}, {d + "/m1", CHANGED}, {d + "/m2", CHANGED},
                     {d + "/m3", outcome(act, "done")}},
                    fs.root, d + "/m1", [&] {
                      overwrite_keeping_mtime(d + "/m1");
                      ASSERT_EQ(rename((d + "/other").c_str(), (d + "/m2").c_str()), 0);
                    });
  }
}

// The kept file changed after the comparison: no member is acted on.
TEST_P(ActionsRace, KeptFileChangedAfterComparison) {
  fs_image fs(GetParam());
  if (!fs.mounted) GTEST_SKIP() << fs.why_not;
  for (const action_case& act : ACTIONS) {
    SCOPED_TRACE(act.option);
    const std::string d = fs.at(act.option_name);
    write_files(d, {"k", "m1", "m2"}, pattern(30000, 2));
    run_with_change(act, {{d + "/k", "kept"}, {d + "/m1", CHANGED}, {d + "/m2", CHANGED}}, fs.root, d + "/m1",
                    [&] { overwrite_keeping_mtime(d + "/k"); });
  }
}

// A directory swapped for a symbolic link after the comparison, to another
// folder holding other names of the very same files (hard links), so that
// only the walk that follows no link tells: the action goes nowhere, and
// the other folder is as it was. Once for the members' directory, once
// for the kept file's.
TEST_P(ActionsRace, DirectorySwappedForLink) {
  fs_image fs(GetParam());
  if (!fs.mounted) GTEST_SKIP() << fs.why_not;
  for (const action_case& act : ACTIONS) {
    for (const char* swapped : {"sub", "keep"}) {
      SCOPED_TRACE(std::string(act.option) + " " + swapped);
      const std::string d = fs.at(std::string(act.option_name) + "-" + swapped), data = pattern(30000, 3);
      make_dir(d);
      write_files(d + "/keep", {"k", "m1", "m2"}, data);
      write_files(d + "/sub", {"m1", "m2"}, data);
      make_dir(d + "/elsewhere");
      for (const char* n : {"k", "m1", "m2"}) {
        const std::string name = d + "/" + swapped + "/" + n;
        if (access(name.c_str(), F_OK) != 0) continue;
        ASSERT_EQ(link(name.c_str(), (d + "/elsewhere/" + n).c_str()), 0);
      }
      tree_state elsewhere;
      run_with_change(act,
                      {{d + "/keep/k", "kept"}, {d + "/sub/m1", CHANGED}, {d + "/sub/m2", CHANGED}},
                      fs.root, d + "/sub/m1", [&] {
                        const std::string dir = d + "/" + swapped;
                        ASSERT_EQ(rename(dir.c_str(), (dir + ".old").c_str()), 0);
                        ASSERT_EQ(symlink("elsewhere", dir.c_str()), 0);
                        elsewhere = take_tree_state(d + "/elsewhere");
                      },
                      true);
      const tree_state now = take_tree_state(d + "/elsewhere");
      ASSERT_EQ(now.size(), elsewhere.size());
      for (const auto& [name, s] : elsewhere) EXPECT_TRUE(unchanged(s, now.at(name))) << name;
    }
  }
}

constexpr int MEMBERS = 8, SIGNALLED_AT = 3;

// One run of `act` on a group of a kept file and MEMBERS members in `d`,
// sent `sig` `delay_us` after the member m3 is let go; then the checks.
void signal_run(const action_case& act, const std::string& d, int sig, int delay_us, unsigned seed,
                const std::string& tmp) {
  std::vector<std::string> names = {"k"};
  for (int i = 1; i <= MEMBERS; i++) names.push_back("m" + std::to_string(i));
  write_files(d, names, pattern(40000, seed));
  std::string list;
  for (const std::string& n : names) list += d + "/" + n + "\n";
  const tree_state before = take_tree_state(d);
  paused_run run({act.option}, list, tmp);
  std::string kept, member;
  while (run.next(&kept, &member)) {
    run.release();
    if (member != d + "/m" + std::to_string(SIGNALLED_AT)) continue;
    auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(delay_us);
    while (std::chrono::steady_clock::now() < until) {
    }
    kill(run.pid, sig);
  }
  const run_result r = run.finish();
  EXPECT_EQ(r.signal, sig) << "status " << r.status;
  const tree_state after = take_tree_state(d);
  EXPECT_EQ(fresh_names(after), "");
  EXPECT_EQ(lost_contents(before, after), 0u);
  ASSERT_TRUE(after.count("k"));
  EXPECT_TRUE(same_file_and_bytes(before.at("k"), after.at("k")));
  for (int i = 1; i <= MEMBERS; i++) {
    const std::string m = "m" + std::to_string(i);
    if (i <= SIGNALLED_AT && is_remove(act) && !after.count(m)) continue;  // removed before the signal
    ASSERT_TRUE(after.count(m)) << m << " is missing";
    EXPECT_EQ(after.at(m).content, before.at(m).content) << m;
    if (i > SIGNALLED_AT) {
      EXPECT_TRUE(unchanged(before.at(m), after.at(m))) << m << " was acted on after the signal";
    }
  }
}

// SIGINT, SIGTERM and SIGHUP at points during the actions: the run ends by
// the signal, leaves no fresh name, and every name is there but those
// the action removed before the signal came. (With the signals not held
// back while a fresh name exists and no name put back by the signal
// handler, about one run in nine here leaves one.)
TEST_P(ActionsRace, SignalsLeaveNoFreshName) {
  fs_image fs(GetParam());
  if (!fs.mounted) GTEST_SKIP() << fs.why_not;
  unsigned run_number = 0;
  for (const action_case& act : ACTIONS) {
    if (is_reflink(act) && !shares_blocks(GetParam())) continue;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
      for (int delay_us : {0, 5, 20, 50, 100, 300}) {
        SCOPED_TRACE(std::string(act.option) + " signal " + std::to_string(sig) + " after " +
                     std::to_string(delay_us) + " us");
        run_number++;
        signal_run(act, fs.at("run" + std::to_string(run_number)), sig, delay_us, run_number, tmp.path);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, ActionsRace, ::testing::ValuesIn(FS_KINDS), [](const auto& p) { return p.param; });

}  // namespace
