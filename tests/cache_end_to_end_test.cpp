// --cache in the built binary: every report style and option, lists and
// operands give the output, error lines and exit status of a run without
// it, the first time and again; where the cache lives and how it is made;
// a cache that cannot be used is said in one line and the run goes on;
// runs at once on one cache.

#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "support/fixture.h"

namespace {

// Entries are made only of files whose ctime is 2 s older than the read.
void let_files_settle() { std::this_thread::sleep_for(std::chrono::milliseconds(2100)); }

std::vector<std::string> plus(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The number of entries in the cache at `db`, -1 when it cannot be read.
long entries_in(const std::string& db) {
  sqlite3* h = nullptr;
  long n = -1;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(h, "SELECT count(*) FROM files", -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
      n = sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
  }
  sqlite3_close(h);
  return n;
}

class CacheRuns : public ::testing::Test {
 protected:
  scratch_dir tmp, tree, home;
  std::vector<std::string> paths;
  std::string list, list0, db;
  // Groups of every kind the report shows: small, 4 to 16 KiB, large with
  // equal edges, empty files, a hard link, one name twice in the lists.
  void SetUp() override {
    db = home.at("c.sqlite");
    make_dir(tree.at("sub"));
    std::string large = pattern(100000, 3), large2 = large;
    large2[50000] ^= 1;
    const std::vector<std::pair<std::string, std::string>> files = {
        {"a", "same\n"}, {"sub/b", "same\n"}, {"c", "diff\n"},       {"m1", pattern(9000, 1)},
        {"sub/m2", pattern(9000, 1)},         {"m3", pattern(9000, 2)}, {"l1", large},
        {"sub/l2", large},                    {"l3", large2},          {"e1", ""},
        {"e2", ""},                           {"alone", "only one of its size"}};
    for (const auto& [name, contents] : files) {
      write_file(tree.at(name), contents);
      paths.push_back(tree.at(name));
    }
    ASSERT_EQ(link(tree.at("l1").c_str(), tree.at("sub/l1-link").c_str()), 0);
    paths.push_back(tree.at("sub/l1-link"));
    paths.push_back(tree.at("a"));
    for (const std::string& p : paths) {
      list += p + "\n";
      list0 += p + std::string(1, '\0');
    }
  }
  run_result run(const std::vector<std::string>& args, const std::string& input, const std::vector<std::string>& env = {}) {
    run_options o;
    o.args = args;
    o.input = input;
    o.env = plus({"TMP=" + tmp.path, "HOME=" + home.path}, env);
    return run_sorv(o);
  }
};

void expect_same(const run_result& got, const run_result& want) {
  EXPECT_EQ(got.out, want.out);
  EXPECT_EQ(got.err, want.err);
  EXPECT_EQ(got.status, want.status);
}

TEST_F(CacheRuns, EveryStyleAndOptionReportsAsWithout) {
  let_files_settle();
  struct style {
    std::vector<std::string> args;
    bool nul;  // the list separated by zero bytes
  };
  const std::vector<style> styles = {{{}, false},         {{"-l"}, false},       {{"-0"}, true},
                                     {{"-p"}, false},     {{"-n"}, false},       {{"-m"}, false},
                                     {{"-e"}, false},     {{"-p", "-n", "-l"}, false},
                                     {{"-0", "-p", "-m"}, true}, {{"-x"}, false}};
  for (const style& s : styles) {
    for (bool operands : {false, true}) {
      SCOPED_TRACE(testing::PrintToString(s.args) + (operands ? " operands" : " list"));
      unlink(db.c_str());
      std::vector<std::string> args = s.args;
      std::string input = s.nul ? list0 : list;
      if (operands) {
        args.push_back(tree.path);
        input = "";
      }
      run_result plain = run(args, input);
      EXPECT_EQ(plain.status, 0);
      std::vector<std::string> cached = plus({"--cache=" + db}, args);
      expect_same(run(cached, input), plain);
      EXPECT_GT(entries_in(db), 0);
      expect_same(run(cached, input), plain);
      expect_same(run(plus({"--cache"}, args), input, {"XDG_CACHE_HOME=" + home.at("xdg")}), plain);
      expect_same(run(plus({"--cache"}, args), input, {"XDG_CACHE_HOME=" + home.at("xdg")}), plain);
    }
  }
}

// Random trees changed between runs (contents rewritten with the size
// and mtime put back, files added, removed, renamed, linked, grown), one
// cache across every round: each style and option, over a list and over
// the tree's folder, reports as a run without the cache.
TEST_F(CacheRuns, RandomTreesChangedBetweenRunsReportAsWithoutInEveryStyle) {
  std::mt19937 rng(29);
  const size_t sizes[] = {0, 3, 700, 5000, 20000, 70000};
  auto contents = [](size_t size, unsigned which) {
    std::string x = pattern(size, which / 2);
    if (which % 2 && size > 0) x[size / 2] ^= 1;  // the same edges, another middle
    return x;
  };
  auto name = [&](unsigned i) { return tree.at((i % 3 == 0 ? "sub/r" : "r") + std::to_string(i)); };
  const unsigned NAMES = 40;
  for (unsigned i = 0; i < NAMES; i += 2) write_file(name(i), contents(sizes[rng() % 6], rng() % 4));
  const std::vector<std::vector<std::string>> styles = {{}, {"-l"}, {"--json"}, {"-0"}, {"-p"}, {"-n", "-e"}, {"-m"}};
  for (int round = 0; round < 4; round++) {
    for (int k = 0; k < 12; k++) {
      std::string path = name(rng() % NAMES), other = name(rng() % NAMES);
      struct stat st;
      bool exists = stat(path.c_str(), &st) == 0;
      switch (rng() % 8) {
        case 0: write_file(path, contents(sizes[rng() % 6], rng() % 4)); break;
        case 1:
        case 2:
        case 3:  // another of its size's contents, the size and mtime put back
          if (exists) {
            std::string now = read_file(path), next;
            do next = contents(size_t(st.st_size), rng() % 4);
            while (next == now && st.st_size > 0);
            write_file(path, next);
            restore_mtime(path, st);
          }
          break;
        case 4: unlink(path.c_str()); break;
        case 5: rename(path.c_str(), other.c_str()); break;
        case 6: link(path.c_str(), other.c_str()); break;
        default:
          if (exists) write_file(path, read_file(path) + "+");
      }
    }
    let_files_settle();
    std::string names, names0;
    for (unsigned i = 0; i < NAMES; i++)
      if (access(name(i).c_str(), F_OK) == 0) {
        names += name(i) + "\n";
        names0 += name(i) + std::string(1, '\0');
      }
    for (const std::vector<std::string>& style : styles)
      for (bool operands : {false, true}) {
        SCOPED_TRACE(testing::Message() << "round " << round << " " << testing::PrintToString(style)
                                        << (operands ? " operands" : " list"));
        std::vector<std::string> args = style;
        if (operands) args.push_back(tree.path);
        std::string input = operands ? "" : style == std::vector<std::string>{"-0"} ? names0 : names;
        run_result plain = run(args, input);
        expect_same(run(plus({"--cache=" + db}, args), input), plain);
        expect_same(run(plus({"--cache=" + db}, args), input), plain);
      }
  }
  EXPECT_GT(entries_in(db), 0);
}

// A file that cannot be opened: the cache opens every candidate, so the
// "failed" lines and the -e names are those of a run without it.
TEST_F(CacheRuns, UnopenableFilesAreFoundAsWithout) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  write_file(tree.at("sub/locked"), "same\n");
  chmod(tree.at("sub/locked").c_str(), 0);
  for (const std::string& dir : {tree.path, tree.at("sub"), home.path, tmp.path}) chmod(dir.c_str(), 0777);
  // Files this young are stored only when read under a lease, which
  // their owner may take.
  for (const std::string& p : paths) ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0);
  let_files_settle();
  std::string with_locked = list + tree.at("sub/locked") + "\n";
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"-e"}, {"-l", "-e"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    unlink(db.c_str());
    run_options o;
    o.args = args;
    o.input = with_locked;
    o.uid = 65534;
    o.env = {"TMP=" + tmp.path};
    run_result plain = run_sorv(o);
    if (!args.empty()) {
      EXPECT_NE(plain.err, "");  // -e names it
    }
    o.args = plus({"--cache=" + db}, args);
    for (int again = 0; again < 3; again++) expect_same(run_sorv(o), plain);
    EXPECT_GT(entries_in(db), 0);
  }
}

