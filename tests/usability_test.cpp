// The built binary with path operands and the options -0, -p, -n, -e, -m,
// -x and --help; TMPDIR; the status line on a terminal. A walk of operands
// must print exactly what the find pipeline prints on the same tree.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "support/fixture.h"

namespace {

constexpr int NOBODY = 65534;

// Standard output of a command run in `cwd`; the test fails if it does
// not exit 0.
std::string output_of(const std::vector<std::string>& argv, const std::string& cwd) {
  int out[2];
  if (pipe(out) != 0) abort();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    if (chdir(cwd.c_str()) != 0) _exit(127);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, size_t(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << argv[0] << " failed";
  return text;
}

std::vector<std::string> plus(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::string shown(const std::vector<std::string>& args) {
  std::string s;
  for (const std::string& a : args) s += "'" + a + "' ";
  return s;
}

class Usability : public ::testing::Test {
 protected:
  scratch_dir tmp, top;  // the tree is top/t
  std::string t;
  void SetUp() override {
    t = top.at("t");
    make_dir(t);
  }
  std::string file(const std::string& name, const std::string& contents) {
    write_file(t + "/" + name, contents);
    return t + "/" + name;
  }
  void dir(const std::string& name) { make_dir(t + "/" + name); }
  run_result run(const std::vector<std::string>& args, const std::string& input = "", const std::string& cwd = "") {
    run_options o;
    o.args = args;
    o.input = input;
    o.env = {"TMP=" + tmp.path};
    o.cwd = cwd;
    return run_sorv(o);
  }
  std::vector<std::string> left_in_tmp() { return entries_starting(tmp.path, "srv"); }
  // What the find pipeline reports for `operands` under top, in the
  // order the file system lists the tree.
  std::string piped_report(const std::vector<std::string>& options, const std::vector<std::string>& operands) {
    std::string listed = output_of(plus(plus({"find", "-H"}, operands), {"-type", "f"}), top.path);
    return run(options, listed, top.path).out;
  }
  // A tree with groups in several directories, empty files, hard and
  // symbolic links, a FIFO and names with blanks and tabs.
  void build_mixed_tree() {
    file("a", "same contents\n");
    file("x", "other stuff!\n");
    file("e1", "");
    dir("sub");
    file("sub/b", "same contents\n");
    file("sub/e2", "");
    file("sub/with blank", "other stuff!\n");
    dir("sub/deeper");
    file("sub/deeper/c", "same contents\n");
    file("sub/deeper/tab\tname", "12345");
    file("sub/deeper/five", "12345");
    dir("empty_dir");
    ASSERT_EQ(link((t + "/a").c_str(), (t + "/sub/hard").c_str()), 0);
    ASSERT_EQ(symlink("a", (t + "/link_to_a").c_str()), 0);
    ASSERT_EQ(symlink("sub", (t + "/link_to_sub").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", (t + "/dangling").c_str()), 0);
    ASSERT_EQ(mkfifo((t + "/fifo").c_str(), 0600), 0);
    ASSERT_EQ(symlink("t", top.at("link_to_t").c_str()), 0);
    ASSERT_EQ(symlink("t/a", top.at("link_to_file").c_str()), 0);
  }
  // The unprivileged user cannot reach the build tree: a copy of the binary.
  std::string binary_for_nobody() {
    chmod(top.path.c_str(), 0755);
    chmod(tmp.path.c_str(), 0777);
    std::string binary = top.at("sorv");
    // Written once a test: a copy that ran a moment ago may still be held
    // by the system as the text of a process (ETXTBSY), the more so when
    // that process had threads.
    if (access(binary.c_str(), X_OK) != 0) write_file(binary, read_file(SORV_BINARY));
    chmod(binary.c_str(), 0755);
    return binary;
  }
};

TEST_F(Usability, OperandsPrintWhatTheFindPipelinePrints) {
  build_mixed_tree();
  const std::vector<std::vector<std::string>> operand_sets = {
      {"t"},           {"t/"},         {"t//"},    {"./t"},      {"t/sub", "t"},  {"t/a", "t/x", "t/a"},
      {"link_to_t"},   {"link_to_t/"}, {"link_to_file", "t/sub/b"}, {"t/dangling"}, {"t/fifo", "t/empty_dir"},
      {top.path},      {"t/link_to_sub", "t/sub/deeper"},
  };
  const std::vector<std::vector<std::string>> option_sets = {
      {}, {"-l"}, {"-v"}, {"-p"}, {"-n"}, {"-m"}, {"-p", "-n", "-l"}, {"-x", "-l"},
  };
  for (const std::vector<std::string>& operands : operand_sets) {
    std::string listed = output_of(plus(plus({"find", "-H"}, operands), {"-type", "f"}), top.path);
    std::string listed0 = output_of(plus(plus({"find", "-H"}, operands), {"-type", "f", "-print0"}), top.path);
    for (const std::vector<std::string>& options : option_sets) {
      SCOPED_TRACE(shown(options) + shown(operands));
      run_result piped = run(options, listed, top.path);
      run_result walked = run(plus(options, operands), listed, top.path);  // standard input unread
      EXPECT_EQ(walked.out, piped.out);
      EXPECT_EQ(walked.err, piped.err);
      EXPECT_EQ(walked.status, piped.status);
      run_result piped0 = run(plus({"-0"}, options), listed0, top.path);
      run_result walked0 = run(plus(plus({"-0"}, options), operands), "", top.path);
      EXPECT_EQ(walked0.out, piped0.out);
      EXPECT_EQ(walked0.err, piped0.err);
      EXPECT_EQ(walked0.status, piped0.status);
    }
  }
  // The operands gave real groups, not just two empty reports: {e1, e2},
  // {a, b, hard, c}, {x, with blank}, {tab name, five}.
  EXPECT_EQ(run({"-m", "t"}, "", top.path).out, "4 groups, 6 duplicate files, 60 bytes\n");
  EXPECT_TRUE(left_in_tmp().empty());
}

// Mounts in the mixed tree (root only): a tmpfs t/m holding copies of the
// tree's contents and a directory, a file of it bound on t/bound, and t/sub
// bound into it as t/m/back. -x must print what find -xdev prints.
TEST_F(Usability, OneFileSystemPrintsWhatFindXdevPrints) {
  build_mixed_tree();
  dir("m");
  file("bound", "12345");
  test_mounts mounts;
  if (geteuid() != 0 || !mounts.tmpfs(t + "/m")) GTEST_SKIP() << "cannot mount a tmpfs";
  dir("m/inner");
  dir("m/back");
  file("m/b2", "same contents\n");
  file("m/inner/c2", "same contents\n");
  file("m/inner/e3", "");
  file("m/only", "only in m\n");
  file("m/only2", "only in m\n");
  ASSERT_TRUE(mounts.bind(t + "/m/only", t + "/bound"));
  ASSERT_TRUE(mounts.bind(t + "/sub", t + "/m/back"));
  ASSERT_EQ(symlink("t/m", top.at("link_to_m").c_str()), 0);
  const std::vector<std::vector<std::string>> operand_sets = {
      {"t"},           {"t/m"},         {"link_to_t"}, {"link_to_m"}, {"t/m/inner", "t"},
      {"t", "t/m"},    {"t/m/back"},    {"t/bound"},   {top.path},    {"link_to_m", "t/sub", "t/m/inner"},
  };
  const std::vector<std::vector<std::string>> option_sets = {
      {}, {"-r"}, {"-l"}, {"-m"}, {"-p"}, {"-e"}, {"-v"}, {"-n", "-l"}, {"-p", "-m"},
  };
  for (const std::vector<std::string>& operands : operand_sets) {
    std::vector<std::string> find = plus(plus({"find", "-H"}, operands), {"-xdev", "-type", "f"});
    std::string listed = output_of(find, top.path);
    std::string listed0 = output_of(plus(find, {"-print0"}), top.path);
    for (const std::vector<std::string>& options : option_sets) {
      SCOPED_TRACE(shown(options) + shown(operands));
      run_result piped = run(options, listed, top.path);
      run_result walked = run(plus(plus({"-x"}, options), operands), listed, top.path);  // standard input unread
      EXPECT_EQ(walked.out, piped.out);
      EXPECT_EQ(walked.err, piped.err);
      EXPECT_EQ(walked.status, piped.status);
      run_result piped0 = run(plus({"-0"}, options), listed0, top.path);
      run_result walked0 = run(plus(plus(plus({"-0"}, options), {"-x"}), operands), "", top.path);
      EXPECT_EQ(walked0.out, piped0.out);
      EXPECT_EQ(walked0.err, piped0.err);
      EXPECT_EQ(walked0.status, piped0.status);
    }
  }
  // The mounts make a difference: the tree's four groups, t/bound alone in
  // it; the tmpfs's {b2, c2} and {only, only2}, t/m/back not entered; and
  // without -x t/sub twice over, t/m and t/bound with the tree's groups.
  EXPECT_EQ(run({"-x", "-m", "t"}, "", top.path).out, "4 groups, 6 duplicate files, 60 bytes\n");
  EXPECT_EQ(run({"-x", "-m", "t/m"}, "", top.path).out, "2 groups, 2 duplicate files, 24 bytes\n");
  EXPECT_EQ(run({"-m", "t"}, "", top.path).out, "5 groups, 18 duplicate files, 173 bytes\n");
  // Where -x is no option, or there is no operand, nothing changes.
  std::string everything = output_of({"find", "-H", "t", "-type", "f"}, top.path);
  // The list given, or when none the list of find without -xdev, for the
  // same options without -x.
  struct unchanged_case {
    std::vector<std::string> args, piped_options;
    std::string input;
  };
  const std::vector<unchanged_case> unchanged = {
      {{"t", "-x"}, {}, ""},
      {{"-l", "t", "-x"}, {"-l"}, ""},
      {{"--", "-x", "t"}, {}, ""},
      {{"-y", "-x", "-l", "t"}, {}, ""},
      {{"-x"}, {}, everything},
      {{"-l", "-x"}, {"-l"}, everything},
      {{"-x", "-m", "-0"}, {"-m", "-0"}, output_of({"find", "-H", "t", "-type", "f", "-print0"}, top.path)},
  };
  for (const unchanged_case& uc : unchanged) {
    SCOPED_TRACE(shown(uc.args));
    run_result r = run(uc.args, uc.input, top.path);
    run_result piped = run(uc.piped_options, uc.input.empty() ? everything : uc.input, top.path);
    EXPECT_EQ(r.out, piped.out);
    EXPECT_EQ(r.err, piped.err);
    EXPECT_EQ(r.status, piped.status);
  }
  EXPECT_TRUE(left_in_tmp().empty());
}

// A link to a directory of /proc, whose subdirectories are on proc's file
// system, not on that of the link: the file system is the operand's after
// the link is followed, as find -H takes it. Needs no root; as the
// unprivileged user (root only) some files there cannot be opened, and
// their "failed" lines, and under -e their names, are find's too.
TEST_F(Usability, OneFileSystemOfALinkOperandIsThatOfItsTarget) {
  ASSERT_EQ(symlink("/proc/sys/fs", top.at("fs").c_str()), 0);
  ASSERT_EQ(symlink("/proc/sys/kernel", top.at("kernel").c_str()), 0);
  struct proc_case {
    const char* operand;
    const char* subdir;  // a subdirectory of it that find lists
    std::vector<std::string> options;
    int as_nobody;
    std::string out_has, err_has;  // what the walk must show: the subdirectory entered, the failures
  };
  const std::vector<proc_case> cases = {
      {"fs", "fs/inotify/", {"-l"}, 0, "fs/inotify/", ""},
      {"fs", "fs/inotify/", {"-e", "-m"}, 0, "", ""},
      {"kernel", "kernel/random/", {"-l"}, 1, "kernel/random/", "failed\n"},
      {"kernel", "kernel/random/", {"-e", "-l"}, 1, "kernel/random/", "cannot check kernel/"},
  };
  for (const proc_case& pc : cases) {
    SCOPED_TRACE(shown(pc.options) + pc.operand + (pc.as_nobody ? " as nobody" : ""));
    if (pc.as_nobody && geteuid() != 0) continue;
    std::string listed = output_of({"find", "-H", pc.operand, "-xdev", "-type", "f"}, top.path);
    ASSERT_NE(listed.find(pc.subdir), std::string::npos) << listed;
    run_options o;
    o.env = {"TMP=" + tmp.path};
    o.cwd = top.path;
    if (pc.as_nobody) {
      o.uid = NOBODY;
      o.binary = binary_for_nobody();
    }
    o.args = pc.options;
    o.input = listed;
    run_result piped = run_sorv(o);
    o.args = plus(plus({"-x"}, pc.options), {pc.operand});
    o.input = "";
    run_result walked = run_sorv(o);
    EXPECT_EQ(walked.out, piped.out);
    EXPECT_EQ(walked.err, piped.err);
    EXPECT_EQ(walked.status, piped.status);
    EXPECT_NE(walked.out.find(pc.out_has), std::string::npos) << walked.out;
    EXPECT_NE(walked.err.find(pc.err_has), std::string::npos) << walked.err;
  }
}

TEST_F(Usability, OperandsThatFailAreSaidAndTheRestIsReported) {
  file("a", "same contents\n");
  file("b", "same contents\n");
  struct failing_case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<failing_case> cases = {
      {{"-l", "t", "missing"}, "cannot search missing: No such file or directory\n"},
      {{"-l", "missing", "t"}, "cannot search missing: No such file or directory\n"},
      {{"-l", "t/a/x", "t"}, "cannot search t/a/x: Not a directory\n"},
      {{"-l", "gone1", "t", "gone2"},
       "cannot search gone1: No such file or directory\ncannot search gone2: No such file or directory\n"},
  };
  for (const failing_case& fc : cases) {
    SCOPED_TRACE(shown(fc.args));
    run_result r = run(fc.args, "", top.path);
    EXPECT_EQ(r.out, piped_report({"-l"}, {"t"}));
    EXPECT_NE(r.out, "");
    EXPECT_EQ(r.err, fc.err);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(left_in_tmp().empty());
  }
}

// As an unprivileged user: a directory that cannot be read, one that can
// be read but not searched, and an operand that cannot be read.
TEST_F(Usability, UnreadableDirectoriesAreSaidAndTheWalkGoesOn) {
  std::string binary = binary_for_nobody();
  chmod(t.c_str(), 0755);
  file("a", "same contents\n");
  dir("locked");
  file("locked/h", "same contents\n");
  dir("listonly");
  file("listonly/f", "same contents\n");
  file("z", "same contents\n");
  chmod((t + "/locked").c_str(), 0000);
  chmod((t + "/listonly").c_str(), 0444);
  run_options o;
  o.args = {"-l", "t", "t/locked"};
  o.env = {"TMP=" + tmp.path};
  o.cwd = top.path;
  o.uid = NOBODY;
  o.binary = binary;
  run_result r = run_sorv(o);
  EXPECT_TRUE(r.out == "t/a t/z \n" || r.out == "t/z t/a \n") << r.out;
  // The walk meets the two directories in the order the tree lists them.
  std::string locked = "cannot read directory t/locked: Permission denied\n";
  std::string listonly = "cannot search t/listonly/f: Permission denied\n";
  EXPECT_TRUE(r.err == locked + listonly + locked || r.err == listonly + locked + locked) << r.err;
  EXPECT_EQ(r.status, 1);
  chmod((t + "/locked").c_str(), 0755);
  chmod((t + "/listonly").c_str(), 0755);
}

TEST_F(Usability, WalkKeepsNamesWhole) {
  file("new\nline", "same contents\n");
  file("ends in cr\r", "same contents\n");
  file("plain", "same contents\n");
  run_result r = run({"-0", "t"}, "", top.path);
  std::string members[] = {"t/new\nline", "t/ends in cr\r", "t/plain"};
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(r.out.size() > 0 ? r.out.back() : 'x', '\0');
  for (const std::string& m : members) EXPECT_NE(r.out.find(m + '\0'), std::string::npos) << m;
  EXPECT_EQ(r.out.size(), members[0].size() + members[1].size() + members[2].size() + 4);
}

TEST_F(Usability, OverlongPathsInTheWalkAreSaid) {
  std::string deep = "t";
  while (deep.size() <= 510) {
    deep += "/" + std::string(60, 'd');
    make_dir(top.at(deep));
  }
  write_file(top.at(deep + "/f"), "same contents\n");
  file("a", "same contents\n");
  file("b", "same contents\n");
  run_result r = run({"-l", "t"}, "", top.path);
  EXPECT_EQ(r.out, piped_report({"-l"}, {"t"}));
  EXPECT_NE(r.out, "");
  EXPECT_EQ(r.err, "path too long: " + (deep + "/f").substr(0, 503) + "...\n");
  run_result piped = run({"-l"}, output_of({"find", "t", "-type", "f"}, top.path), top.path);
  EXPECT_EQ(r.err, piped.err);
  EXPECT_EQ(r.status, piped.status);
}

TEST_F(Usability, NullSeparatedRoundTrip) {
  const std::vector<std::string> names = {"blank name", "tab\tname", "new\nline", "cr at end\r", " lead", "plain"};
  std::string input;
  for (const std::string& n : names) input += file(n, "same contents\n") + '\0';
  input += file("other", "different!!!!\n") + '\0';
  input += t + "/missing" + '\0';
  std::string expected;
  for (const std::string& n : names) expected += t + "/" + n + '\0';
  expected += '\0';
  for (const char* style : {"-r", "-l"}) {
    SCOPED_TRACE(style);
    run_result r = run({"-0", style}, input);
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
  // Two groups, and a last name without its zero byte.
  std::string two = file("p", "12345") + '\0' + t + "/plain" + '\0' + file("q", "12345") + '\0' + t + "/lead";
  file("lead", "same contents\n");
  run_result r = run({"-0"}, two);
  EXPECT_EQ(r.out, t + "/p" + '\0' + t + "/q" + '\0' + '\0' + t + "/plain" + '\0' + t + "/lead" + '\0' + '\0');
  // A newline is part of a name under -0, and the 503-byte rule holds.
  std::string too_long = std::string(600, 'z');
  r = run({"-0", "-l"}, file("a", "xy") + '\0' + too_long + '\0' + file("b", "xy") + "\n" + '\0');
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "path too long: " + std::string(503, 'z') + "...\n");
}

TEST_F(Usability, OneNamePerFile) {
  std::string a = file("a", "same contents\n");
  std::string b = file("b", "same contents\n");
  std::string h = t + "/h";
  ASSERT_EQ(link(a.c_str(), h.c_str()), 0);
  std::string s = t + "/s";
  ASSERT_EQ(symlink("a", s.c_str()), 0);
  struct name_case {
    const char* what;
    std::vector<std::string> lines;
    std::string all, one;  // -l report without and with -p
  };
  const std::vector<name_case> cases = {
      {"hard links", {a, h}, a + " " + h + " \n", ""},
      {"a link and its target", {s, a}, s + " " + a + " \n", ""},
      {"the same name twice", {a, a}, a + " " + a + " \n", ""},
      {"two spellings", {a, t + "//a", t + "/./a"}, a + " " + t + "//a " + t + "/./a \n", ""},
      {"a real copy stays", {h, a, s, b}, h + " " + a + " " + s + " " + b + " \n", h + " " + b + " \n"},
  };
  for (const name_case& nc : cases) {
    SCOPED_TRACE(nc.what);
    std::string input;
    for (const std::string& l : nc.lines) input += l + "\n";
    EXPECT_EQ(run({"-l"}, input).out, nc.all);
    run_result r = run({"-l", "-p"}, input);
    EXPECT_EQ(r.out, nc.one);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
  // A name left out is not recorded, so -v shows no size line for it.
  run_result r = run({"-l", "-p", "-v"}, a + "\n" + h + "\n" + b + "\n");
  EXPECT_EQ(r.err.substr(0, r.err.find('\n', r.err.find('\n') + 1) + 1),
            "<" + a + "> siz 14\n<" + b + "> siz 14\n");
  EXPECT_EQ(r.err.find(h), std::string::npos);
  // The walk: hard links met in the tree, and the tree named twice.
  EXPECT_EQ(run({"-m", "t", "t"}, "", top.path).out, "1 groups, 5 duplicate files, 70 bytes\n");
  EXPECT_EQ(run({"-m", "-p", "t", "t"}, "", top.path).out, "1 groups, 1 duplicate files, 14 bytes\n");
  EXPECT_EQ(run({"-l", "-p", "t/b", "t"}, "", top.path).out.find("t/b t/"), 0u);
}

TEST_F(Usability, NoEmptyFiles) {
  std::string e1 = file("e1", ""), e2 = file("e2", "");
  std::string a = file("a", "x"), b = file("b", "x");
  std::string input = e1 + "\n" + a + "\n" + e2 + "\n" + b + "\n";
  EXPECT_EQ(run({"-l"}, input).out, e1 + " " + e2 + " \n" + a + " " + b + " \n");
  run_result r = run({"-l", "-n"}, input);
  EXPECT_EQ(r.out, a + " " + b + " \n");
  EXPECT_EQ(r.status, 0);
  r = run({"-l", "-n", "-v"}, input);
  EXPECT_EQ(r.err.find(e1), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("<" + a + "> siz 1\n<" + b + "> siz 1\n"), 0u) << r.err;
  EXPECT_EQ(run({"-l", "-n", "t"}, "", top.path).out.find("e1"), std::string::npos);
}

TEST_F(Usability, SummaryFigures) {
  std::string a = file("a", "same contents\n"), b = file("b", "same contents\n"), c = file("c", "same contents\n");
  std::string p = file("p", "12345"), q = file("q", "12345"), x = file("x", "unique");
  std::string e1 = file("e1", ""), e2 = file("e2", "");
  std::string h = t + "/h";
  ASSERT_EQ(link(a.c_str(), h.c_str()), 0);
  struct summary_case {
    std::vector<std::string> args;
    std::vector<std::string> lines;
    std::string out;
  };
  const std::vector<summary_case> cases = {
      {{"-m"}, {}, "0 groups, 0 duplicate files, 0 bytes\n"},
      {{"-m"}, {x, a}, "0 groups, 0 duplicate files, 0 bytes\n"},
      {{"-m"}, {a, b, c, p, x, q}, "2 groups, 3 duplicate files, 33 bytes\n"},
      {{"-m", "-l"}, {a, b, c, p, x, q}, "2 groups, 3 duplicate files, 33 bytes\n"},
      {{"-m", "-0"}, {a, b, c, p, x, q}, "2 groups, 3 duplicate files, 33 bytes\n"},
      {{"-m"}, {e1, e2, a, a}, "2 groups, 2 duplicate files, 14 bytes\n"},
      {{"-m", "-n"}, {e1, e2, a, a}, "1 groups, 1 duplicate files, 14 bytes\n"},
      {{"-m"}, {a, h, b}, "1 groups, 2 duplicate files, 28 bytes\n"},
      {{"-m", "-p"}, {a, h, b, a}, "1 groups, 1 duplicate files, 14 bytes\n"},
  };
  for (const summary_case& sc : cases) {
    SCOPED_TRACE(shown(sc.args) + shown(sc.lines));
    std::string input;
    for (const std::string& l : sc.lines) input += l + (sc.args.size() > 1 && sc.args[1] == "-0" ? '\0' : '\n');
    run_result r = run(sc.args, input);
    EXPECT_EQ(r.out, sc.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
}

// As an unprivileged user: files it may not open, with and without -e.
TEST_F(Usability, NameFailuresOfFilesWithAPartner) {
  std::string binary = binary_for_nobody();
  chmod(t.c_str(), 0755);
  std::string a = file("a", "same contents\n"), b = file("b", "same contents\n");
  std::string p1 = file("p1", "private data\n"), p2 = file("p2", "private data\n");
  std::string lone = file("lone", "private, no partner\n");
  std::string p3 = file("p3", "same contents\n");
  for (const std::string& p : {p1, p2, lone, p3}) chmod(p.c_str(), 0000);
  for (bool verbose : {false, true}) {
    SCOPED_TRACE(verbose ? "with -v" : "without -v");
    run_options o;
    o.args = {"-l", "-e"};
    if (verbose) o.args.push_back("-v");
    o.input = p1 + "\n" + a + "\n" + lone + "\n" + p3 + "\n" + p2 + "\n" + b + "\n" + p1 + "\n";
    o.env = {"TMP=" + tmp.path};
    o.uid = NOBODY;
    o.binary = binary;
    run_result r = run_sorv(o);
    EXPECT_EQ(r.out, a + " " + b + " \n");
    std::string named = "cannot check " + p1 + ": Permission denied\ncannot check " + p3 +
                        ": Permission denied\ncannot check " + p2 + ": Permission denied\ncannot check " + p1 +
                        ": Permission denied\n";
    EXPECT_NE(r.err.find(named), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("cannot check " + lone), std::string::npos) << r.err;
    EXPECT_EQ(r.status, 1);
    o.args = {"-l"};
    r = run_sorv(o);
    EXPECT_EQ(r.err.find("cannot check"), std::string::npos);
    EXPECT_EQ(r.status, 0);
  }
}

// The reading engine's "failed" lines to a standard error that is a
// closed pipe end the run quietly, as they do under -v: no report, 1.
TEST_F(Usability, ClosedPipeOnFailedLinesEndsTheRunQuietly) {
  std::string binary = binary_for_nobody();
  chmod(t.c_str(), 0755);
  std::string input = file("e1", "") + "\n" + file("e2", "") + "\n";
  for (int i = 0; i < 200; i++) {
    std::string p = file("locked" + std::to_string(i), "");
    chmod(p.c_str(), 0000);
    input += p + "\n";
  }
  for (bool verbose : {false, true}) {
    SCOPED_TRACE(verbose ? "with -v" : "without -v");
    run_options o;
    if (verbose) o.args = {"-v"};
    o.input = input;
    o.env = {"TMP=" + tmp.path};
    o.uid = NOBODY;
    o.binary = binary;
    run_result whole = run_sorv(o);
    EXPECT_EQ(whole.status, 0);
    EXPECT_EQ(whole.out, "---\n\t" + t + "/e1\n\t" + t + "/e2\n---\n");
    o.close_stderr_after_bytes = 1;
    run_result r = run_sorv(o);
    EXPECT_EQ(r.signal, 0) << "killed by SIGPIPE";
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(Usability, ListFileDirectoryFromTmpThenTmpdir) {
  std::string a = file("a", "same contents\n"), b = file("b", "same contents\n");
  std::string missing = tmp.at("missing");
  struct dir_case {
    std::vector<std::string> env;
    int works;
  };
  const std::vector<dir_case> cases = {
      {{"TMP=" + tmp.path, "TMPDIR=" + missing}, 1}, {{"TMP=" + missing, "TMPDIR=" + tmp.path}, 0},
      {{"TMP=", "TMPDIR=" + tmp.path}, 1},          {{"TMP=", "TMPDIR=" + missing}, 0},
      {{"TMP=", "TMPDIR="}, 1},
  };
  for (const dir_case& dc : cases) {
    SCOPED_TRACE(shown(dc.env));
    run_options o;
    o.args = {"-l"};
    o.input = a + "\n" + b + "\n";
    o.env = dc.env;
    run_result r = run_sorv(o);
    EXPECT_EQ(r.out, dc.works ? a + " " + b + " \n" : "");
    EXPECT_EQ(r.err, dc.works ? "" : "failed to create list file\nfailed to make file list\n");
    EXPECT_EQ(r.status, dc.works ? 0 : 1);
  }
  // The list file really is made in TMPDIR: it is left there when the list fails.
  run_options o;
  o.stdin_path = t;  // a directory: reading it fails
  o.env = {"TMP=", "TMPDIR=" + tmp.path};
  EXPECT_EQ(run_sorv(o).status, 1);
  EXPECT_EQ(left_in_tmp().size(), 1u);
}

TEST_F(Usability, HelpListsEveryOptionAndTheOperands) {
  for (const char* arg : {"--help", "-h"}) {
    for (const std::vector<std::string>& before : {std::vector<std::string>{}, {"-l", "-v"}}) {
      run_options o;
      o.args = plus(before, {arg});
      o.stdin_path = "/";  // reading it would fail
      o.env = {"TMP=" + tmp.at("missing")};
      run_result r = run_sorv(o);
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.out.find("usage: sorv [options] [path ...]\n"), 0u);
      for (const char* option : {"path", "-r", "-l", "--json", "-0", "-p", "-n", "-e", "-m", "-x", "-v", "-?", "--help",
                                 "--version", "--cache"})
        EXPECT_NE(r.out.find(std::string("\n  ") + option + " "), std::string::npos) << option;
    }
  }
  // After an argument that ends the options, --help is ignored like any other.
  run_result r = run({"-y", "--help"}, "");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(run({"-x", "--help"}, "").out, run({"--help"}, "").out);
}

// A sorv whose standard error (and, unless `own_input`, standard input) is
// a pseudo-terminal; standard output goes to `out_path`. `feed` is written
// to standard input, which is held open for `hold` and then closed.
struct pty_run {
  std::string terminal;  // everything the terminal received
  int status = -1;
};

pty_run run_on_terminal(const std::vector<std::string>& args, const std::string& feed, std::chrono::milliseconds hold,
                        const std::string& tmp, const std::string& out_path, bool own_input) {
  int in[2];
  if (pipe(in) != 0) abort();
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    if (own_input) dup2(in[0], 0);
    close(in[0]);
    close(in[1]);
    int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    setenv("TMP", tmp.c_str(), 1);
    std::vector<char*> argv = {const_cast<char*>(SORV_BINARY)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(SORV_BINARY, argv.data());
    _exit(127);
  }
  close(in[0]);
  pty_run result;
  auto drain = [&](int wait_ms) {
    char buf[4096];
    pollfd p = {master, POLLIN, 0};
    while (poll(&p, 1, wait_ms) > 0) {
      ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) return false;
      result.terminal.append(buf, size_t(n));
    }
    return true;
  };
  if (own_input) {
    if (write(in[1], feed.data(), feed.size()) != ssize_t(feed.size())) ADD_FAILURE() << "feed";
  } else {
    drain(200);
    if (write(master, feed.data(), feed.size()) != ssize_t(feed.size())) ADD_FAILURE() << "feed";
  }
  auto until = std::chrono::steady_clock::now() + hold;
  while (std::chrono::steady_clock::now() < until) drain(50);
  if (own_input) close(in[1]);
  else if (write(master, "\x04", 1) != 1) ADD_FAILURE() << "end of input";
  while (drain(5000)) {
  }
  close(master);
  close(in[1]);
  waitpid(pid, &result.status, 0);
  return result;
}

TEST_F(Usability, StatusLineOnATerminalOnly) {
  std::string a = file("a", "same contents\n"), b = file("b", "same contents\n");
  std::string report = tmp.at("report");
  // Standard input stays open for over a second: the line must show, and
  // must be erased before the run ends.
  pty_run r = run_on_terminal({"-l"}, a + "\n" + b + "\n", std::chrono::milliseconds(1500), tmp.path, report, true);
  EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.status;
  EXPECT_NE(r.terminal.find("listing: 2 files"), std::string::npos) << r.terminal;
  ASSERT_GE(r.terminal.size(), 4u);
  EXPECT_EQ(r.terminal.substr(r.terminal.size() - 4), "\r\x1b[K") << r.terminal;
  // Drawn at most about ten times a second.
  size_t draws = 0;
  for (size_t at = r.terminal.find("listing"); at != std::string::npos; at = r.terminal.find("listing", at + 1)) draws++;
  EXPECT_LE(draws, 15u);
  EXPECT_EQ(read_file(report), a + " " + b + " \n");
  // Under -v there is no status line.
  r = run_on_terminal({"-l", "-v"}, a + "\n", std::chrono::milliseconds(1000), tmp.path, report, true);
  EXPECT_EQ(r.terminal.find("listing"), std::string::npos) << r.terminal;
  // Standard error a pipe: nothing at all, however long the run.
  live_run piped({"-l"}, tmp.path, report);
  piped.send(a + "\n" + b + "\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  int status = piped.finish();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(piped.err_text, "");
  EXPECT_EQ(read_file(report), a + " " + b + " \n");
}

TEST_F(Usability, TerminalInputIsAnnounced) {
  std::string a = file("a", "same contents\n"), b = file("b", "same contents\n");
  std::string report = tmp.at("report");
  pty_run r = run_on_terminal({"-l"}, a + "\n" + b + "\n", std::chrono::milliseconds(1200), tmp.path, report, false);
  EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.status;
  EXPECT_EQ(r.terminal.find("reading the file list from standard input, one path a line; end it with Ctrl-D\r\n"), 0u)
      << r.terminal;
  // The typed list is not drawn over while it is being typed.
  EXPECT_EQ(r.terminal.find("listing"), std::string::npos) << r.terminal;
  EXPECT_EQ(read_file(report), a + " " + b + " \n");
  // With an operand nothing is read, so nothing is announced.
  r = run_on_terminal({"-l", t}, "", std::chrono::milliseconds(0), tmp.path, report, false);
  EXPECT_EQ(r.terminal.find("reading"), std::string::npos) << r.terminal;
  EXPECT_EQ(read_file(report), run({"-l", t}).out);
  EXPECT_NE(read_file(report), "");
}

// The program is position independent and loaded at a new address each run.
TEST_F(Usability, LoadedAtRandomAddresses) {
  std::string image = read_file(SORV_BINARY);
  ASSERT_GT(image.size(), 18u);
  EXPECT_EQ(image[16], 3) << "not ET_DYN: the program is not position independent";
  if (read_file("/proc/sys/kernel/randomize_va_space").substr(0, 1) == "0") GTEST_SKIP() << "randomisation is off";
  std::vector<std::string> starts;
  for (int i = 0; i < 3; i++) {
    live_run r({"-l"}, tmp.path);
    ASSERT_TRUE(r.wait_until_idle());  // running the program, waiting for its list
    std::string maps = read_file("/proc/" + std::to_string(r.pid) + "/maps");
    size_t line = maps.rfind('\n', maps.find(SORV_BINARY));
    ASSERT_NE(maps.find(SORV_BINARY), std::string::npos) << maps;
    line = line == std::string::npos ? 0 : line + 1;
    starts.push_back(maps.substr(line, maps.find('-', line) - line));
    r.finish();
  }
  EXPECT_FALSE(starts[0] == starts[1] && starts[1] == starts[2]) << starts[0] << " each time";
}

}  // namespace
