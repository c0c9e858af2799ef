// The actions (--link, --reflink, --remove, --dry-run) on the built
// binary: the command line that takes them, what becomes of each kind of
// member, the account in each style, and what may never happen: a member
// acted on after it changed, a directory swapped for a link redirecting
// an action, a fresh name left behind, a name or a content lost.

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "actions/safe_path.h"
#include "support/fixture.h"

namespace {

const char* const USAGE_LINE = "usage: sorv [options] [path ...]\n";

// What a name is: its inode, size, mtime and ctime, or absent.
struct name_state {
  bool exists = false;
  ino_t ino = 0;
  off_t size = 0;
  long long mtime = 0, ctime = 0;
  bool operator==(const name_state&) const = default;
};

name_state state_of(const std::string& path) {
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

std::string lines(const std::vector<std::string>& paths) {
  std::string s;
  for (const std::string& p : paths) s += p + "\n";
  return s;
}

// With an action every argument counts wherever it stands; a line that
// could mean something else ends the run before anything is read or done.
TEST_F(Actions, CommandLineWithAnActionIsTakenWhole) {
  std::string a = file("a", "same\n"), b = file("b", "same\n");
  struct usage_case {
    std::vector<std::string> args;
    std::string reason;
  };
  const std::vector<usage_case> cases = {
      {{"--link", "-q", tree.path}, "unknown option -q"},
      {{tree.path, "--link", "-q"}, "unknown option -q"},
      {{"--remove", tree.path, "--bogus"}, "unknown option --bogus"},
      {{"--link", "-rv", tree.path}, "unknown option -rv"},
      {{"--link", "--", tree.path}, "unknown option --"},
      {{"--link", "--dry-run=yes", tree.path}, "unknown option --dry-run=yes"},
      {{"--link", "--remove", tree.path}, "only one of --link, --reflink and --remove can be given"},
      {{tree.path, "--reflink", "--dry-run", "--link"}, "only one of --link, --reflink and --remove can be given"},
      {{"--dry-run", tree.path}, "--dry-run needs --link, --reflink or --remove"},
      {{"-l", tree.path, "--dry-run"}, "--dry-run needs --link, --reflink or --remove"},
      {{"--remove", "", tree.path}, "an empty argument names no path"},
      // The unknown argument is said even after "-?".
      {{"--link", "-?", "-z"}, "unknown option -z"},
  };
  auto before = snapshot({a, b});
  for (const usage_case& c : cases) {
    // The list on standard input names the files too: it must not be read.
    run_result r = run(c.args, a + "\n" + b + "\n");
    SCOPED_TRACE(c.reason);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.reason + "\n" + USAGE_LINE);
  }
  EXPECT_EQ(snapshot({a, b}), before);
  expect_nothing_left();

  // Options and --dry-run after the paths count; a repeated action is one.
  const std::string dry = "---\n\tkept " + a + "\n\twould link " + b + "\n---\n";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{a, b, "--link", "--dry-run"}, {"--link", a, "--dry-run", b},
        {"--dry-run", "--link", "--link", a, b}, {"-l", a, b, "-r", "--dry-run", "--link"}}) {
    run_result r = run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, dry);
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(snapshot({a, b}), before);
  run_result usage = run({"--link", "-?", a, b});
  EXPECT_EQ(usage.status, 0);
  EXPECT_EQ(usage.out.find("sorv [options] < file-list"), 0u);
  EXPECT_EQ(snapshot({a, b}), before);

  // Without an action the arguments are examined as they always were:
  // the first that is no option ends the options, later ones are ignored.
  run_result plain = run({"-y", "--link-not", a, b});
  EXPECT_EQ(plain.status, 0);
  EXPECT_EQ(plain.out, "---\n\t" + a + "\n\t" + b + "\n---\n");
  run_result after_path = run({a, b, "-q"});
  EXPECT_EQ(after_path.status, 0);
  EXPECT_EQ(after_path.out, plain.out);
}

