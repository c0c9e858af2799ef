// The actions (--link, --reflink, --remove, --dry-run) on the built
// binary: the command line that takes them, what becomes of each kind of
// member, the trace, and the account in each style.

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

#include "support/action_fixture.h"

namespace {

const char* const USAGE_LINE = "usage: sorv [options] [path ...]\n";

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
        {"--dry-run", "--link", "--link", a, b}, {"-l", a, b, "-r", "--dry-run", "--link"},
        {"--link", a, b, "--cache=" + tree.path + "/cache.sqlite", "--dry-run"}}) {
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

// The bytes compared again before --link and --remove, at the sizes where
// the reads of that comparison change (one chunk of 256 KiB, and more).
TEST_F(Actions, FilesOfEverySizeAreComparedAndActedOn) {
  for (size_t size : {size_t(0), size_t(1), size_t(262143), size_t(262144), size_t(262145), size_t(1048577)}) {
    SCOPED_TRACE(size);
    const std::string contents = pattern(size, unsigned(size));
    std::string a = file("a" + std::to_string(size), contents), b = file("b" + std::to_string(size), contents),
                c = file("c" + std::to_string(size), contents);
    run_result linked = run({"--link", a, b});
    EXPECT_EQ(linked.out, "---\n\tkept " + a + "\n\tlinked " + b + "\n---\n");
    EXPECT_EQ(state_of(b).ino, state_of(a).ino);
    run_result removed = run({"--remove", a, c});
    EXPECT_EQ(removed.out, "---\n\tkept " + a + "\n\tremoved " + c + "\n---\n");
    EXPECT_EQ(read_file(a), contents);
  }
  expect_nothing_left();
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

// Groups whose members lie in several folders, listed in every order
// (the same folders again, alternating, one coming back after two
// others): each name's directory is the one recorded for it, so every
// member is acted on.
TEST_F(Actions, GroupsAcrossFoldersInAnyOrder) {
  const std::vector<std::vector<std::string>> groups = {
      {"a/1", "b/1", "c/1"}, {"b/2", "a/2", "b/3"}, {"c/4", "c/5", "a/4"}, {"a/6", "b/6", "a/7", "c/6"}};
  for (const char* act : {"--link", "--remove"}) {
    SCOPED_TRACE(act);
    scratch_dir d;
    for (const char* dir : {"a", "b", "c"}) make_dir(d.at(dir));
    std::string list, expected;
    for (size_t g = 0; g < groups.size(); g++) {
      expected += "---\n";
      for (size_t i = 0; i < groups[g].size(); i++) {
        const std::string name = d.at(groups[g][i]);
        write_file(name, "group " + std::to_string(g) + "\n");
        list += name + "\n";
        expected += (i == 0 ? "\tkept " : std::string(act) == "--link" ? "\tlinked " : "\tremoved ") + name + "\n";
      }
    }
    run_result r = run({act}, list);
    EXPECT_EQ(r.out, expected + "---\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
}

// Directories reached through a symbolic link that was there all along
// (a linked home or photo folder, a merged /usr, an operand that is a link,
// find -L) are followed as when the names were compared; the member's own
// name is still never followed.
TEST_F(Actions, NamesThroughDirectoryLinksAreActedOn) {
  struct link_case {
    const char* what;
    std::string kept, member;  // as given, under the case's tree
    bool operands;             // given as the directories' operands, else listed
    bool one_dir;              // the member lies beside the kept file
  };
  const link_case cases[] = {
      {"a link in the middle of both names", "home/a/k", "home/b/m", false, false},
      {"a link to a link", "home2/a/k", "home2/b/m", false, false},
      {"one linked directory holds both", "photos/k", "photos/m", false, true},
      {"the kept name only through a link", "photos/k", "real/b/m", false, false},
      {"an operand that is a link", "photos", "real/b", true, false},
  };
  for (const char* act : {"--link", "--remove", "--link --dry-run"}) {
    for (const link_case& c : cases) {
      SCOPED_TRACE(std::string(act) + ", " + c.what);
      scratch_dir d;
      make_dir(d.at("real"));
      make_dir(d.at("real/a"));
      make_dir(d.at("real/b"));
      const std::string k = d.at("real/a/k"), m = d.at(c.one_dir ? "real/a/m" : "real/b/m");
      write_file(k, "through a link\n");
      write_file(m, "through a link\n");
      ASSERT_EQ(symlink("real", d.at("home").c_str()), 0);
      ASSERT_EQ(symlink(d.at("home").c_str(), d.at("home2").c_str()), 0);
      ASSERT_EQ(symlink("real/a", d.at("photos").c_str()), 0);
      auto before = snapshot({k, m});
      const bool dry = std::string(act).find("dry") != std::string::npos, linking = act[2] == 'l';
      std::vector<std::string> args = {linking ? "--link" : "--remove"};
      if (dry) args.push_back("--dry-run");
      std::string kept = d.at(c.kept), member = d.at(c.member);
      if (c.operands) {
        args.push_back(kept);
        args.push_back(member);
        kept += "/k", member += "/m";
      }
      run_result r = run(args, c.operands ? "" : lines({kept, member}));
      const std::string done = dry ? (linking ? "would link " : "would remove ") : (linking ? "linked " : "removed ");
      EXPECT_EQ(r.out, "---\n\tkept " + kept + "\n\t" + done + member + "\n---\n");
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(read_file(k), "through a link\n");
      if (dry)
        EXPECT_EQ(snapshot({k, m}), before);
      else if (linking)
        EXPECT_EQ(state_of(m).ino, state_of(k).ino);
      else
        EXPECT_FALSE(state_of(m).exists);
      EXPECT_EQ(entries_starting(d.at("real/a"), ".sorv-"), std::vector<std::string>{});
      EXPECT_EQ(entries_starting(d.at("real/b"), ".sorv-"), std::vector<std::string>{});
    }
  }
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
// directory: ext4 or tmpfs) changes nothing and says so, also in a dry run.
TEST_F(Actions, ReflinkWhereBlocksCannotBeShared) {
  std::string a = file("a", "blocks\n"), b = file("b", "blocks\n");
  auto before = snapshot({a, b});
  run_result r = run({"--reflink", a, b});
  if (r.status == 0) GTEST_SKIP() << "this file system shares blocks";
  EXPECT_EQ(r.out, "---\n\tkept " + a + "\n\tleft " + b + ": cannot share blocks here\n---\n");
  EXPECT_EQ(r.err, "cannot share " + b + ": cannot share blocks here\n");
  run_result dry = run({"--reflink", "--dry-run", a, b});
  EXPECT_EQ(dry.out, r.out);
  EXPECT_EQ(dry.err, r.err);
  EXPECT_EQ(dry.status, 1);
  EXPECT_EQ(snapshot({a, b}), before);
}

}  // namespace