// Files the cache knows unchanged that the user of a re-run may not open
// (stored by a run of their owner): opened, never read, they are failed
// and named as without the cache.
TEST_F(CacheRuns, KnownFilesTheUserCannotOpenAreFoundAsWithout) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  for (const char* name : {"sub/b", "m3", "l1"}) chmod(tree.at(name).c_str(), 0600);
  for (const std::string& dir : {tree.path, tree.at("sub"), home.path, tmp.path}) chmod(dir.c_str(), 0777);
  let_files_settle();
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"-e"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    unlink(db.c_str());
    run_options o;
    o.args = args;
    o.input = list;
    o.uid = 65534;
    o.env = {"TMP=" + tmp.path};
    run_result plain = run_sorv(o);
    EXPECT_NE(plain.err, "");
    run({"--cache=" + db}, list);  // by root, who reads them all
    ASSERT_GT(entries_in(db), 0);
    for (const char* end : {"", "-wal", "-shm"}) chmod((db + end).c_str(), 0666);
    o.args = plus({"--cache=" + db}, args);
    expect_same(run_sorv(o), plain);
  }
}

TEST_F(CacheRuns, VerboseNeitherReadsNorMakesTheCache) {
  let_files_settle();
  run_result plain = run({"-v"}, list);
  EXPECT_NE(plain.err, "");
  expect_same(run({"--cache=" + db, "-v"}, list), plain);
  expect_same(run({"-v", "--cache"}, list, {"XDG_CACHE_HOME=" + home.at("xdg")}), plain);
  EXPECT_NE(access(db.c_str(), F_OK), 0);
  EXPECT_NE(access(home.at("xdg").c_str(), F_OK), 0);
  // After the first argument that is no option, --cache is ignored like any other.
  expect_same(run({"-y", "--cache=" + db}, list), run({"-y"}, list));
  EXPECT_NE(access(db.c_str(), F_OK), 0);
}