// One tree: the kept file, a hard link of it, a twin, a symbolic link to
// the twin, a twin of another mode, and a second group.
struct outcome_tree {
  scratch_dir dir;
  std::string a = dir.at("a"), h = dir.at("h"), b = dir.at("b"), s = dir.at("s"), c = dir.at("c"),
              d2 = dir.at("d2"), d = dir.at("d");
  std::vector<std::string> all = {a, h, b, s, c, d2, d};
  outcome_tree() {
    write_file(a, "same contents\n");
    EXPECT_EQ(link(a.c_str(), h.c_str()), 0);
    write_file(b, "same contents\n");
    EXPECT_EQ(symlink(b.c_str(), s.c_str()), 0);
    write_file(c, "same contents\n");
    chmod(c.c_str(), 0600);
    write_file(d2, "other words!!\n");
    write_file(d, "other words!!\n");
  }
};

// The lines of an account in the vertical style; under `dry` "linked X"
// is "would link X" and "removed X" "would remove X".
std::string vertical_account(const std::vector<std::vector<std::string>>& groups, bool dry) {
  std::string out;
  for (const auto& group : groups) {
    out += "---\n";
    for (std::string line : group) {
      if (dry && line.rfind("linked ", 0) == 0) line = "would link " + line.substr(7);
      if (dry && line.rfind("removed ", 0) == 0) line = "would remove " + line.substr(8);
      out += "\t" + line + "\n";
    }
  }
  return groups.empty() ? out : out + "---\n";
}

TEST_F(Actions, EachActionAccountsForEveryMember) {
  for (const char* act : {"--link", "--remove"}) {
    for (bool dry : {true, false}) {
      SCOPED_TRACE(std::string(act) + (dry ? " --dry-run" : ""));
      outcome_tree t;
      const bool linking = std::string(act) == "--link";
      std::vector<std::vector<std::string>> groups;
      if (linking)
        groups = {{"kept " + t.a, "left " + t.h + ": same file", "linked " + t.b, "left " + t.s + ": symbolic link",
                   "left " + t.c + ": different owner or mode"},
                  {"kept " + t.d2, "linked " + t.d}};
      else
        groups = {{"kept " + t.a, "left " + t.h + ": same file", "left " + t.b + ": linked from the group",
                   "left " + t.s + ": symbolic link", "removed " + t.c},
                  {"kept " + t.d2, "removed " + t.d}};
      auto before = snapshot(t.all);
      std::vector<std::string> args = {act};
      if (dry) args.push_back("--dry-run");
      run_result r = run(args, lines(t.all));
      EXPECT_EQ(r.out, vertical_account(groups, dry));
      EXPECT_EQ(r.err, linking ? "cannot link " + t.c + ": different owner or mode\n" : "");
      EXPECT_EQ(r.status, linking ? 1 : 0);
      auto after = snapshot(t.all);
      EXPECT_EQ(entries_starting(t.dir.path, ".sorv-"), std::vector<std::string>{});
      if (dry) {
        EXPECT_EQ(after, before);  // no inode, size, mtime or ctime changed
        continue;
      }
      // The kept names and the names left are untouched but for the link
      // count of the kept file; every content that existed still does.
      for (const std::string& kept : {t.a, t.h, t.d2}) EXPECT_EQ(after[kept].ino, before[kept].ino) << kept;
      EXPECT_EQ(after[t.a].mtime, before[t.a].mtime);
      EXPECT_EQ(after[t.s], before[t.s]);
      EXPECT_EQ(read_file(t.a), "same contents\n");
      EXPECT_EQ(read_file(t.d2), "other words!!\n");
      if (linking) {
        EXPECT_EQ(after[t.b].ino, before[t.a].ino);
        EXPECT_EQ(after[t.d].ino, before[t.d2].ino);
        EXPECT_EQ(after[t.c], before[t.c]);
      } else {
        EXPECT_FALSE(after[t.c].exists);
        EXPECT_FALSE(after[t.d].exists);
        EXPECT_EQ(after[t.b], before[t.b]);
      }
    }
  }
  expect_nothing_left();
}

