// Faults while sorv runs, on the built binary: files that change after they
// were listed, directories it may not read, a full list-file directory,
// signals in each stage, and a planted link in TMP. Nothing may hang, no
// two different files may be reported as identical, and nothing may be
// left behind that a normal run would delete.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "support/fixture.h"

namespace {

constexpr int NOBODY = 65534;

class Faults : public ::testing::Test {
 protected:
  scratch_dir tmp, tree;
  std::string file(const std::string& name, const std::string& contents) {
    write_file(tree.at(name), contents);
    return tree.at(name);
  }
  std::vector<std::string> left_in_tmp() { return entries_starting(tmp.path, "srv"); }
};

// Three equal files are listed; then b is changed before the checks.
// Whatever the change, b is in no group and a and c still are.
TEST_F(Faults, FileChangedAfterListingIsNeverReportedAsItsOldTwin) {
  const std::string body = pattern(70000, 3);
  struct change_case {
    const char* what;
    void (*change)(const std::string& path, const std::string& body);
  };
  const std::vector<change_case> cases = {
      {"deleted", [](const std::string& p, const std::string&) { unlink(p.c_str()); }},
      {"truncated", [](const std::string& p, const std::string&) { ASSERT_EQ(truncate(p.c_str(), 100), 0); }},
      {"grown", [](const std::string& p, const std::string& b) { write_file(p, b + "more"); }},
      {"rewritten in the middle",
       [](const std::string& p, const std::string& b) {
         std::string s = b;
         s[35000] ^= 1;
         write_file(p, s);
       }},
      {"rewritten at the end",
       [](const std::string& p, const std::string& b) {
         std::string s = b;
         s.back() ^= 1;
         write_file(p, s);
       }},
      {"replaced by a FIFO",
       [](const std::string& p, const std::string&) {
         unlink(p.c_str());
         ASSERT_EQ(mkfifo(p.c_str(), 0600), 0);
       }},
  };
  const std::vector<std::vector<std::string>> modes = {{"-l"}, {"-l", "-v"}};
  for (const std::vector<std::string>& args : modes) {
    for (const change_case& cc : cases) {
      SCOPED_TRACE(std::string(cc.what) + (args.size() > 1 ? " with -v" : ""));
      std::string a = file("a", body), b = file("b", body), c = file("c", body);
      live_run run(args, tmp.path, tree.at("report"));
      run.send(a + "\n" + b + "\n" + c + "\n");
      ASSERT_TRUE(run.wait_until_idle());
      cc.change(b, body);
      int status = run.finish();
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      EXPECT_EQ(read_file(tree.at("report")), a + " " + c + " \n");
      EXPECT_TRUE(left_in_tmp().empty());
      unlink(b.c_str());
    }
  }
}

// Run as an unprivileged user: a directory it may not read lists nothing,
// a file it may not open is in no group, and neither ends the run.
TEST_F(Faults, UnreadableDirectoriesAndFiles) {
  chmod(tree.path.c_str(), 0755);
  chmod(tmp.path.c_str(), 0777);
  make_dir(tree.at("locked"));
  std::string hidden1 = file("locked/h1", "same contents\n"), hidden2 = file("locked/h2", "same contents\n");
  chmod(tree.at("locked").c_str(), 0000);
  std::string a = file("a", "same contents\n"), b = file("b", "same contents\n");
  std::string p1 = file("p1", "private data\n"), p2 = file("p2", "private data\n");
  chmod(p1.c_str(), 0000);
  chmod(p2.c_str(), 0000);
  // The build tree may be out of that user's reach: run a copy from here.
  std::string binary = tree.at("sorv");
  write_file(binary, read_file(SORV_BINARY));
  chmod(binary.c_str(), 0755);
  for (bool verbose : {false, true}) {
    SCOPED_TRACE(verbose ? "with -v" : "without -v");
    run_options o;
    o.args = {"-l"};
    if (verbose) o.args.push_back("-v");
    o.input = hidden1 + "\n" + a + "\n" + p1 + "\n" + hidden2 + "\n" + b + "\n" + p2 + "\n";
    o.env = {"TMP=" + tmp.path};
    o.uid = NOBODY;
    o.binary = binary;
    run_result r = run_sorv(o);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, a + " " + b + " \n");
    // p1 and p2 are listed (their directory is readable) but cannot be
    // opened: both checksum to 0, so they are compared, and that fails.
    EXPECT_NE(r.err.find("failed\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(hidden1), std::string::npos) << r.err;
  }
  chmod(tree.at("locked").c_str(), 0755);
}

// A directory that goes away after its files were listed, and a path that
// runs through a file.
TEST_F(Faults, DirectoryRemovedAfterListingAndFileAsDirectory) {
  make_dir(tree.at("d"));
  std::string d1 = file("d/1", "gone soon\n"), d2 = file("d/2", "gone soon\n");
  std::string a = file("a", "gone soon\n"), b = file("b", "gone soon\n");
  live_run run({"-l"}, tmp.path, tmp.at("report"));
  run.send(d1 + "\n" + d2 + "\n" + a + "/x\n" + a + "\n");
  ASSERT_TRUE(run.wait_until_idle());
  unlink(d1.c_str());
  unlink(d2.c_str());
  rmdir(tree.at("d").c_str());
  run.send(b + "\n");
  int status = run.finish();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // d/1 and d/2 were listed but cannot be opened: both checksum to 0, so
  // they are compared, and that fails; "a/x" was never listed.
  EXPECT_EQ(run.err_text, "failed\n");
  EXPECT_EQ(read_file(tmp.at("report")), a + " " + b + " \n");
  unlink(tmp.at("report").c_str());
  EXPECT_TRUE(left_in_tmp().empty());
}

// The list file's directory fills up (a file-size limit): the failed write
// is reported, the run fails, and the records that reached the file are
// whole and right.
TEST_F(Faults, ListFileDirectoryFull) {
  std::string a = file("a", "1234567");
  const int records_allowed = 300;
  run_options o;
  for (int i = 0; i < 1000; i++) o.input += a + "\n";
  o.env = {"TMP=" + tmp.path};
  o.file_size_limit = 512 * records_allowed + 100;
  run_result r = run_sorv(o);
  EXPECT_EQ(r.signal, 0) << "killed by SIGXFSZ";
  EXPECT_EQ(r.err, "cannot write to list file\nfailed to make file list\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  std::vector<std::string> left = left_in_tmp();
  ASSERT_EQ(left.size(), 1u);
  std::string list = read_file(tmp.at(left[0]));
  EXPECT_EQ(list.size() % 512, 0u);
  EXPECT_GT(list.size(), 0u);
  EXPECT_LE(list.size(), size_t(512 * records_allowed));
  for (size_t off = 0; off < list.size(); off += 512) {
    SCOPED_TRACE(off / 512);
    std::string expected(512, '\0');
    expected[0] = 7;
    memcpy(&expected[8], a.data(), a.size());
    ASSERT_EQ(list.substr(off, 512), expected);
  }
}

// SIGINT and SIGTERM while the list is built and while files are checked:
// the list file is gone and the process ends as the signal ends it.
TEST_F(Faults, SignalsInEachStageRemoveTheListFile) {
  // Two large sparse files keep the checksums busy for a while.
  std::string big1 = tree.at("big1"), big2 = tree.at("big2");
  for (const std::string& p : {big1, big2}) {
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_EQ(ftruncate(fd, off_t(1) << 30), 0);
    close(fd);
  }
  for (int sig : {SIGINT, SIGTERM}) {
    for (bool matching : {false, true}) {
      SCOPED_TRACE(std::to_string(sig) + (matching ? " while matching" : " while listing"));
      live_run run({"-v"}, tmp.path);
      run.send(big1 + "\n");
      ASSERT_TRUE(run.wait_for("siz 1073741824\n"));
      if (matching) {
        run.send(big2 + "\n");
        ASSERT_TRUE(run.wait_for("<" + big2 + "> siz 1073741824\n"));
        close(run.in);  // the end of the list: the checksums begin
        run.in = -1;
        ASSERT_TRUE(run.wait_for(" " + big1 + "\n")) << run.err_text;  // the first checksum is done
      }
      EXPECT_EQ(left_in_tmp().size(), 1u);
      kill(run.pid, sig);
      int status = run.finish();
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status << run.err_text;
      EXPECT_TRUE(left_in_tmp().empty());
    }
  }
}

// A tree of `pairs` pairs of identical small files, and one lone file;
// returns the file list, one path a line, in the order of a sort.
std::string pairs_tree(const scratch_dir& tree, int pairs) {
  std::string list;
  for (int i = 0; i < pairs; i++)
    for (const char* side : {"a", "b"}) {
      std::string path = tree.at(std::to_string(i) + side);
      write_file(path, "pair " + std::to_string(i) + "\n");
      list += path + "\n";
    }
  write_file(tree.at("lone"), "pair 0\r");
  return list + tree.at("lone") + "\n";
}

// Real descriptor limits (ulimit -n) in the child. Three are open at
// start; the run needs three more (the list file and the two files of a
// comparison; a walk of operands needs the list file and a directory). Below that it says so before reading anything;
// from there on the default and -v runs give the full report, the same
// groups as without a limit, also with reading threads at work.
TEST_F(Faults, DescriptorLimits) {
  const std::string list = pairs_tree(tree, 1100);
  run_result reference = run_sorv({}, list, tmp.path);
  ASSERT_EQ(reference.status, 0);
  ASSERT_EQ(std::count(reference.out.begin(), reference.out.end(), '\n'), 1100 * 3 + 1);
  struct limit_case {
    long hard, soft;  // soft -1: the same as hard
    int status;
    std::string err;
  };
  const std::vector<limit_case> cases = {
      {3, -1, 1, "too few file descriptors: 3 needed, 0 free\n"},
      {4, -1, 1, "too few file descriptors: 3 needed, 1 free\n"},
      {5, -1, 1, "too few file descriptors: 3 needed, 2 free\n"},
      {6, -1, 0, ""},
      {7, -1, 0, ""},
      {8, -1, 0, ""},
      {64, 4, 0, ""},  // a low soft limit is raised to the hard one
  };
  for (const limit_case& lc : cases) {
    for (bool verbose : {false, true}) {
      SCOPED_TRACE("ulimit -n " + std::to_string(lc.hard) + (lc.soft >= 0 ? " -S " + std::to_string(lc.soft) : "") +
                   (verbose ? " with -v" : ""));
      run_options o;
      if (verbose) o.args = {"-v"};
      o.input = list;
      o.env = {"TMP=" + tmp.path};
      o.open_files_limit = lc.hard;
      o.open_files_soft = lc.soft;
      run_result r = run_sorv(o);
      // A program linked with shared libraries (the sanitizers' builds)
      // cannot even be loaded under the lowest limits.
      if (r.status == 127 && r.err.find("error while loading shared libraries") != std::string::npos) {
        EXPECT_NE(lc.status, 0);
        continue;
      }
      EXPECT_EQ(r.signal, 0);
      EXPECT_EQ(r.status, lc.status);
      EXPECT_EQ(r.out, lc.status == 0 ? reference.out : "");
      if (!verbose || lc.status != 0) {
        EXPECT_EQ(r.err, lc.err);
      } else {
        EXPECT_EQ(r.err.find("failed"), std::string::npos);
        EXPECT_EQ(r.err.find("cannot"), std::string::npos);
      }
      EXPECT_TRUE(left_in_tmp().empty());
    }
  }
}

// Runs sorv with `operands` and `input` under ulimit -n 4 to 16, quiet and
// with -v, and expects what a run without a limit gives (`quiet`, `traced`)
// from 6 on, the one line below.
void expect_reports_under_limits(const std::vector<std::string>& operands, const std::string& input,
                                 const run_result& quiet, const run_result& traced) {
  scratch_dir tmp;
  for (long limit = 4; limit <= 16; limit++) {
    for (bool verbose : {false, true}) {
      SCOPED_TRACE("ulimit -n " + std::to_string(limit) + (verbose ? " with -v" : "") +
                   (operands.empty() ? "" : ", walked"));
      run_options o;
      if (verbose) o.args = {"-v"};
      o.args.insert(o.args.end(), operands.begin(), operands.end());
      o.input = input;
      o.env = {"TMP=" + tmp.path};
      o.open_files_limit = limit;
      run_result r = run_sorv(o);
      if (r.status == 127 && r.err.find("error while loading shared libraries") != std::string::npos) continue;
      EXPECT_EQ(r.signal, 0);
      if (limit < 6) {
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "too few file descriptors: 3 needed, " + std::to_string(limit - 3) + " free\n");
      } else {
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, quiet.out);
        EXPECT_EQ(r.err, verbose ? traced.err : "");
      }
      EXPECT_TRUE(entries_starting(tmp.path, "srv").empty());
    }
  }
}

// Every descriptor of the run comes out of what the limit leaves: from
// the least limit accepted up, files in many folders and buckets of
// several sizes (read side by side, in batches of rings, by helpers),
// listed on standard input or walked from the top folder, give exactly
// the report and the -v lines of a run without a limit, status 0 and
// nothing else on standard error; below it, the one line.
TEST_F(Faults, DescriptorLimitsAcrossFoldersAndBuckets) {
  std::string list;
  for (const std::string& path : descriptor_tree(tree)) list += path + "\n";
  for (bool walked : {false, true}) {
    std::vector<std::string> operands;
    if (walked) operands = {tree.path};
    std::vector<std::string> traced_args = {"-v"};
    traced_args.insert(traced_args.end(), operands.begin(), operands.end());
    run_result quiet = run_sorv(operands, walked ? "" : list, tmp.path);
    run_result traced = run_sorv(traced_args, walked ? "" : list, tmp.path);
    ASSERT_EQ(quiet.status, 0);
    ASSERT_EQ(quiet.err, "");
    ASSERT_EQ(std::count(quiet.out.begin(), quiet.out.end(), '\n'), 20 * 3 + 100 * 3 + 5 * 4 + 3 * 3 + 14 * 3 + 1);
    ASSERT_EQ(traced.status, 0);
    ASSERT_EQ(traced.out, quiet.out);
    expect_reports_under_limits(operands, walked ? "" : list, quiet, traced);
  }
}

// Real address-space limits (ulimit -v) in the child, from the least the
// program starts with upwards: every run writes either the full report
// with status 0, or a line and status 1; never a partial report with 0,
// never a crash.
TEST_F(Faults, MemoryLimits) {
  if (under_address_sanitizer()) GTEST_SKIP() << "ASan and TSan cannot start under ulimit -v";
  make_dir(tree.at("wide"));
  std::string wide_list, whole_list;
  for (int i = 0; i < 60000; i++) {
    write_file(tree.at("wide/" + std::to_string(i)), "");
    whole_list += tree.at("wide/" + std::to_string(i)) + "\n";
  }
  for (const char* name : {"x1", "y1", "x2", "y2"}) {
    write_file(tree.at(std::string("wide/") + name), std::string(100, name[0]));
    wide_list += tree.at(std::string("wide/") + name) + "\n";
  }
  whole_list += wide_list;
  const std::string pairs_list = pairs_tree(tree, 1100);
  // A tree of many folders, walked as an operand: the walk may read it
  // ahead on threads.
  make_dir(tree.at("folders"));
  for (int i = 0; i < 40; i++) {
    make_dir(tree.at("folders/" + std::to_string(i)));
    for (int j = 0; j < 12; j++) {
      std::string d = "folders/" + std::to_string(i) + "/" + std::to_string(j);
      make_dir(tree.at(d));
      for (int k = 0; k < 4; k++) write_file(tree.at(d + "/" + std::to_string(k)), std::to_string(k % 2));
    }
  }
  const std::string no_list;
  // Buckets of several sizes read side by side, in rings and by helpers,
  // with the cache: its threads and its store take memory of their own.
  std::string buckets_list;
  for (const std::string& path : descriptor_tree(tree)) buckets_list += path + "\n";
  const std::string cache = "--cache=" + tree.at("limits.sqlite");
  // The least limit under which the program starts at all.
  long start_kib = 512;
  for (;; start_kib += 256) {
    ASSERT_LT(start_kib, 256 * 1024) << "the program never starts";
    run_options o;
    o.args = {"-?"};
    o.address_space_kib = start_kib;
    if (run_sorv(o).status == 0) break;
  }
  // Small lists may need no more than the program starts with; a list
  // of 60,004 files needs its nodes, so some limits must refuse it.
  struct corpus {
    const char* what;
    std::vector<std::string> args;
    const std::string& list;
    bool some_limit_too_low;
  };
  const std::vector<corpus> corpora = {
      {"four files of a wide directory", {"-l"}, wide_list, false},
      {"a wide directory, every file", {"-m"}, whole_list, true},
      {"pairs", {}, pairs_list, false},
      {"pairs with -v", {"-v"}, pairs_list, false},
      {"480 folders walked", {"-m", tree.at("folders")}, no_list, false},
      {"a wide directory walked", {"-m", tree.at("wide")}, no_list, true},
      {"buckets of several sizes, with the cache", {cache}, buckets_list, false},
  };
  for (const corpus& c : corpora) {
    run_result full = run_sorv(c.args, c.list, tmp.path);
    ASSERT_EQ(full.status, 0);
    int complete = 0, said = 0;
    for (long kib = start_kib; kib < start_kib + 48 * 1024; kib += kib < start_kib + 8192 ? 256 : 4096) {
      SCOPED_TRACE(std::string(c.what) + ", ulimit -v " + std::to_string(kib));
      run_options o;
      o.args = c.args;
      o.input = c.list;
      o.env = {"TMP=" + tmp.path};
      o.address_space_kib = kib;
      run_result r = run_sorv(o);
      ASSERT_EQ(r.signal, 0);
      if (r.status == 0) {
        EXPECT_EQ(r.out, full.out);
        complete++;
      } else {
        EXPECT_EQ(r.status, 1);
        EXPECT_FALSE(r.err.empty());
        EXPECT_EQ(r.err.back(), '\n');
        said++;
      }
      EXPECT_TRUE(left_in_tmp().empty() || r.err.find("failed to make file list\n") != std::string::npos);
      for (const std::string& name : left_in_tmp()) unlink(tmp.at(name).c_str());
    }
    EXPECT_GT(complete, 0) << c.what;
    if (c.some_limit_too_low) {
      EXPECT_GT(said, 0) << c.what;
    }
  }
}

// Signals at random moments of many runs, from the start of the process
// to its end: while the list file is created, while the list is made,
// while reading threads check the files, while the report is written.
// Each run either ends by its signal or completes; no list file is ever
// left behind.
TEST_F(Faults, SignalsAtRandomMomentsLeaveNoListFile) {
  const std::string input = tree.at("input");
  write_file(input, pairs_tree(tree, 1100));
  const std::vector<int> signals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGALRM, SIGRTMIN};
  auto run_once = [&](long delay_us, int sig, int* status) {
    pid_t pid = fork();
    if (pid == 0) {
      int in = open(input.c_str(), O_RDONLY), out = open("/dev/null", O_WRONLY);
      dup2(in, 0);
      dup2(out, 1);
      dup2(out, 2);
      setenv("TMP", tmp.path.c_str(), 1);
      execl(SORV_BINARY, SORV_BINARY, nullptr);
      _exit(127);
    }
    auto start = std::chrono::steady_clock::now();
    if (sig != 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
      kill(pid, sig);
    }
    waitpid(pid, status, 0);
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
  };
  // The length of a whole run, the shortest of a few: the first run of a
  // process may take much longer than the next ones (caches, threads).
  int status = 0;
  long whole_run = LONG_MAX;
  for (int i = 0; i < 5; i++) {
    whole_run = std::min(whole_run, run_once(0, 0, &status));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::mt19937 random(12345);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int ended_by_signal = 0, runs = 0;
  for (; runs < 300 && std::chrono::steady_clock::now() < deadline; runs++) {
    long delay = long(random() % uint64_t(whole_run + whole_run / 5 + 1));
    int sig = signals[random() % signals.size()];
    SCOPED_TRACE("signal " + std::to_string(sig) + " after " + std::to_string(delay) + " us");
    long took = run_once(delay, sig, &status);
    bool by_signal = WIFSIGNALED(status) && WTERMSIG(status) == sig;
    EXPECT_TRUE(by_signal || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << status;
    ended_by_signal += by_signal;
    // A run that ended before its signal bounds a whole run too: the first
    // ones may have been measured while the machine was busier.
    if (!by_signal) whole_run = std::min(whole_run, took);
    ASSERT_TRUE(left_in_tmp().empty());
  }
  EXPECT_GT(ended_by_signal, runs / 2);
}

// Links planted in TMP under names like the list file's are never
// followed: the list file is a fresh regular file of mode 0600.
TEST_F(Faults, PlantedLinksInTmpAreNotFollowed) {
  std::string victim = file("victim", "do not touch\n");
  struct stat victim_before;
  ASSERT_EQ(stat(victim.c_str(), &victim_before), 0);
  const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (int i = 0; i < 2000; i++) {
    std::string name = "srv";
    unsigned x = unsigned(i) * 2654435761u;
    for (int k = 0; k < 6; k++, x /= 62) name += alphabet[x % 62];
    ASSERT_EQ(symlink(victim.c_str(), tmp.at(name).c_str()), 0);
  }
  std::string a = file("a", "x"), b = file("b", "x");
  live_run run({}, tmp.path, tree.at("report"));
  run.send(a + "\n" + b + "\n");
  ASSERT_TRUE(run.wait_until_idle());
  int regular = 0;
  for (const std::string& name : left_in_tmp()) {
    struct stat st;
    ASSERT_EQ(lstat(tmp.at(name).c_str(), &st), 0);
    if (S_ISREG(st.st_mode)) {
      regular++;
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
  }
  EXPECT_EQ(regular, 1);
  int status = run.finish();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(read_file(tree.at("report")), "---\n\t" + a + "\n\t" + b + "\n---\n");
  // The planted file is as it was: contents, length, mode and times.
  struct stat victim_after;
  ASSERT_EQ(stat(victim.c_str(), &victim_after), 0);
  EXPECT_EQ(read_file(victim), "do not touch\n");
  EXPECT_EQ(victim_after.st_size, victim_before.st_size);
  EXPECT_EQ(victim_after.st_mode, victim_before.st_mode);
  EXPECT_EQ(victim_after.st_mtim.tv_sec, victim_before.st_mtim.tv_sec);
  EXPECT_EQ(victim_after.st_mtim.tv_nsec, victim_before.st_mtim.tv_nsec);
  EXPECT_EQ(victim_after.st_ctim.tv_nsec, victim_before.st_ctim.tv_nsec);
  EXPECT_EQ(left_in_tmp().size(), 2000u);  // the links, and no list file
}

}  // namespace
