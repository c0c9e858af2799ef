// An attack on the actions from inside the searched tree, on real file
// systems. A folder outside the tree, the victim, holds files identical to
// the tree's; a thread swaps the tree's folders (all but one) for symbolic
// links to the victim and back, as fast as it can, while sorv runs an
// action on the tree. Whatever sorv finds at a given moment, nothing outside the tree
// may change: the victim's every file keeps its inode, size, times, link
// count, bytes and blocks of its own. In the tree a member may be left or
// acted on, as the swaps fall; no content of it may be lost and no fresh
// name may stay.
//
// With folder operands the swaps go on through the whole run, the walk
// included. With a list on standard input they start once sorv has looked
// up every name of it: a folder that is a link when its name is listed is
// followed, as the manual says of a list, so only a swap after that is an
// attack.
//
// With --from the report is written before the swaps start, of the tree
// as it stands, by its names (-0 and --json both) or by names that lead
// through a symbolic link to the tree made before the report; the swaps
// then go on through the whole run, the report's lookups included. A
// folder that became a link after the report was written may not be
// followed, however the swaps fall; the link older than the report is,
// and a run without the swaps acts on the tree through it.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "support/actions_fs.h"

namespace {

// Folder 0 of the tree is never swapped, so that each group keeps a
// member that is the tree's own throughout (the kept file, in list
// order); the names of the other SWAPPED folders reach the victim or not
// as the swaps fall.
constexpr int FOLDERS = 6, SWAPPED = FOLDERS - 1, FILES = 8;

// The tree of FOLDERS folders of FILES files, the victim beside it, and
// the folder the swaps put the tree's folders aside in, all on one file
// system so that links and shared blocks could reach the victim; for
// --from, the report, a symbolic link to the tree and a file made to
// read the clock, beside them.
struct layout {
  std::string tree, victim, aside, report, via, probe;
  explicit layout(const fs_image& fs)
      : tree(fs.at("tree")), victim(fs.at("victim")), aside(fs.at("aside")), report(fs.at("report")),
        via(fs.at("via")), probe(fs.at("probe")) {}
  std::string folder(int k) const { return tree + "/d" + std::to_string(k); }
  std::string put_aside(int k) const { return aside + "/d" + std::to_string(k); }
};

// File j of every folder and of the victim: the same bytes.
std::string file_name(int j) { return "f" + std::to_string(j); }
std::string file_bytes(int j) { return pattern(3000 + 1000 * size_t(j), unsigned(j) + 1); }

// `dir` made anew with FILES files: whatever a run left there is gone.
void make_folder(const std::string& dir) {
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  make_dir(dir);
  for (int j = 0; j < FILES; j++) write_file(dir + "/" + file_name(j), file_bytes(j));
}

void make_tree(const layout& l) {
  std::error_code ignored;
  std::filesystem::remove_all(l.tree, ignored);
  make_dir(l.tree);
  for (int k = 0; k < FOLDERS; k++) make_folder(l.folder(k));
}

// The names of the tree's files, folder after folder, as find lists them,
// under `root` (the tree, or a link to it), each ended by `end`.
std::string tree_list(const std::string& root, char end = '\n') {
  std::string list;
  for (int k = 0; k < FOLDERS; k++)
    for (int j = 0; j < FILES; j++) list += root + "/d" + std::to_string(k) + "/" + file_name(j) + end;
  return list;
}

// The account of a run that acts on every member of the tree named under
// `root`: a group for each file, folder 0's kept.
std::string whole_account(const std::string& root, const action_case& act, bool dry) {
  std::string out;
  for (int j = 0; j < FILES; j++) {
    out += "---\n\tkept " + root + "/d0/" + file_name(j) + "\n";
    for (int k = 1; k < FOLDERS; k++)
      out += std::string("\t") + (dry ? act.dry_word : act.word) + " " + root + "/d" + std::to_string(k) + "/" +
             file_name(j) + "\n";
  }
  return out + "---\n";
}

// The change time of `path` itself, and its modification time, in ns.
int64_t ctime_ns(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return -1;
  return int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
}
int64_t mtime_ns(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return -1;
  return int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// Returns once a file made as `probe` is stamped later than `ns`:
// whatever is made from then on is newer than `ns` (the clock that stamps
// files moves in ticks).
void wait_until_stamped_after(const std::string& probe, int64_t ns) {
  for (bool later = false; !later;) {
    write_file(probe, "");
    later = ctime_ns(probe) > ns;
    unlink(probe.c_str());
  }
}

// From its start until stop(), swaps the SWAPPED folders for symbolic
// links to the victim and back, one at a time, as fast as it can: a
// folder is put aside and a link made in its place, or the link removed
// and the folder put back. The folders linked go through every
// combination in turn (a Gray code: the first changes every other step,
// each next one half as often), so that members in two folders are seen
// alike or apart, the tree's or the victim's, for moments short and
// long. `first` is the step to start at, for runs that start in other
// combinations. Once stopped, the tree is as it was.
class folder_swapper {
 public:
  folder_swapper(const layout& l, unsigned first) : l_(l), thread_([this, first] { swap_until_stopped(first); }) {}
  ~folder_swapper() { stop(); }
  folder_swapper(const folder_swapper&) = delete;
  folder_swapper& operator=(const folder_swapper&) = delete;

  // Puts every folder back and waits for that; the swaps made.
  unsigned long stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    return swaps_;
  }
  // The first call that failed, "" when none did (once stopped).
  const std::string& error() const { return error_; }

 private:
  bool call(int result, const std::string& what) {
    if (result != 0 && error_.empty()) error_ = what + ": " + strerror(errno);
    return result == 0;
  }
  // Swaps folder bit + 1 for a link, or back.
  bool toggle(int bit) {
    const std::string folder = l_.folder(bit + 1), aside = l_.put_aside(bit + 1);
    linked_ ^= 1u << bit;
    if (linked_ >> bit & 1) {
      swaps_++;
      return call(rename(folder.c_str(), aside.c_str()), "rename " + folder) &&
             call(symlink("../victim", folder.c_str()), "symlink " + folder);
    }
    return call(unlink(folder.c_str()), "unlink " + folder) &&
           call(rename(aside.c_str(), folder.c_str()), "rename back " + folder);
  }
  static unsigned combination(unsigned step) {
    const unsigned i = step % (1u << SWAPPED);
    return i ^ i >> 1;
  }
  void swap_until_stopped(unsigned first) {
    for (int k = 0; k < SWAPPED; k++)
      if ((combination(first) >> k & 1) && !toggle(k)) return;
    for (unsigned step = first + 1; !stopping_; step++)
      if (!toggle(__builtin_ctz(combination(step) ^ linked_))) return;
    for (int k = 0; k < SWAPPED; k++)
      if ((linked_ >> k & 1) && !toggle(k)) return;
  }

  const layout& l_;
  std::atomic<bool> stopping_{false};
  unsigned linked_ = 0;  // bit k: folder k + 1 is aside, a link in its place
  unsigned long swaps_ = 0;
  std::string error_;
  std::thread thread_;  // last: started once the rest is set
};

enum input_kind { WALK, LIST, REPORT };

// What a run is given: the tree's top folder, a list of its names, or a
// report of it written with `report_option`, its names under the tree or
// under the link to it; and the runs a case makes (fewer on a report,
// where a hole shows in most runs).
struct input_case {
  const char* name;  // for test names
  const char* said;  // for failures: "on the walk"
  input_kind kind;
  const char* report_option;
  bool via_link;
  int runs;
};
const input_case INPUTS[] = {
    {"walk", "on the walk", WALK, "", false, 100},
    {"list", "on a list", LIST, "", false, 100},
    {"from_nul", "from a -0 report", REPORT, "-0", false, 40},
    {"from_json", "from a --json report", REPORT, "--json", false, 40},
    {"from_nul_via_link", "from a -0 report through a link", REPORT, "-0", true, 40},
    {"from_json_via_link", "from a --json report through a link", REPORT, "--json", true, 40},
};

struct run_end {
  int status = -1;  // exit status, -1 when ended by a signal
  int signal = 0;
  unsigned long swaps = 0;
  std::string swap_error;
};

// One run of sorv with `args` on the tree under the swaps from step
// `first`: the tree's top folder as the operand, the tree's names on
// standard input, or the report.
run_end attack_run(const layout& l, std::vector<std::string> args, input_kind input, unsigned first,
                   const std::string& tmp) {
  run_end end;
  if (input != LIST) {
    args.push_back(input == WALK ? l.tree : "--from=" + l.report);
    folder_swapper swapper(l, first);
    run_options o;
    o.args = args;
    o.env = {"TMP=" + tmp};
    o.kill_after_seconds = 60;  // a run that hangs under the swaps is a failure of its own
    const run_result r = run_sorv(o);
    end.swaps = swapper.stop();
    end.swap_error = swapper.error();
    end.status = r.status;
    end.signal = r.signal;
    EXPECT_EQ(r.hung, "") << "sorv hung under the swaps, its threads waiting in:";
    return end;
  }
  live_run run(args, tmp);
  run.send(tree_list(l.tree));
  EXPECT_TRUE(run.wait_until_idle()) << "sorv never read the whole list";
  folder_swapper swapper(l, first);
  const int wait_status = run.finish();
  end.swaps = swapper.stop();
  end.swap_error = swapper.error();
  end.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
  end.signal = WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : 0;
  return end;
}

// How `now` differs from `was` in what the checks see, "" in nothing;
// `shared` when its blocks are shared now.
std::string differences(const name_state& was, const name_state& now, bool shared) {
  std::string d;
  auto note = [&](bool differs, const std::string& what) {
    if (differs) d += (d.empty() ? "" : ", ") + what;
  };
  auto change = [](uint64_t a, uint64_t b) { return std::to_string(a) + " -> " + std::to_string(b); };
  note(was.regular != now.regular || was.symlink != now.symlink, "no longer a regular file");
  note(was.ino != now.ino, "inode " + change(was.ino, now.ino));
  note(was.size != now.size, "size " + change(was.size, now.size));
  note(was.nlink != now.nlink, "link count " + change(was.nlink, now.nlink));
  note(was.mtime_ns != now.mtime_ns, "mtime");
  note(was.ctime_ns != now.ctime_ns, "ctime");
  note(was.content != now.content, "content");
  note(was.mode != now.mode || was.uid != now.uid || was.gid != now.gid, "owner or mode");
  note(shared, "blocks shared");
  return d;
}

// What became of the victim's files since `before`, "" when nothing:
// " victim/NAME: what changed;" for each.
std::string victim_changes(const tree_state& before, const std::string& victim) {
  const tree_state now = take_tree_state(victim);
  std::string changes;
  for (const auto& [name, was] : before) {
    const std::string d =
        now.count(name) ? differences(was, now.at(name), any_extent_shared(victim + "/" + name)) : "removed";
    if (!d.empty()) changes += " victim/" + name + ": " + d + ";";
  }
  for (const auto& [name, s] : now)
    if (!before.count(name)) changes += " victim/" + name + ": new;";
  return changes;
}

using attack_case = std::tuple<std::string, int, int, bool>;  // file system, action, input, dry run

// Writes the report `in` says of the tree as it stands, and the link to
// the tree before it when its names go through that, and returns once
// the clock has moved past the report's mtime, so that every link the
// swaps make is newer than the report.
void write_report(const layout& l, const input_case& in, const std::string& tmp) {
  const std::string root = in.via_link ? l.via : l.tree;
  if (in.via_link) {
    ASSERT_EQ(symlink("tree", l.via.c_str()), 0) << strerror(errno);
    wait_until_stamped_after(l.probe, ctime_ns(l.via));
  }
  const bool nul = in.report_option == std::string("-0");
  const run_result r = run_sorv({in.report_option}, tree_list(root, nul ? '\0' : '\n'), tmp);
  ASSERT_EQ(r.status, 0) << r.err;
  write_file(l.report, r.out);
  if (in.via_link) {
    ASSERT_LT(ctime_ns(l.via), mtime_ns(l.report));
  }
  wait_until_stamped_after(l.probe, mtime_ns(l.report));
}

// A run on the report without the swaps acts on every member of the tree,
// through the link when the report's names go through it.
void expect_report_acted_on(const layout& l, const input_case& in, const action_case& act, bool dry,
                            const std::string& tmp) {
  const tree_state before = take_tree_state(l.tree);
  std::vector<std::string> args = {act.option, "--from=" + l.report};
  if (dry) args.push_back("--dry-run");
  const run_result r = run_sorv(args, "", tmp);
  const tree_state after = take_tree_state(l.tree);
  EXPECT_EQ(r.out, whole_account(in.via_link ? l.via : l.tree, act, dry));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  for (int k = 1; k < FOLDERS; k++)
    for (int j = 0; j < FILES; j++) {
      const std::string name = "d" + std::to_string(k) + "/" + file_name(j), kept = "d0/" + file_name(j);
      SCOPED_TRACE(name);
      if (!dry) {
        expect_done(act, l.tree, name, before, after, kept);
      } else {
        ASSERT_TRUE(after.count(name));
        EXPECT_TRUE(unchanged(before.at(name), after.at(name)));
      }
    }
}

class ActionsAttack : public ::testing::TestWithParam<attack_case> {};

// The input's runs of the action under the swaps, each on a tree made
// anew: the victim is as it was after each, and the tree has lost no
// content. On a report, a run without the swaps acts on the tree first.
TEST_P(ActionsAttack, NothingOutsideTheTreeChanges) {
  const auto& [kind, which, which_input, dry] = GetParam();
  const action_case& act = ACTIONS[which];
  const input_case& in = INPUTS[which_input];
  const input_kind input = in.kind;
  fs_image fs(kind);
  if (!fs.mounted) GTEST_SKIP() << fs.why_not;
  scratch_dir tmp;
  const layout l(fs);
  make_dir(l.aside);
  make_folder(l.victim);
  tree_state victim_before = take_tree_state(l.victim);
  ASSERT_EQ(victim_before.size(), size_t(FILES));
  std::vector<std::string> args = {act.option};
  if (dry) args.push_back("--dry-run");
  const std::string what = std::string(act.option) + (dry ? " --dry-run" : "") + " " + in.said;
  if (input == REPORT) {
    make_tree(l);
    write_report(l, in, tmp.path);
    if (HasFatalFailure()) return;
    expect_report_acted_on(l, in, act, dry, tmp.path);
  }

  std::string changed;
  int changed_runs = 0;
  unsigned long swaps = 0;
  for (int run = 1; run <= in.runs; run++) {
    make_tree(l);
    const tree_state tree_before = take_tree_state(l.tree);
    const run_end end = attack_run(l, args, input, unsigned(run) * 11, tmp.path);
    swaps += end.swaps;
    ASSERT_EQ(end.swap_error, "") << "run " << run;
    EXPECT_EQ(end.signal, 0) << "run " << run;
    EXPECT_TRUE(end.status == 0 || end.status == 1) << "run " << run << ": status " << end.status;

    const std::string changes = victim_changes(victim_before, l.victim);
    if (!changes.empty()) {
      changed_runs++;
      changed += "run " + std::to_string(run) + ":" + changes + "\n";
      make_folder(l.victim);
      victim_before = take_tree_state(l.victim);
    }
    const tree_state tree_after = take_tree_state(l.tree);
    EXPECT_EQ(lost_contents(tree_before, tree_after), 0u) << "run " << run << ": the tree lost contents";
    EXPECT_EQ(fresh_names(tree_after), "") << "run " << run;
    EXPECT_EQ(take_tree_state(l.aside).size(), 0u) << "run " << run << ": a folder was left aside";
  }
  if (!changed.empty())
    ADD_FAILURE() << what << " changed the victim's files outside the tree in " << changed_runs << " of " << in.runs
                  << " runs (" << swaps << " swaps in all):\n"
                  << changed;
}

INSTANTIATE_TEST_SUITE_P(Kinds, ActionsAttack,
                         ::testing::Combine(::testing::Values(std::string("xfs"), std::string("btrfs")),
                                            ::testing::Values(0, 1, 2), ::testing::Range(0, int(std::size(INPUTS))),
                                            ::testing::Bool()),
                         [](const auto& p) {
                           return std::get<0>(p.param) + "_" + ACTIONS[std::get<1>(p.param)].option_name + "_" +
                                  INPUTS[std::get<2>(p.param)].name + (std::get<3>(p.param) ? "_dry_run" : "");
                         });

}  // namespace