// Under -v the trace of the matching comes first, exactly as without an
// action; the actions follow the whole matching.
TEST_F(Actions, TraceIsWrittenFirstUnchanged) {
  std::string a = file("a", "traced\n"), x = file("x", "other!\n"), b = file("b", "traced\n");
  const std::string list = lines({a, x, b});
  run_result plain = run({"-v"}, list);
  ASSERT_EQ(plain.status, 0);
  for (const char* act : {"--link", "--remove"}) {
    run_result r = run({"-v", act}, list);
    EXPECT_EQ(r.err, plain.err) << act;
    EXPECT_EQ(r.status, 0);
    write_file(b, "traced\n");
  }
}

// A link to the kept file is the kept file; the kept file is the first
// member whose name is not a link.
TEST_F(Actions, LinksAreNeverActedOnAndNeverKept) {
  std::string a = file("a", "twin\n"), b = file("b", "twin\n");
  std::string to_a = link_to("to_a", a), to_b = link_to("to_b", b);
  run_result r = run({"--remove"}, lines({to_b, to_a, a, b}));
  EXPECT_EQ(r.out, "---\n\tleft " + to_b + ": symbolic link\n\tleft " + to_a + ": same file\n\tkept " + a +
                       "\n\tleft " + b + ": linked from the group\n---\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // Only links: nothing is kept and nothing done.
  run_result only_links = run({"--link"}, lines({to_a, to_b}));
  EXPECT_EQ(only_links.out, "---\n\tleft " + to_a + ": symbolic link\n\tleft " + to_b + ": symbolic link\n---\n");
  EXPECT_EQ(only_links.status, 0);
  // The same name twice is one file.
  run_result twice = run({"--remove"}, lines({a, a, b}));
  EXPECT_EQ(twice.out, "---\n\tkept " + a + "\n\tleft " + a + ": same file\n\tremoved " + b + "\n---\n");
  EXPECT_EQ(read_file(a), "twin\n");
  expect_nothing_left();
}

TEST_F(Actions, AccountStyles) {
  std::string a = file("a", "x\n"), b = file("b", "x\n"), c = file("c", "x\n", 0600), e = file("e", "yy\n"),
              f = file("f", "yy\n");
  const std::string input = lines({a, b, c, e, f});
  struct style_case {
    std::vector<std::string> args;
    std::string out;
  };
  const std::string left_c = "left " + c + ": different owner or mode";
  const std::vector<style_case> cases = {
      {{"-l"}, "kept " + a + "\nwould link " + b + "\n" + left_c + "\n\nkept " + e + "\nwould link " + f + "\n\n"},
      {{"-0"}, std::string("kept ") + a + '\0' + "would link " + b + '\0' + left_c + '\0' + '\0' + "kept " + e +
                   '\0' + "would link " + f + '\0' + '\0'},
      {{"-m"}, "2 groups, 3 duplicate files, 7 bytes\n2 would be linked, 1 left, 5 bytes would be freed\n"},
      {{"--json"}, "{\"groups\": [\n  {\"size\": 2, \"files\": [\"" + a + "\", \"" + b + "\", \"" + c +
                       "\"], \"actions\": [{\"file\": \"" + a + "\", \"done\": \"kept\"}, {\"file\": \"" + b +
                       "\", \"done\": \"would link\"}, {\"file\": \"" + c +
                       "\", \"done\": \"left\", \"reason\": \"different owner or mode\"}]},\n  {\"size\": 3, "
                       "\"files\": [\"" + e + "\", \"" + f + "\"], \"actions\": [{\"file\": \"" + e +
                       "\", \"done\": \"kept\"}, {\"file\": \"" + f + "\", \"done\": \"would link\"}]}\n]}\n"},
      {{"--json", "-m"}, "{\"summary\": {\"groups\": 2, \"duplicate_files\": 3, \"bytes\": 7}, \"account\": "
                         "{\"action\": \"link\", \"dry_run\": true, \"acted\": 2, \"left\": 1, "
                         "\"bytes_freed\": 5}}\n"},
  };
  for (const style_case& sc : cases) {
    std::vector<std::string> args = sc.args;
    args.push_back("--link");
    args.push_back("--dry-run");
    std::string in = input;
    if (sc.args[0] == "-0")
      for (char& ch : in)
        if (ch == '\n') ch = '\0';
    run_result r = run(args, in);
    EXPECT_EQ(r.out, sc.out) << sc.args[0];
    EXPECT_EQ(r.err, "cannot link " + c + ": different owner or mode\n");
    EXPECT_EQ(r.status, 1);
  }
  // The freed space as the file system reports it: a removed file of
  // 64 KiB frees at least its 64 KiB, on a file system of its own that
  // no other test writes to meanwhile.
  scratch_dir own;
  test_mounts mounts;
  if (!mounts.tmpfs(own.path)) GTEST_SKIP() << "cannot mount a tmpfs";
  std::string big = pattern(65536, 7);
  std::string g = own.at("g"), k = own.at("k");
  write_file(g, big);
  write_file(k, big);
  run_result m = run({"-m", "--remove", g, k});
  ASSERT_EQ(m.status, 0) << m.err;
  unsigned long long acted = 0, left = 0;
  long long freed = 0;
  ASSERT_EQ(sscanf(m.out.c_str(), "1 groups, 1 duplicate files, 65536 bytes\n%llu removed, %llu left, %lld bytes freed",
                   &acted, &left, &freed),
            3)
      << m.out;
  EXPECT_EQ(acted, 1u);
  EXPECT_EQ(left, 0u);
  EXPECT_GE(freed, 65536);
  EXPECT_FALSE(state_of(k).exists);
}

// --reflink where the file system cannot share blocks (the tests' own
// directory: ext4 or tmpfs) changes nothing and says so.
TEST_F(Actions, ReflinkWhereBlocksCannotBeShared) {
  std::string a = file("a", "blocks\n"), b = file("b", "blocks\n");
  auto before = snapshot({a, b});
  run_result r = run({"--reflink", a, b});
  struct stat st;
  ASSERT_EQ(stat(tree.path.c_str(), &st), 0);
  if (r.status == 0) GTEST_SKIP() << "this file system shares blocks";
  EXPECT_EQ(r.out, "---\n\tkept " + a + "\n\tleft " + b + ": cannot share blocks here\n---\n");
  EXPECT_EQ(r.err, "cannot share " + b + ": cannot share blocks here\n");
  EXPECT_EQ(snapshot({a, b}), before);
}

// A member held open for writing by another process is left.
TEST_F(Actions, MemberOpenForWritingIsLeft) {
  std::string a = file("a", "busy\n"), b = file("b", "busy\n");
  int writer = open(b.c_str(), O_WRONLY);
  ASSERT_GE(writer, 0);
  for (const char* act : {"--link", "--remove", "--reflink"}) {
    run_result r = run({act, a, b});
    EXPECT_EQ(r.out, "---\n\tkept " + a + "\n\tleft " + b + ": open for writing\n---\n") << act;
    EXPECT_EQ(r.status, 1);
  }
  close(writer);
  EXPECT_EQ(read_file(b), "busy\n");
  expect_nothing_left();
}

// A member on another file system: left by --link and --reflink, removed by --remove.
TEST_F(Actions, MemberOnAnotherFileSystem) {
  scratch_dir other;
  test_mounts mounts;
  if (!mounts.tmpfs(other.path)) GTEST_SKIP() << "cannot mount a tmpfs";
  std::string a = file("a", "far\n");
  std::string b = other.at("b");
  write_file(b, "far\n");
  run_result linked = run({"--link", a, b});
  EXPECT_EQ(linked.out, "---\n\tkept " + a + "\n\tleft " + b + ": another file system\n---\n");
  EXPECT_EQ(linked.status, 1);
  // The kernel says first that the kept file's own file system cannot share.
  run_result shared = run({"--reflink", a, b});
  const std::string reason = shared.out.find("cannot share") != std::string::npos ? "cannot share blocks here"
                                                                                   : "another file system";
  EXPECT_EQ(shared.out, "---\n\tkept " + a + "\n\tleft " + b + ": " + reason + "\n---\n");
  EXPECT_EQ(shared.status, 1);
  run_result r = run({"--remove", a, b});
  EXPECT_EQ(r.out, "---\n\tkept " + a + "\n\tremoved " + b + "\n---\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(state_of(b).exists);
}

// A member that cannot be replaced or removed is left with the system's
// reason: an immutable file, a read-only file system.
TEST_F(Actions, MemberThatCannotBeChangedIsLeftWithTheSystemsReason) {
  scratch_dir ro;
  test_mounts mounts;
  if (!mounts.tmpfs(ro.path)) GTEST_SKIP() << "cannot mount a tmpfs";
  std::string a = ro.at("a"), b = ro.at("b");
  write_file(a, "fixed\n");
  write_file(b, "fixed\n");
  ASSERT_EQ(mount(nullptr, ro.path.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
  for (const char* act : {"--link", "--remove"}) {
    run_result r = run({act, a, b});
    EXPECT_EQ(r.out, "---\n\tkept " + a + "\n\tleft " + b + ": Read-only file system\n---\n") << act;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read_file(b), "fixed\n");
  }
  std::string k = file("k", "stuck\n"), m = file("m", "stuck\n");
  if (system(("chattr +i " + m + " 2>/dev/null").c_str()) != 0) GTEST_SKIP() << "no immutable files here";
  for (const char* act : {"--link", "--remove"}) {
    run_result r = run({act, k, m});
    EXPECT_EQ(r.out, "---\n\tkept " + k + "\n\tleft " + m + ": Operation not permitted\n---\n") << act;
    EXPECT_EQ(r.status, 1);
  }
  EXPECT_EQ(system(("chattr -i " + m).c_str()), 0);
  EXPECT_EQ(read_file(m), "stuck\n");
  expect_nothing_left();
}

// Under a low open-file limit an action run says up front that it has
// too few descriptors; with just enough it does its work.
TEST_F(Actions, OpenFileLimit) {
  std::string a = file("a", "few\n"), b = file("b", "few\n"), c = file("c", "few\n");
  run_options o;
  o.args = {"--link", a, b, c};
  o.env = {"TMP=" + tmp.path};
  o.open_files_limit = 7;  // three standard descriptors and four free
  run_result r = run_sorv(o);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "too few file descriptors: 5 needed, 4 free\n");
  EXPECT_NE(state_of(b).ino, state_of(a).ino);
  o.open_files_limit = 8;
  r = run_sorv(o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "---\n\tkept " + a + "\n\tlinked " + b + "\n\tlinked " + c + "\n---\n");
  expect_nothing_left();
}

bool under_address_sanitizer() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  return true;
#endif
#endif
  return false;
}

// Under any address-space limit a dry run of --link over one large group
// either gives the whole account or says why it stopped, with status 1;
// it never ends by a signal.
TEST_F(Actions, MemoryLimitsGiveTheWholeAccountOrSayWhy) {
  if (under_address_sanitizer()) GTEST_SKIP() << "ASan and TSan cannot start under ulimit -v";
  std::vector<std::string> names;
  for (int i = 0; i < 3000; i++) names.push_back(file("e" + std::to_string(i), ""));
  const std::string list = lines(names);
  run_result full = run({"--link", "--dry-run"}, list);
  ASSERT_EQ(full.status, 0) << full.err;
  long start_kib = 512;
  for (;; start_kib += 256) {
    ASSERT_LT(start_kib, 256 * 1024) << "the program never starts";
    run_options o;
    o.args = {"-?"};
    o.address_space_kib = start_kib;
    if (run_sorv(o).status == 0) break;
  }
  int complete = 0;
  for (long kib = start_kib; kib < start_kib + 40 * 1024; kib += kib < start_kib + 8192 ? 256 : 4096) {
    SCOPED_TRACE("ulimit -v " + std::to_string(kib));
    run_options o;
    o.args = {"--link", "--dry-run"};
    o.input = list;
    o.env = {"TMP=" + tmp.path};
    o.address_space_kib = kib;
    run_result r = run_sorv(o);
    ASSERT_EQ(r.signal, 0);
    if (r.status == 0) {
      EXPECT_EQ(r.out, full.out);
      complete++;
    } else {
      EXPECT_EQ(r.status, 1);
      ASSERT_FALSE(r.err.empty());
      EXPECT_EQ(r.err.back(), '\n');
    }
    for (const std::string& name : list_files_in(tmp.path)) unlink(tmp.at(name).c_str());
  }
  EXPECT_GT(complete, 0);
  for (const std::string& n : names) EXPECT_EQ(state_of(n).size, 0);
}

// A FIFO that sorv writes "KEPT\tMEMBER\n" to before each member's checks
// and then waits on (the seam of test builds).
struct pause_fifo {
  scratch_dir dir;
  std::string path = dir.at("pause");
  pause_fifo() { EXPECT_EQ(mkfifo(path.c_str(), 0600), 0); }
  std::string wait_line() {
    int fd = open(path.c_str(), O_RDONLY);
    std::string line;
    char c;
    while (fd >= 0 && read(fd, &c, 1) == 1) line += c;
    if (fd >= 0) close(fd);
    return line;
  }
  void release() {
    int fd = open(path.c_str(), O_WRONLY);
    if (fd >= 0) close(fd);
  }
};

// Whatever changes between the comparison and the action is left as it
// is: the member, the kept file, or the member's directory swapped for a
// link to a directory with a twin in it.
TEST_F(Actions, ChangedBetweenComparisonAndActionIsLeft) {
  struct change_case {
    const char* what;
    void (*change)(const std::string& kept, const std::string& member, const std::string& root);
  };
  const change_case changes[] = {
      {"member rewritten", [](const std::string&, const std::string& m, const std::string&) { write_file(m, "SAME\n"); }},
      {"member touched",
       [](const std::string&, const std::string& m, const std::string&) {
         timespec t[2] = {{1, 0}, {1, 0}};
         utimensat(AT_FDCWD, m.c_str(), t, 0);
       }},
      {"kept rewritten", [](const std::string& k, const std::string&, const std::string&) { write_file(k, "SAME\n"); }},
      {"directory swapped",
       [](const std::string&, const std::string&, const std::string& root) {
         rename((root + "/sub").c_str(), (root + "/sub.old").c_str());
         symlink((root + "/elsewhere").c_str(), (root + "/sub").c_str());
       }},
  };
  for (const char* act : {"--link", "--remove", "--reflink"}) {
    for (const change_case& cc : changes) {
      SCOPED_TRACE(std::string(act) + ", " + cc.what);
      scratch_dir root;
      make_dir(root.at("sub"));
      make_dir(root.at("elsewhere"));
      std::string k = root.at("k"), m = root.at("sub/m"), decoy = root.at("elsewhere/m");
      write_file(k, "same\n");
      write_file(m, "same\n");
      write_file(decoy, "same\n");
      pause_fifo fifo;
      std::string line;
      std::thread changer([&] {
        line = fifo.wait_line();
        cc.change(k, m, root.path);
        fifo.release();
      });
      run_result r = run({act}, lines({k, m}), {"SORV_TEST_PAUSE=" + fifo.path});
      changer.join();
      EXPECT_EQ(line, k + "\t" + m + "\n");
      // The checks of the status come first, also where blocks cannot be shared.
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "---\n\tkept " + k + "\n\tleft " + m + ": changed since it was compared\n---\n");
      EXPECT_EQ(read_file(decoy), "same\n");
      EXPECT_EQ(state_of(decoy).size, 5);
      struct stat st;
      EXPECT_EQ(stat(decoy.c_str(), &st), 0);
      EXPECT_EQ(st.st_nlink, 1u);  // the decoy never became a link
      std::string real_m = std::string(cc.what) == "directory swapped" ? root.at("sub.old/m") : m;
      EXPECT_TRUE(state_of(real_m).exists);
      EXPECT_EQ(entries_starting(root.at("sub"), ".sorv-"), std::vector<std::string>{});
    }
  }
}

