// --reference, --keep and --from under the program's own limits, on the
// built binary: few descriptors (ulimit -n), little address space
// (ulimit -v), a list-file directory that is full, read-only or missing,
// a standard output closed or full, SIGINT and SIGTERM in the references'
// walk, in the reading of a report from a pipe and in the actions, and a
// report on a pipe that closes mid-document. Each with and without an
// action, --dry-run included. A run that exits 0 has written the whole
// answer, the one a run without the limit writes; one that cannot says so
// on standard error and exits 1. No content is ever lost, no reference
// file changes, no fresh name or list file is left behind, and a run ends
// by its own exit or by the signal it was sent.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/fixture.h"
#include "support/paused_run.h"
#include "support/tree_state.h"

using namespace std::string_literals;

namespace {

const int64_t T = 1700000000;  // the files' mtimes: T + a few hundred seconds

void set_mtime(const std::string& path, int64_t seconds) {
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  EXPECT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Writes `contents` at root/name, making the folders on the way, with an
// mtime of its own, the same in every copy of the tree.
void put(const std::string& root, const std::string& name, const std::string& contents, int* made) {
  for (size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1))
    mkdir((root + "/" + name.substr(0, slash)).c_str(), 0755);
  write_file(root + "/" + name, contents);
  set_mtime(root + "/" + name, T + (*made * 37) % 1000);
  ++*made;
}

const std::string& large_contents() {
  static const std::string large = pattern((256 << 10) + 5000, 7);
  return large;
}

// The tree of the cases, under `root`, every name relative to it. ref/ is
// the reference folder, tree/ what is searched beside it:
// - ref/r0..r5, of six sizes, each alike to tree/a/xN; r0..r2 also to
//   tree/b/yN (groups of three); tree/b/z3 has r3's size, not its bytes;
// - ref/in1 and ref/in2 alike (a group wholly inside the references),
//   tree/o1, tree/c/o2 and tree/c/o3 alike (one wholly outside), all five
//   of one size;
// - ref/deep/0/1/.../13/d, fourteen folders one in another (deeper than a
//   low open-file limit lets a walk keep open), each d alike to tree/deep/N;
// - tree/m/m0..m59, thirty pairs of 4000 bytes (read side by side, in a
//   ring's batches), ten of them alike to ref/m/kN too;
// - ref/big and tree/big1, alike, of a little over 256 KiB (read in
//   lockstep through their middles), and tree/big2 that differs from them
//   in the middle;
// - tree/lone.
// Newest, oldest, first, last and shortest differ among the groups.
void make_tree(const std::string& root) {
  int made = 0;
  for (int i = 0; i < 6; i++) {
    const std::string body = pattern(100 + size_t(i), unsigned(i));
    put(root, "tree/a/x" + std::to_string(i), body, &made);
    put(root, "ref/r" + std::to_string(i), body, &made);
    if (i < 3) put(root, "tree/b/y" + std::to_string(i), body, &made);
  }
  put(root, "tree/b/z3", pattern(103, 99), &made);
  for (const char* name : {"ref/in1", "tree/o1", "ref/in2", "tree/c/o2", "tree/c/o3"})
    put(root, name, pattern(200, name[0] == 'r' ? 50 : 51), &made);
  std::string deep = "ref/deep";
  for (int level = 0; level < 14; level++) {
    deep += "/" + std::to_string(level);
    const std::string body = std::string(size_t(level) + 1, char('a' + level)) + "\n";
    put(root, "tree/deep/" + std::to_string(level), body, &made);
    put(root, deep + "/d", body, &made);
  }
  for (int i = 0; i < 60; i++) {
    const std::string body = pattern(4000, unsigned(1000 + i / 2));
    put(root, "tree/m/m" + std::to_string(i), body, &made);
    if (i % 6 == 0) put(root, "ref/m/k" + std::to_string(i / 6), body, &made);
  }
  put(root, "tree/big1", large_contents(), &made);
  put(root, "ref/big", large_contents(), &made);
  std::string other = large_contents();
  other[other.size() / 2] ^= 1;
  put(root, "tree/big2", other, &made);
  put(root, "tree/lone", pattern(300, 9), &made);
}

// ---- The cases ----

enum input_kind { NO_INPUT, LIST_INPUT, JSON_INPUT, ZERO_INPUT };

struct option_case {
  const char* label;
  // "{json}", "{zero}" and "{recorded}" stand for the reports' paths.
  std::vector<std::string> args;
  input_kind input;
};

// Each option alone and together, with and without an action, run from
// the tree's root.
const std::vector<option_case> CASES = {
    // Without an action.
    {"--reference, walked", {"-l", "--reference=ref", "tree"}, NO_INPUT},
    {"--reference, listed", {"--reference=ref"}, LIST_INPUT},
    {"--reference to a folder and a file", {"--json", "--reference=ref/deep/0", "--reference=ref/r1", "tree"},
     NO_INPUT},
    {"--keep=newest", {"-l", "--keep=newest", "tree", "ref"}, NO_INPUT},
    {"--keep=shortest --reference", {"--keep=shortest", "--reference=ref", "tree"}, NO_INPUT},
    {"--from a --json report", {"-l", "--from={json}"}, NO_INPUT},
    {"--from a -0 report on standard input", {"-0", "--from=-"}, ZERO_INPUT},
    {"--from a report that records a rule and references", {"--json", "--from={recorded}"}, NO_INPUT},
    {"--from with --keep=last --reference, -m", {"-m", "--keep=last", "--reference=ref", "--from={zero}"}, NO_INPUT},
    // Dry runs.
    {"--remove --dry-run --reference", {"--remove", "--dry-run", "--reference=ref", "tree"}, NO_INPUT},
    {"--link --dry-run --keep=oldest", {"-l", "--link", "--dry-run", "--keep=oldest", "tree", "ref"}, NO_INPUT},
    {"--link --dry-run --from", {"--link", "--dry-run", "--from={json}"}, NO_INPUT},
    {"-m --remove --dry-run --reference --from=-", {"-m", "--remove", "--dry-run", "--reference=ref", "--from=-"},
     JSON_INPUT},
    // Actions.
    {"--remove --reference", {"--remove", "--reference=ref", "tree"}, NO_INPUT},
    {"--remove --reference, listed", {"--json", "--remove", "--reference=ref"}, LIST_INPUT},
    {"--link --keep=newest --reference", {"--link", "--keep=newest", "--reference=ref", "tree"}, NO_INPUT},
    {"-m --link --reference", {"-m", "--link", "--reference=ref", "tree"}, NO_INPUT},
    {"--remove --keep=shortest --from", {"--remove", "--keep=shortest", "--from={zero}"}, NO_INPUT},
    {"--link --from a report that records a rule and references", {"-l", "--link", "--from={recorded}"}, NO_INPUT},
    {"--remove --reference --from=-", {"--remove", "--reference=ref", "--from=-"}, JSON_INPUT},
};

std::string joined(const std::vector<std::string>& args) {
  std::string s;
  for (const std::string& a : args) s += (s.empty() ? "" : " ") + a;
  return s;
}

bool has_arg(const option_case& c, const std::string& prefix) {
  for (const std::string& a : c.args)
    if (a.rfind(prefix, 0) == 0) return true;
  return false;
}

bool has_action(const option_case& c) {
  return has_arg(c, "--link") || has_arg(c, "--remove") || has_arg(c, "--reflink");
}
bool acts(const option_case& c) { return has_action(c) && !has_arg(c, "--dry-run"); }
bool links(const option_case& c) { return has_arg(c, "--link") && !has_arg(c, "--dry-run"); }
// Whether ref/ holds reference files: named on the command line, or
// recorded by the report.
bool has_references(const option_case& c) { return has_arg(c, "--reference=") || has_arg(c, "--from={recorded}"); }
// A report read from a file of its own, not standard input.
bool reads_report_file(const option_case& c) { return has_arg(c, "--from={"); }

// The descriptors the manual says the run needs besides the three
// standard ones: the list file and the two files of a comparison; with an
// action the kept file, the member and the directory of each; under -m
// with an action one more that watches the free space.
int descriptors_needed(const option_case& c) {
  // A report read back holds its file and the list file while its names
  // are looked up, a folder and the next one open.
  if (!has_action(c)) return has_arg(c, "--from=") ? 4 : 3;
  return has_arg(c, "-m") && acts(c) ? 6 : 5;
}

// The account of -m with an action says the bytes freed as the file
// systems' free space grew, which other runs change too: "N linked, M
// left, B bytes freed" with B left out.
std::string comparable(const std::string& out) {
  const std::string freed = " bytes freed";
  const size_t end = out.find(freed);
  if (end == std::string::npos) return out;
  const size_t start = out.rfind(", ", end);
  if (start == std::string::npos) return out;
  return out.substr(0, start + 2) + "B" + out.substr(end);
}

// Every regular file and link by name: its bytes and its link count. Two
// copies of the tree acted on alike have the same shape.
std::map<std::string, std::string> shape(const tree_state& state) {
  std::map<std::string, std::string> s;
  for (const auto& [name, n] : state) {
    if (n.regular) s[name] = std::to_string(n.content) + " x" + std::to_string(n.nlink);
    if (n.symlink) s[name] = "-> " + n.target;
  }
  return s;
}

// Every name as it was, down to its ctime.
void expect_untouched(const tree_state& before, const tree_state& after) {
  EXPECT_EQ(before.size(), after.size());
  for (const auto& [name, s] : before) {
    auto it = after.find(name);
    if (it == after.end()) {
      ADD_FAILURE() << name << " is gone";
      continue;
    }
    EXPECT_TRUE(unchanged(s, it->second)) << name << " changed";
  }
}

// What no run may do, whatever happens to it: lose a content, leave a
// fresh name, change a reference file down to its ctime (a --link adds
// names to a kept reference file: its link count grows and its ctime
// changes, nothing else).
void expect_safe(const tree_state& before, const tree_state& after, bool references, bool linking) {
  EXPECT_EQ(lost_contents(before, after), 0u);
  EXPECT_EQ(fresh_names(after), "");
  if (!references) return;
  for (const auto& [name, s] : before) {
    if (name.rfind("ref/", 0) != 0 && name.find("/ref/") == std::string::npos) continue;
    auto it = after.find(name);
    if (it == after.end()) {
      ADD_FAILURE() << "reference " << name << " is gone";
      continue;
    }
    const bool gained_names = linking && same_file_and_bytes(s, it->second) && it->second.nlink > s.nlink;
    EXPECT_TRUE(unchanged(s, it->second) || gained_names) << "reference " << name << " changed";
  }
}

// A run of a case in the tree at `root` and the tree before and after it.
struct case_run {
  run_result r;
  tree_state before, after;
};

// Where a --json report's reader stands after `prefix`: "line L, column C".
std::string json_place(const std::string& prefix) {
  const size_t newline = prefix.rfind('\n');
  const size_t line = 1 + size_t(std::count(prefix.begin(), prefix.end(), '\n'));
  const size_t column = prefix.size() - (newline == std::string::npos ? 0 : newline + 1) + 1;
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

// What the reader says of a -0 report cut after `prefix` (one that does
// not end a group).
std::string zero_cut(const std::string& prefix) {
  if (prefix.find('\0') == std::string::npos) return "byte 0: not a report sorv wrote with -0 or --json";
  return "byte " + std::to_string(prefix.size()) +
         (prefix.back() == '\0' ? ": the last group has no end" : ": the last name has no end");
}

// The least address-space limit (KiB) under which the program starts.
long least_address_space() {
  for (long kib = 512;; kib += 256) {
    if (kib >= 256 * 1024) {
      ADD_FAILURE() << "the program never starts";
      return kib;
    }
    run_options o;
    o.args = {"-?"};
    o.address_space_kib = kib;
    if (run_sorv(o).status == 0) return kib;
  }
}

class NewOptionsFaults : public ::testing::Test {
 protected:
  scratch_dir tmp, reports, shared;  // shared: the tree of the runs that change nothing
  std::string list, json, zero, recorded;

  void SetUp() override {
    make_tree(shared.path);
    for (const std::string& name : walk_order(shared.at("tree"))) list += "tree/" + name + "\n";
    json = made_report({"--json", "tree", "ref"});
    zero = made_report({"-0", "tree", "ref"});
    recorded = made_report({"--json", "--keep=newest", "--reference=ref", "tree"});
    write_file(reports.at("json"), json);
    write_file(reports.at("zero"), zero);
    write_file(reports.at("recorded"), recorded);
  }

  std::string made_report(const std::vector<std::string>& args) {
    run_options o;
    o.args = args;
    o.cwd = shared.path;
    o.env = {"TMP=" + tmp.path};
    const run_result r = run_sorv(o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out, "");
    return r.out;
  }

  std::vector<std::string> args_of(const option_case& c) {
    std::vector<std::string> args;
    for (std::string a : c.args) {
      for (const char* name : {"json", "zero", "recorded"}) {
        const std::string token = "{"s + name + "}";
        if (size_t at = a.find(token); at != std::string::npos) a.replace(at, token.size(), reports.at(name));
      }
      args.push_back(a);
    }
    return args;
  }

  std::string input_of(const option_case& c) {
    switch (c.input) {
      case LIST_INPUT: return list;
      case JSON_INPUT: return json;
      case ZERO_INPUT: return zero;
      default: return "";
    }
  }

  // Runs case `c` with the limits and outputs of `o` in the tree at
  // `root`, TMP `tmp` unless `o` names one.
  case_run run_case(const option_case& c, run_options o, const std::string& root) {
    o.args = args_of(c);
    o.input = input_of(c);
    o.cwd = root;
    bool tmp_given = false;
    for (const std::string& e : o.env) tmp_given = tmp_given || e.rfind("TMP=", 0) == 0;
    if (!tmp_given) o.env.push_back("TMP=" + tmp.path);
    case_run cr;
    cr.before = take_tree_state(root);
    cr.r = run_sorv(o);
    cr.after = take_tree_state(root);
    return cr;
  }

  // The run of `c` without a limit, in a fresh tree when it acts.
  case_run unlimited(const option_case& c) {
    scratch_dir own;
    if (acts(c)) make_tree(own.path);
    case_run full = run_case(c, run_options(), acts(c) ? own.path : shared.path);
    EXPECT_EQ(full.r.signal, 0);
    EXPECT_EQ(full.r.status, 0) << full.r.err;
    EXPECT_EQ(full.r.err, "");
    EXPECT_NE(full.r.out, "");
    return full;
  }

  std::vector<std::string> left_in_tmp() { return list_files_in(tmp.path); }
  void clear_tmp() {
    for (const std::string& name : left_in_tmp()) unlink(tmp.at(name).c_str());
  }
};

// ---- ulimit -n ----

// Every case from the least open-file limit up: below what the manual
// says the run needs, the one line and status 1 before anything is read
// or changed; from there on exactly what a run without a limit writes,
// status 0, the tree acted on alike. A low soft limit is raised to the
// hard one. (A report read from a file without an action is taken from 7
// here: see ReportFileAtTheLeastDescriptorLimit.)
TEST_F(NewOptionsFaults, DescriptorLimits) {
  for (const option_case& c : CASES) {
    const case_run full = unlimited(c);
    const int least = 3 + descriptors_needed(c);
    struct limit {
      long hard, soft;
    };
    std::vector<limit> limits;
    for (long n = 3; n <= least + 4; n++) limits.push_back({n, -1});
    limits.push_back({least + 8, -1});
    limits.push_back({64, -1});
    limits.push_back({64, 4});
    for (const limit& l : limits) {
      SCOPED_TRACE(std::string(c.label) + ", ulimit -n " + std::to_string(l.hard) +
                   (l.soft >= 0 ? " -S " + std::to_string(l.soft) : ""));
      scratch_dir own;
      if (acts(c)) make_tree(own.path);
      run_options o;
      o.open_files_limit = l.hard;
      o.open_files_soft = l.soft;
      const case_run cr = run_case(c, o, acts(c) ? own.path : shared.path);
      // A program linked with shared libraries (the sanitizers' builds)
      // cannot even be loaded under the lowest limits.
      if (cr.r.status == 127 && cr.r.err.find("error while loading shared libraries") != std::string::npos) {
        EXPECT_LT(l.hard, least);
        continue;
      }
      EXPECT_EQ(cr.r.signal, 0);
      if (l.hard < least) {
        EXPECT_EQ(cr.r.err, "too few file descriptors: " + std::to_string(descriptors_needed(c)) + " needed, " +
                                std::to_string(l.hard - 3) + " free\n");
        EXPECT_EQ(cr.r.status, 1);
        EXPECT_EQ(cr.r.out, "");
        expect_untouched(cr.before, cr.after);
      } else {
        EXPECT_EQ(cr.r.err, full.r.err);
        EXPECT_EQ(cr.r.status, 0);
        EXPECT_EQ(comparable(cr.r.out), comparable(full.r.out));
        if (acts(c)) {
          EXPECT_EQ(shape(cr.after), shape(full.after));
        } else {
          expect_untouched(cr.before, cr.after);
        }
      }
      expect_safe(cr.before, cr.after, has_references(c), links(c));
      EXPECT_EQ(left_in_tmp(), std::vector<std::string>{});
    }
  }
}

// Under ulimit -n 6, the least limit a run of a list without an action
// accepts, `sorv --from=REPORT` (a report in a file of its own), which
// keeps the report open while it looks up the report's names, says "too
// few file descriptors" up front or gives the whole answer; never a
// "cannot look up NAME: Too many open files" for each name.
TEST_F(NewOptionsFaults, ReportFileAtTheLeastDescriptorLimit) {
  for (const option_case& c : CASES) {
    if (!reads_report_file(c) || has_action(c)) continue;
    SCOPED_TRACE(c.label);
    const case_run full = unlimited(c);
    run_options o;
    o.open_files_limit = 6;
    const case_run cr = run_case(c, o, shared.path);
    if (cr.r.status == 1 && cr.r.err.rfind("too few file descriptors: ", 0) == 0) {
      EXPECT_EQ(cr.r.out, "");
      EXPECT_EQ(std::count(cr.r.err.begin(), cr.r.err.end(), '\n'), 1) << cr.r.err;
    } else {
      EXPECT_EQ(cr.r.err, "");
      EXPECT_EQ(cr.r.status, 0);
      EXPECT_EQ(cr.r.out, full.r.out);
    }
    expect_untouched(cr.before, cr.after);
  }
}

// ---- ulimit -v ----

// Checks a run under an address-space limit against the run without:
// the whole answer with status 0, or a said failure with status 1; never
// a signal; the tree acted on alike, or, where the run says nothing was
// acted on, not at all. Counts the whole answers in *complete.
void expect_whole_or_said(const option_case& c, const case_run& cr, const case_run& full, int* complete) {
  ASSERT_EQ(cr.r.signal, 0) << cr.r.err;
  if (cr.r.status == 0) {
    EXPECT_EQ(comparable(cr.r.out), comparable(full.r.out));
    EXPECT_EQ(cr.r.err, full.r.err);
    if (acts(c)) {
      EXPECT_EQ(shape(cr.after), shape(full.after));
    }
    ++*complete;
  } else {
    EXPECT_EQ(cr.r.status, 1);
    ASSERT_FALSE(cr.r.err.empty()) << "status 1 and nothing said";
    EXPECT_EQ(cr.r.err.back(), '\n');
    if (cr.r.err.find("nothing acted on") != std::string::npos ||
        cr.r.err.find("not enough memory to act on the groups") != std::string::npos ||
        cr.r.err.find("failed to make file list") != std::string::npos) {
      expect_untouched(cr.before, cr.after);
    }
  }
  if (!acts(c)) expect_untouched(cr.before, cr.after);
  expect_safe(cr.before, cr.after, has_references(c), links(c));
}

// Every case under address-space limits from the least the program starts
// with up to where the run has all it needs.
TEST_F(NewOptionsFaults, MemoryLimits) {
  if (under_address_sanitizer()) GTEST_SKIP() << "ASan and TSan cannot start under ulimit -v";
  const long start_kib = least_address_space();
  for (const option_case& c : CASES) {
    const case_run full = unlimited(c);
    int complete = 0;
    std::vector<long> limits;
    for (long kib = start_kib; kib < start_kib + 3 * 1024; kib += 256) limits.push_back(kib);
    for (long mib : {4, 6, 8, 12, 16, 24, 32}) limits.push_back(start_kib + mib * 1024);
    for (long kib : limits) {
      SCOPED_TRACE(std::string(c.label) + ", ulimit -v " + std::to_string(kib));
      scratch_dir own;
      if (acts(c)) make_tree(own.path);
      run_options o;
      o.address_space_kib = kib;
      const case_run cr = run_case(c, o, acts(c) ? own.path : shared.path);
      expect_whole_or_said(c, cr, full, &complete);
      if (cr.r.err.find("failed to make file list") == std::string::npos) {
        EXPECT_EQ(left_in_tmp(), std::vector<std::string>{});
      }
      clear_tmp();
    }
    EXPECT_GT(complete, 0) << c.label;
  }
}

// --from on a report of 10,000 groups under address-space limits from a
// little above the least the program starts with: the whole answer, or
// status 1 with what failed said; never a std::bad_alloc and SIGABRT, nor
// status 1 with nothing said.
TEST_F(NewOptionsFaults, LargeReportUnderMemoryLimits) {
  if (under_address_sanitizer()) GTEST_SKIP() << "ASan and TSan cannot start under ulimit -v";
  scratch_dir pairs;
  int made = 0;
  for (int i = 0; i < 10000; i++)
    for (const char* side : {"a/", "b/"}) put(pairs.path, side + std::to_string(i), "pair " + std::to_string(i), &made);
  const long start_kib = least_address_space();
  const std::vector<option_case> cases = {
      {"-l --from a --json report", {"-l", "--from={json}"}, NO_INPUT},
      {"--from a -0 report", {"-0", "--from={zero}"}, NO_INPUT},
      {"--link --dry-run --from", {"--link", "--dry-run", "--from={json}"}, NO_INPUT},
      {"--remove --dry-run --keep=last --from=-", {"--remove", "--dry-run", "--keep=last", "--from=-"}, JSON_INPUT},
  };
  run_options report;
  report.cwd = pairs.path;
  report.env = {"TMP=" + tmp.path};
  report.args = {"--json", "."};
  json = run_sorv(report).out;
  report.args = {"-0", "."};
  zero = run_sorv(report).out;
  write_file(reports.at("json"), json);
  write_file(reports.at("zero"), zero);
  // Dry runs and runs without an action: what they write is all they do.
  for (const option_case& c : cases) {
    run_options o;
    o.args = args_of(c);
    o.input = input_of(c);
    o.cwd = pairs.path;
    o.env = {"TMP=" + tmp.path};
    const run_result full = run_sorv(o);
    ASSERT_EQ(full.status, 0);
    int complete = 0;
    for (long kib = start_kib; kib < start_kib + 3 * 1024; kib += 128) {
      SCOPED_TRACE(std::string(c.label) + ", ulimit -v " + std::to_string(kib));
      o.address_space_kib = kib;
      const run_result r = run_sorv(o);
      EXPECT_EQ(r.signal, 0) << r.err;
      if (r.status == 0) {
        EXPECT_EQ(r.out, full.out);
        complete++;
      } else {
        EXPECT_EQ(r.status, 1);
        EXPECT_FALSE(r.err.empty()) << "status 1 and nothing said";
      }
      clear_tmp();
    }
    EXPECT_GT(complete, 0) << c.label;
  }
}

// ---- The list file's directory ----

// The directory of the list file missing, a file, read-only, or full (a
// file-size limit): the run says so, exits 1 and writes no report, and
// nothing at all is acted on; once the limit lets every record in, the
// whole answer. (The lines --from says then, and the list file it keeps:
// ListFileFailuresUnderFromAsDocumented.)
TEST_F(NewOptionsFaults, ListFileDirectoryMissingReadOnlyOrFull) {
  scratch_dir read_only;
  test_mounts mounts;
  const bool have_read_only = mounts.tmpfs(read_only.path) &&
                              mount(nullptr, read_only.path.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
  write_file(reports.at("a-file"), "");
  struct tmp_case {
    std::string what, tmp;
    long file_size_limit;
    const char* first_line;  // "" for the whole answer
  };
  std::vector<tmp_case> tmp_cases = {
      {"TMP missing", reports.at("missing"), -1, "failed to create list file\n"},
      {"TMP a file", reports.at("a-file"), -1, "failed to create list file\n"},
      {"TMP full at once", tmp.path, 0, "cannot write to list file\n"},
      {"TMP full after 5 records", tmp.path, 512 * 5 + 100, "cannot write to list file\n"},
      {"TMP full after 60 records", tmp.path, 512 * 60, "cannot write to list file\n"},
      {"TMP with room", tmp.path, 512 * 10000, ""},
  };
  if (have_read_only) tmp_cases.push_back({"TMP read-only", read_only.path, -1, "failed to create list file\n"});
  for (const option_case& c : CASES) {
    const case_run full = unlimited(c);
    for (const tmp_case& t : tmp_cases) {
      SCOPED_TRACE(std::string(c.label) + ", " + t.what);
      scratch_dir own;
      if (acts(c)) make_tree(own.path);
      run_options o;
      o.env = {"TMP=" + t.tmp, "TMPDIR=" + tmp.at("missing")};
      o.file_size_limit = t.file_size_limit;
      const case_run cr = run_case(c, o, acts(c) ? own.path : shared.path);
      EXPECT_EQ(cr.r.signal, 0) << "killed by SIGXFSZ";
      if (*t.first_line == '\0') {
        EXPECT_EQ(cr.r.status, 0);
        EXPECT_EQ(cr.r.err, "");
        EXPECT_EQ(comparable(cr.r.out), comparable(full.r.out));
        if (acts(c)) {
          EXPECT_EQ(shape(cr.after), shape(full.after));
        }
      } else {
        EXPECT_EQ(cr.r.status, 1);
        EXPECT_EQ(cr.r.out, "");
        EXPECT_EQ(cr.r.err.rfind(t.first_line, 0), 0u) << cr.r.err;
        const std::string rest = cr.r.err.substr(std::min(cr.r.err.size(), strlen(t.first_line)));
        if (!has_arg(c, "--from=")) {
          EXPECT_EQ(rest, "failed to make file list\n");
        } else {
          EXPECT_TRUE(rest.empty() || rest == "failed to make file list\n") << rest;
        }
        expect_untouched(cr.before, cr.after);
      }
      expect_safe(cr.before, cr.after, has_references(c), links(c));
      clear_tmp();
    }
  }
}

// Under --from a list file that cannot be made or filled is said as in
// every other run: "failed to create list file" or "cannot write to list
// file", each followed by "failed to make file list", and a list file
// that could not be filled is kept.
TEST_F(NewOptionsFaults, ListFileFailuresUnderFromAsDocumented) {
  for (const option_case& c : CASES) {
    if (!has_arg(c, "--from=")) continue;
    for (long limit : {-1L, 0L, 512L * 5}) {
      SCOPED_TRACE(std::string(c.label) + (limit < 0 ? ", TMP missing" : ", TMP full"));
      scratch_dir own;
      if (acts(c)) make_tree(own.path);
      run_options o;
      if (limit < 0) o.env = {"TMP=" + reports.at("missing")};
      o.file_size_limit = limit;
      const case_run cr = run_case(c, o, acts(c) ? own.path : shared.path);
      EXPECT_EQ(cr.r.err, (limit < 0 ? "failed to create list file\n"s : "cannot write to list file\n"s) +
                              "failed to make file list\n");
      EXPECT_EQ(cr.r.status, 1);
      if (limit >= 0) {
        EXPECT_EQ(left_in_tmp().size(), 1u);
      }
      expect_untouched(cr.before, cr.after);
      clear_tmp();
    }
  }
}

// ---- Standard output ----

// Standard output closed at start, /dev/full, or a pipe closed by its
// reader: nothing is acted on when it is closed at start; when it fails,
// the run says so (quietly for the closed pipe) and exits 1, and no
// content or reference file is lost.
TEST_F(NewOptionsFaults, StandardOutputClosedOrFull) {
  struct out_case {
    const char* what;
    bool closed;
    const char* path;
    int close_after;
    const char* err;
  };
  const out_case outs[] = {
      {"closed", true, "", -1, "cannot write report\n"},
      {"/dev/full", false, "/dev/full", -1, "cannot write report\n"},
      {"a pipe closed by its reader", false, "", 0, ""},
  };
  for (const option_case& c : CASES) {
    for (const out_case& oc : outs) {
      SCOPED_TRACE(std::string(c.label) + ", standard output " + oc.what);
      scratch_dir own;
      if (acts(c)) make_tree(own.path);
      run_options o;
      if (oc.closed) o.closed_fds = {1};
      o.stdout_path = oc.path;
      o.close_stdout_after_bytes = oc.close_after;
      const case_run cr = run_case(c, o, acts(c) ? own.path : shared.path);
      EXPECT_EQ(cr.r.signal, 0) << "killed by SIGPIPE";
      EXPECT_EQ(cr.r.status, 1);
      EXPECT_EQ(cr.r.err, oc.err);
      if (oc.closed || !acts(c)) expect_untouched(cr.before, cr.after);
      expect_safe(cr.before, cr.after, has_references(c), links(c));
      EXPECT_EQ(left_in_tmp(), std::vector<std::string>{});
    }
  }
}

// ---- Signals ----

// Whether a thread of `pid` waits in a write to standard error.
bool writes_to_stderr(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  bool writing = false;
  if (DIR* d = opendir(tasks.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      const std::string call = read_file(tasks + "/" + e->d_name + "/syscall");
      writing = writing || call.rfind(std::to_string(SYS_write) + " 0x2 ", 0) == 0 ||
                call.rfind(std::to_string(SYS_writev) + " 0x2 ", 0) == 0;
    }
    closedir(d);
  }
  return writing;
}

// Waits until `pid` is held in a write to standard error; false after 20 s.
bool wait_writing_stderr(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (writes_to_stderr(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

// 3,000 reference files of long names in `dir`, in pairs alike, so that
// the -v lines of their walk fill a pipe many times over.
void make_many(const std::string& dir) {
  make_dir(dir);
  const std::string part(90, 'r');
  for (int i = 0; i < 3000; i++) write_file(dir + "/" + part + std::to_string(i), "many " + std::to_string(i / 2));
}

// SIGINT or SIGTERM while the references are walked: each -v line of the
// walk is written to a standard error no one reads, so the run is held in
// that walk, its list file made, the search of the tree or the list not
// begun. The run ends by the signal, the list file is gone, nothing is
// acted on.
TEST_F(NewOptionsFaults, SignalsInTheReferenceWalk) {
  scratch_dir root;
  make_tree(root.path);
  make_many(root.at("many"));
  const std::string many = "--reference=" + root.at("many"), ref = "--reference=" + root.at("ref");
  struct walk_case {
    const char* what;
    std::vector<std::string> args;
  };
  const std::vector<walk_case> cases = {
      {"an operand walked after", {"-v", many, ref, root.at("tree")}},
      {"a list read after", {"-v", many, ref}},
      {"--keep=oldest", {"-v", "--keep=oldest", many, root.at("tree")}},
      {"--remove", {"-v", "--remove", ref, many, root.at("tree")}},
      {"--link --dry-run", {"-v", "--link", "--dry-run", many, root.at("tree")}},
  };
  for (const walk_case& wc : cases) {
    for (int sig : {SIGINT, SIGTERM}) {
      SCOPED_TRACE(std::string(wc.what) + ", signal " + std::to_string(sig));
      const tree_state before = take_tree_state(root.path);
      live_run run(wc.args, tmp.path, reports.at("out"));
      ASSERT_TRUE(wait_writing_stderr(run.pid));
      EXPECT_EQ(left_in_tmp().size(), 1u);
      kill(run.pid, sig);
      const int status = run.finish();
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
      EXPECT_NE(run.err_text.find("<" + root.at("many/")), std::string::npos);
      EXPECT_EQ(run.err_text.find("<" + root.at("tree/")), std::string::npos) << "the references were walked";
      EXPECT_EQ(read_file(reports.at("out")), "");
      expect_untouched(before, take_tree_state(root.path));
      EXPECT_EQ(left_in_tmp(), std::vector<std::string>{});
    }
  }
}

// SIGINT or SIGTERM while --from=- waits for the rest of a report on a
// pipe: the run ends by the signal, the list file is gone, nothing is
// acted on and nothing is written.
TEST_F(NewOptionsFaults, SignalsWhileAReportIsReadFromAPipe) {
  scratch_dir root;
  make_tree(root.path);
  run_options o;
  o.env = {"TMP=" + tmp.path};
  o.args = {"--json", root.at("tree"), root.at("ref")};
  const std::string json_report = run_sorv(o).out;
  o.args = {"-0", root.at("tree"), root.at("ref")};
  const std::string zero_report = run_sorv(o).out;
  const std::string ref = "--reference=" + root.at("ref");
  const std::vector<std::vector<std::string>> modes = {
      {"--from=-"},
      {"--remove", "--from=-"},
      {"--link", "--dry-run", "--keep=newest", "--from=-"},
      {"--remove", ref, "--from=-"},
      {"-m", "--link", "--keep=shortest", ref, "--from=-"},
  };
  for (const std::vector<std::string>& args : modes) {
    for (const std::string* report : {&json_report, &zero_report}) {
      for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(joined(args) + (report == &json_report ? ", --json" : ", -0") + ", signal " +
                     std::to_string(sig));
        const tree_state before = take_tree_state(root.path);
        live_run run(args, tmp.path, reports.at("out"));
        run.send(report->substr(0, report->size() / 2));
        ASSERT_TRUE(run.wait_until_idle());
        EXPECT_EQ(left_in_tmp().size(), 1u);
        kill(run.pid, sig);
        const int status = run.finish();
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status << run.err_text;
        EXPECT_EQ(run.err_text, "");
        EXPECT_EQ(read_file(reports.at("out")), "");
        expect_untouched(before, take_tree_state(root.path));
        EXPECT_EQ(left_in_tmp(), std::vector<std::string>{});
      }
    }
  }
}

// A report on a pipe that closes mid-document, after the reader has taken
// every byte sent and waits for more: one line, "cannot use report -:
// WHERE", status 1, nothing written, nothing acted on, no list file left;
// cut in a name, after a group, at the end of one of the reader's 64 KiB
// pieces and on either side of it.
TEST_F(NewOptionsFaults, ReportOnAPipeThatClosesMidDocument) {
  scratch_dir root;
  make_tree(root.path);
  make_many(root.at("many"));
  run_options o;
  o.env = {"TMP=" + tmp.path};
  o.args = {"--json", root.at("tree"), root.at("ref"), root.at("many")};
  const std::string json_report = run_sorv(o).out;
  o.args = {"-0", root.at("tree"), root.at("ref"), root.at("many")};
  const std::string zero_report = run_sorv(o).out;
  ASSERT_GT(json_report.size(), 3u * 65536);
  ASSERT_GT(zero_report.size(), 2u * 65536);
  std::vector<std::pair<std::string, std::string>> cuts;  // the bytes sent, what the run says
  auto json_cut = [&](size_t n) {
    const std::string prefix = json_report.substr(0, n);
    cuts.push_back({prefix, json_place(prefix) + ": the report is cut short"});
  };
  auto zero_cut_at = [&](size_t n) {
    const std::string prefix = zero_report.substr(0, n);
    if (prefix.size() >= 2 && prefix.compare(n - 2, 2, "\0\0"s) == 0) n--;  // a group's end: fewer groups
    const std::string cut = zero_report.substr(0, n);
    cuts.push_back({cut, zero_cut(cut)});
  };
  const size_t first_group = json_report.find("},\n") + 3;
  for (size_t n : {size_t(1), first_group, first_group + 20, size_t(65535), size_t(65536), size_t(65537),
                   json_report.size() - 3})
    json_cut(n);
  const size_t first_end = zero_report.find("\0\0"s);
  for (size_t n : {first_end, first_end + 1, size_t(65536), zero_report.size() - 1}) zero_cut_at(n);
  const std::string ref = "--reference=" + root.at("ref");
  const std::vector<std::vector<std::string>> modes = {
      {"--from=-"},
      {"--json", "--keep=last", ref, "--from=-"},
      {"--remove", "--from=-"},
      {"--link", "--dry-run", "--from=-"},
      {"--link", "--keep=newest", ref, "--from=-"},
  };
  for (const std::vector<std::string>& args : modes) {
    for (const auto& [sent, where] : cuts) {
      SCOPED_TRACE(joined(args) + ", cut after " + std::to_string(sent.size()) + " bytes");
      const tree_state before = take_tree_state(root.path);
      live_run run(args, tmp.path, reports.at("out"));
      run.send(sent);
      ASSERT_TRUE(run.wait_until_idle());
      const int status = run.finish();
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
      EXPECT_EQ(run.err_text, "cannot use report -: " + where + "\n");
      EXPECT_EQ(read_file(reports.at("out")), "");
      expect_untouched(before, take_tree_state(root.path));
      EXPECT_EQ(left_in_tmp(), std::vector<std::string>{});
    }
  }
}

// SIGINT or SIGTERM while the actions run: stopped before a member's
// checks (the first member, the third), and for --remove right before it
// renames a member aside and right after, while the fresh name holds it
// (the signal waits until the step is done). The run ends by the signal;
// the member it stopped before is as it was; no fresh name, no list file
// is left; no content is lost; no reference file changes.
TEST_F(NewOptionsFaults, SignalsDuringTheActions) {
  struct action_case {
    const char* what;
    std::vector<std::string> args;  // "{tree}", "{ref}", "{report}" stand for the paths
    input_kind input;
    bool references, linking, removing;
  };
  const std::vector<action_case> cases = {
      {"--remove --reference", {"--remove", "--reference={ref}", "{tree}"}, NO_INPUT, true, false, true},
      {"--link --keep=newest --reference, listed", {"--link", "--keep=newest", "--reference={ref}"}, LIST_INPUT, true,
       true, false},
      {"--remove --keep=oldest --from=-", {"--remove", "--keep=oldest", "--from=-"}, JSON_INPUT, false, false, true},
      {"--link --from a report that records references", {"--link", "--from={report}"}, NO_INPUT, true, true, false},
      {"--reflink --reference --from=- of -0", {"--reflink", "--reference={ref}", "--from=-"}, ZERO_INPUT, true, false,
       false},
      {"--remove --reference --keep=shortest --from",
       {"--remove", "--keep=shortest", "--reference={ref}", "--from={report}"}, NO_INPUT, true, false, true},
  };
  struct moment {
    const char* what;
    const char* pause;
    int stop;  // the stop (from 1) at which the signal is sent
  };
  const moment moments[] = {
      {"before the first member", "SORV_TEST_PAUSE", 1},
      {"before the third member", "SORV_TEST_PAUSE", 3},
      {"before a member is renamed aside", "SORV_TEST_PAUSE_ASIDE", 3},
      {"while a member is aside", "SORV_TEST_PAUSE_ASIDE", 4},
  };
  for (const action_case& ac : cases) {
    for (const moment& m : moments) {
      if (!ac.removing && std::string(m.pause) == "SORV_TEST_PAUSE_ASIDE") continue;
      for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(std::string(ac.what) + ", " + m.what + ", signal " + std::to_string(sig));
        scratch_dir root;
        make_tree(root.path);
        run_options o;
        o.env = {"TMP=" + tmp.path};
        o.args = {"--json", "--keep=newest", "--reference=" + root.at("ref"), root.at("tree")};
        const std::string report = reports.at("absolute");
        write_file(report, run_sorv(o).out);
        std::string input;
        if (ac.input == LIST_INPUT) {
          for (const std::string& name : walk_order(root.at("tree"))) input += root.at("tree/" + name) + "\n";
        } else if (ac.input != NO_INPUT) {
          o.args = {ac.input == JSON_INPUT ? "--json" : "-0", root.at("tree"), root.at("ref")};
          input = run_sorv(o).out;
        }
        std::vector<std::string> args;
        for (std::string a : ac.args) {
          for (const auto& [token, path] : {std::pair<std::string, std::string>{"{tree}", root.at("tree")},
                                            {"{ref}", root.at("ref")}, {"{report}", report}})
            if (size_t at = a.find(token); at != std::string::npos) a.replace(at, token.size(), path);
          args.push_back(a);
        }
        const tree_state before = take_tree_state(root.path);
        paused_run run(args, input, tmp.path, m.pause);
        std::string kept, member;
        bool stopped = false;
        for (int stop = 1; !stopped && run.next(&kept, &member); stop++) {
          if (stop < m.stop) {
            run.release();
            continue;
          }
          stopped = true;
          EXPECT_EQ(left_in_tmp().size(), 1u);
          // Let go once the signal is sent: a run that does not end by it
          // goes on to its end, and one that holds it back (a member
          // aside) finishes the step first.
          kill(run.pid, sig);
          run.release();
        }
        ASSERT_TRUE(stopped) << "the run ended before the stop";
        const run_result r = run.finish();
        EXPECT_EQ(r.signal, sig) << "status " << r.status << ": " << r.err;
        const tree_state after = take_tree_state(root.path);
        expect_safe(before, after, ac.references, ac.linking);
        if (std::string(m.pause) == "SORV_TEST_PAUSE") {
          // The member it stopped before was not acted on.
          const std::string name = member.substr(root.path.size() + 1);
          ASSERT_TRUE(before.count(name)) << member;
          ASSERT_TRUE(after.count(name)) << member << " is gone";
          EXPECT_TRUE(unchanged(before.at(name), after.at(name))) << member << " was acted on after the signal";
        }
        EXPECT_EQ(left_in_tmp(), std::vector<std::string>{});
      }
    }
  }
}

}  // namespace