TEST_F(CacheRuns, TheCacheLivesInTheUsersCacheFolderMadePrivate) {
  struct place {
    std::vector<std::string> env;
    std::string file;
  };
  const std::vector<place> places = {
      {{"XDG_CACHE_HOME=" + home.at("xdg")}, home.at("xdg/sorv/cache.sqlite")},
      {{}, home.at(".cache/sorv/cache.sqlite")},
      {{"XDG_CACHE_HOME=relative"}, home.at(".cache/sorv/cache.sqlite")},  // only an absolute one counts
  };
  run_result plain = run({}, list);
  for (const place& p : places) {
    SCOPED_TRACE(p.file);
    expect_same(run({"--cache"}, list, p.env), plain);
    struct stat st;
    ASSERT_EQ(stat(p.file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string dir = p.file.substr(0, p.file.rfind('/'));
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  EXPECT_EQ(access((tree.path + "/relative").c_str(), F_OK), -1);
  // No home at all: said, and the run goes on.
  run_options o;
  o.args = {"--cache"};
  o.input = list;
  o.env = {"TMP=" + tmp.path, "HOME=", "XDG_CACHE_HOME="};
  run_result r = run_sorv(o);
  EXPECT_EQ(r.out, plain.out);
  EXPECT_EQ(r.err, "cannot use cache: neither XDG_CACHE_HOME nor HOME is set\n");
  EXPECT_EQ(r.status, 0);
}

// A file younger than the lease margin is stored only when read under a
// lease, which another user's process may not take: run as another user,
// only the files it owns are stored; the reports are the same either way.
TEST_F(CacheRuns, YoungFilesOfAnotherOwnerAreNotStored) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  for (const std::string& dir : {tree.path, tree.at("sub"), home.path, tmp.path}) chmod(dir.c_str(), 0777);
  let_files_settle();
  run_options o;
  o.input = list;
  o.uid = 65534;
  o.env = {"TMP=" + tmp.path};
  run_result plain = run_sorv(o);
  o.args = {"--cache=" + db};
  expect_same(run_sorv(o), plain);
  EXPECT_EQ(entries_in(db), 0);
  ASSERT_EQ(chown(tree.at("a").c_str(), 65534, 65534), 0);
  ASSERT_EQ(chown(tree.at("sub/b").c_str(), 65534, 65534), 0);
  let_files_settle();  // a chown stamps ctime
  expect_same(run_sorv(o), plain);
  EXPECT_EQ(entries_in(db), 2);
}

TEST_F(CacheRuns, ACacheThatCannotBeUsedIsSaidInOneLine) {
  write_file(home.at("garbage"), std::string(10000, 'g'));
  make_dir(home.at("folder"));
  struct bad_cache {
    std::string file;
    std::string reason;
  };
  const std::vector<bad_cache> cases = {
      {home.at("garbage"), "file is not a database"},
      {home.at("missing/c.sqlite"), "No such file or directory"},
      {home.at("folder"), "Is a directory"},
      {"", "No such file or directory"},
  };
  for (const bad_cache& c : cases) {
    SCOPED_TRACE(c.file);
    for (const char* style : {"-r", "-l", "-m"}) {
      run_result r = run({"--cache=" + c.file, style}, list);
      EXPECT_EQ(r.out, run({style}, list).out);
      EXPECT_EQ(r.err, "cannot use cache " + c.file + ": " + c.reason + "\n");
      EXPECT_EQ(r.status, 0);
    }
  }
  EXPECT_EQ(read_file(home.at("garbage")), std::string(10000, 'g'));
}

TEST_F(CacheRuns, AnUnwritableCacheIsSaidAndLeftAlone) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  let_files_settle();
  for (const std::string& dir : {tree.path, tree.at("sub"), home.path, tmp.path}) chmod(dir.c_str(), 0777);
  run_options o;
  o.input = list;
  o.uid = 65534;
  o.env = {"TMP=" + tmp.path};
  run_result plain = run_sorv(o);
  // A folder it may not write in, and a cache file it may only read.
  make_dir(home.at("closed"));
  chmod(home.at("closed").c_str(), 0555);
  o.args = {"--cache=" + home.at("closed/c.sqlite")};
  run_result r = run_sorv(o);
  EXPECT_EQ(r.out, plain.out);
  EXPECT_EQ(r.err, "cannot use cache " + home.at("closed/c.sqlite") + ": Permission denied\n");
  EXPECT_EQ(r.status, 0);
  o.args = {"--cache=" + db};
  expect_same(run_sorv(o), plain);
  ASSERT_EQ(chown(db.c_str(), 0, 0), 0);
  chmod(db.c_str(), 0644);
  r = run_sorv(o);
  EXPECT_EQ(r.out, plain.out);
  EXPECT_EQ(r.err, "cannot use cache " + db + ": Permission denied\n");
  EXPECT_EQ(r.status, 0);
}

TEST_F(CacheRuns, ALowOpenFileLimitLeavesTheCacheNotTheReport) {
  let_files_settle();
  for (long limit : {6L, 7L, 8L, 9L, 12L}) {
    SCOPED_TRACE(limit);
    unlink(db.c_str());
    run_options o;
    o.input = list;
    o.env = {"TMP=" + tmp.path};
    o.open_files_limit = limit;
    run_result plain = run_sorv(o);
    o.args = {"--cache=" + db};
    for (int again = 0; again < 2; again++) {
      run_result r = run_sorv(o);
      EXPECT_EQ(r.out, plain.out);
      EXPECT_EQ(r.status, plain.status);
      // Either the cache is used and nothing is said, or one line says it is not.
      if (r.err != plain.err) {
        EXPECT_EQ(r.err.rfind("cannot use cache " + db + ": ", 0), 0u) << r.err;
      }
    }
  }
}

TEST_F(CacheRuns, RunsAtOnceOnOneCache) {
  let_files_settle();
  run_result plain = run({}, list);
  for (int round = 0; round < 2; round++) {
    std::vector<run_result> results(8);
    std::vector<std::thread> runs;
    for (size_t i = 0; i < results.size(); i++)
      runs.emplace_back([&, i] { results[i] = run({"--cache=" + db}, list); });
    for (std::thread& t : runs) t.join();
    for (const run_result& r : results) expect_same(r, plain);
  }
  expect_same(run({"--cache=" + db}, list), plain);
  EXPECT_GT(entries_in(db), 0);
}

// A run's close leaves its last commit in the store's journal: the next
// run reads the store through it, as it reads a journal that a run killed
// part way left, with its last transaction unfinished.
TEST_F(CacheRuns, AJournalLeftByARunIsReadRightByTheNext) {
  let_files_settle();
  run_result plain = run({}, list);
  expect_same(run({"--cache=" + db}, list), plain);
  EXPECT_EQ(access((db + "-wal").c_str(), F_OK), 0) << "the first run's last commit is left in the journal";
  long stored = entries_in(db);
  EXPECT_GT(stored, 0);
  for (int again = 0; again < 3; again++) {
    expect_same(run({"--cache=" + db}, list), plain);
    EXPECT_EQ(entries_in(db), stored);
  }
}

// Starts sorv on `list_path` with --cache=`db` and kills it after `ms`.
void kill_run_after(const std::string& list_path, const std::string& db, const std::string& tmp, int ms) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int in = open(list_path.c_str(), O_RDONLY);
    int out = open((tmp + "/killed.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    setenv("TMP", tmp.c_str(), 1);
    std::string cache = "--cache=" + db;
    char* argv[] = {const_cast<char*>(SORV_BINARY), const_cast<char*>(cache.c_str()), nullptr};
    execv(SORV_BINARY, argv);
    _exit(127);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
}

// Runs killed at any moment (opening the store, writing its entries,
// committing, copying the journal, closing) leave a store that the next
// run reads right, saying nothing.
TEST_F(CacheRuns, RunsKilledAtAnyMomentLeaveAStoreTheNextReadsRight) {
  std::string big = list;
  for (int i = 0; i < 3000; i++) {
    std::string name = tree.at("many" + std::to_string(i));
    write_file(name, pattern(20 + i % 40, unsigned(i % 97)));
    big += name + "\n";
  }
  write_file(home.at("big.list"), big);
  let_files_settle();
  run_result plain = run({}, big);
  run_result whole = run({"--cache=" + home.at("whole.sqlite")}, big);
  expect_same(whole, plain);
  for (int ms : {0, 2, 5, 10, 20, 40, 80, 160}) {
    SCOPED_TRACE("killed after " + std::to_string(ms) + " ms");
    kill_run_after(home.at("big.list"), db, tmp.path, ms);
    expect_same(run({"--cache=" + db}, big), plain);
    EXPECT_GE(entries_in(db), 0);
  }
}

}  // namespace