// SIGTERM, SIGINT or SIGHUP at any moment of a run of many actions: no
// fresh name survives, no name is missing, no content is lost.
TEST_F(Actions, SignalsLeaveNoFreshNameAndLoseNoName) {
  std::mt19937 rng(19);
  const int signals[] = {SIGTERM, SIGINT, SIGHUP};
  int ended_by_signal = 0;
  for (int round = 0; round < 18; round++) {
    scratch_dir root;
    std::vector<std::string> names;
    for (int i = 0; i < 300; i++) {
      names.push_back(root.at("f" + std::to_string(i)));
      write_file(names.back(), "one content for all\n");
    }
    const bool linking = round % 2 == 1;
    live_run r({linking ? "--link" : "--remove"}, tmp.path);
    r.send(lines(names));
    close(r.in);
    r.in = -1;
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 30000));
    kill(r.pid, signals[round % 3]);
    int status = r.finish();
    if (WIFSIGNALED(status)) ended_by_signal++;
    EXPECT_EQ(entries_starting(root.path, ".sorv-"), std::vector<std::string>{}) << round;
    int present = 0;
    for (const std::string& n : names) {
      if (!state_of(n).exists) continue;
      present++;
      EXPECT_EQ(read_file(n), "one content for all\n");
    }
    if (linking) {
      EXPECT_EQ(present, 300);
    }
    EXPECT_TRUE(state_of(names[0]).exists);  // the kept file
  }
  EXPECT_GT(ended_by_signal, 0);  // some signals came while it ran
  EXPECT_EQ(list_files_in(tmp.path), std::vector<std::string>{});
}

TEST(SafePath, OpensTheDirectoryWithoutFollowingLinks) {
  scratch_dir d;
  make_dir(d.at("real"));
  write_file(d.at("real/f"), "x");
  ASSERT_EQ(symlink(d.at("real").c_str(), d.at("link").c_str()), 0);
  const std::string real = d.at("real/f"), doubled = d.at("real") + "//./f", through_link = d.at("link/f");
  const char* base = nullptr;
  int fd = open_parent_dir(real.c_str(), &base);
  ASSERT_GE(fd, 0);
  EXPECT_STREQ(base, "f");
  struct stat st;
  EXPECT_EQ(fstatat(fd, base, &st, 0), 0);
  close(fd);
  fd = open_parent_dir(doubled.c_str(), &base);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(fstatat(fd, base, &st, 0), 0);
  if (fd >= 0) close(fd);
  errno = 0;
  EXPECT_EQ(open_parent_dir(through_link.c_str(), &base), -1);
  EXPECT_EQ(errno, ELOOP) << strerror(errno);
  fd = open_parent_dir("relative-name", &base);
  EXPECT_GE(fd, 0);
  EXPECT_STREQ(base, "relative-name");
  if (fd >= 0) close(fd);
}

}  // namespace
