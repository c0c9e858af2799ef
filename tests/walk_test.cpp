// The walk on its own: what it hands the visitor, a directory whose
// reading fails part-way, the walk that stays on one file system, and the
// walk with threads reading ahead, which must visit and say exactly what
// the walk on one thread does.

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/settings.h"
#include "base/shortfall.h"
#include "support/fixture.h"
#include "walk/walk.h"

namespace {

std::vector<std::string> visited;
std::vector<long long> sizes;

int collect(const char* path, size_t len, const struct stat& st) {
  visited.emplace_back(path, len);
  sizes.push_back(st.st_size);
  return 1;
}

int stop_at_second(const char* path, size_t len, const struct stat& st) {
  collect(path, len, st);
  return visited.size() < 2;
}

// Fails with `fail_errno` after `entries_before_failure` entries.
int fail_errno = EIO;
int entries_before_failure = 0;
int entries_read = 0;
struct dirent* failing_read(DIR* dir) {
  if (entries_read == entries_before_failure) {
    errno = fail_errno;
    return nullptr;
  }
  struct dirent* e = readdir(dir);
  if (e != nullptr && e->d_name[0] != '.') entries_read++;
  return e;
}

class Walk : public ::testing::Test {
 protected:
  scratch_dir tree;
  void SetUp() override {
    visited.clear();
    sizes.clear();
  }
  void TearDown() override {
    walk_read_dir = readdir;
    one_file_system = 0;
    set_walk_threads(0);
    clear_shortfall();
  }
};

// Every entry as one whose type the file system does not tell, as some
// file systems give them: the walk must ask for the status itself.
struct dirent* untyped_read(DIR* dir) {
  struct dirent* e = readdir(dir);
  if (e != nullptr) e->d_type = DT_UNKNOWN;
  return e;
}

TEST_F(Walk, FilesWithTheirOwnSizes) {
  make_dir(tree.at("d"));
  write_file(tree.at("d/f"), "12345");
  write_file(tree.at("g"), "");
  std::string d = tree.at("d"), g = tree.at("g");
  const char* operands[] = {d.c_str(), g.c_str(), d.c_str()};
  EXPECT_EQ(walk_paths(operands, 3, collect), 1);
  EXPECT_EQ(visited, (std::vector<std::string>{d + "/f", g, d + "/f"}));
  EXPECT_EQ(sizes, (std::vector<long long>{5, 0, 5}));
}

TEST_F(Walk, VisitorStopsTheWalk) {
  for (const char* n : {"a", "b", "c"}) write_file(tree.at(n), "x");
  const char* operands[] = {tree.path.c_str(), tree.path.c_str()};
  EXPECT_EQ(walk_paths(operands, 2, stop_at_second), 0);
  EXPECT_EQ(visited.size(), 2u);
}

TEST_F(Walk, ReadingThatFailsPartWayIsSaidAndTheRestGoesOn) {
  struct failure_case {
    int err;
    int before;
    const char* reason;
  };
  const std::vector<failure_case> cases = {
      {EIO, 0, "Input/output error"}, {EIO, 1, "Input/output error"}, {ENOMEM, 2, "Cannot allocate memory"}};
  make_dir(tree.at("d"));
  for (const char* n : {"1", "2", "3"}) write_file(tree.at(std::string("d/") + n), "x");
  write_file(tree.at("later"), "y");
  std::string d = tree.at("d"), later = tree.at("later");
  for (const failure_case& fc : cases) {
    SCOPED_TRACE(fc.reason);
    visited.clear();
    fail_errno = fc.err;
    entries_before_failure = fc.before;
    entries_read = 0;
    walk_read_dir = failing_read;
    const char* operands[] = {d.c_str(), later.c_str()};
    start_capture(2);
    int walked = walk_paths(operands, 2, collect);
    std::string err = stop_capture(2);
    EXPECT_EQ(walked, 1);
    EXPECT_EQ(err, "cannot read directory " + d + ": " + fc.reason + "\n");
    EXPECT_TRUE(run_is_short());
    // What was read before the failure is kept; the next operand is walked.
    ASSERT_EQ(visited.size(), size_t(fc.before) + 1);
    EXPECT_EQ(visited.back(), later);
  }
}

// Mounts in the tree: a tmpfs with a directory in it, a file of the tmpfs
// bound in a file's place, a directory of the tree bound elsewhere in the
// tree (the same file system) and into the tmpfs (another one).
TEST_F(Walk, OneFileSystemEntersNoDirectoryOfAnother) {
  test_mounts mounts;
  std::string d = tree.at("d"), m = d + "/m", lm = tree.at("lm");
  for (const std::string& dir : {d, m, d + "/plain", d + "/same"}) make_dir(dir);
  if (geteuid() != 0 || !mounts.tmpfs(m)) GTEST_SKIP() << "cannot mount a tmpfs";
  make_dir(m + "/sub");
  make_dir(m + "/back");
  for (const std::string& f : {d + "/f", d + "/bound", d + "/plain/p", m + "/g", m + "/sub/h"}) write_file(f, "x");
  ASSERT_TRUE(mounts.bind(m + "/g", d + "/bound"));
  ASSERT_TRUE(mounts.bind(d + "/plain", d + "/same"));
  ASSERT_TRUE(mounts.bind(d + "/plain", m + "/back"));
  ASSERT_EQ(symlink("d/m", lm.c_str()), 0);
  struct fs_case {
    std::vector<std::string> operands;
    int stay;
    std::vector<std::string> files;  // sorted
  };
  const std::vector<fs_case> cases = {
      {{d}, 1, {d + "/bound", d + "/f", d + "/plain/p", d + "/same/p"}},
      {{d}, 0, {d + "/bound", d + "/f", d + "/m/back/p", d + "/m/g", d + "/m/sub/h", d + "/plain/p", d + "/same/p"}},
      // Each operand on its own file system, a link's after it is followed.
      {{m}, 1, {m + "/g", m + "/sub/h"}},
      {{lm}, 1, {lm + "/g", lm + "/sub/h"}},
      {{lm, d + "/plain"}, 1, {d + "/plain/p", lm + "/g", lm + "/sub/h"}},
      {{m + "/back"}, 1, {m + "/back/p"}},
      {{d + "/bound"}, 1, {d + "/bound"}},
  };
  for (auto reader : {readdir, untyped_read}) {
    walk_read_dir = reader;
    for (const fs_case& fc : cases) {
      SCOPED_TRACE(fc.operands[0] + (fc.stay ? " -x" : "") + (reader == readdir ? "" : " untyped"));
      visited.clear();
      one_file_system = fc.stay;
      std::vector<const char*> operands;
      for (const std::string& o : fc.operands) operands.push_back(o.c_str());
      start_capture(2);
      EXPECT_EQ(walk_paths(operands.data(), int(operands.size()), collect), 1);
      EXPECT_EQ(stop_capture(2), "");
      std::sort(visited.begin(), visited.end());
      EXPECT_EQ(visited, fc.files);
    }
  }
}

// ---- Threads reading ahead against a plain recursive walk ----

// A reader that fails with EIO in each directory named "badN" after N
// entries, whichever thread reads it: the count is kept for each open
// directory stream, under a lock.
std::mutex reads_lock;
std::map<DIR*, int> reads;
struct dirent* failing_by_name(DIR* dir) {
  char link[64], target[8192];
  int err = errno;  // the walk tells an end from a failure by errno
  snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd(dir));
  ssize_t n = readlink(link, target, sizeof target - 1);
  target[n > 0 ? n : 0] = '\0';
  errno = err;
  const char* base = strrchr(target, '/');
  base = base ? base + 1 : target;
  struct dirent* e = nullptr;
  std::lock_guard<std::mutex> hold(reads_lock);
  int& read_so_far = reads[dir];
  if (strncmp(base, "bad", 3) == 0 && read_so_far >= atoi(base + 3) + 2) {  // "." and ".." too
    errno = EIO;
  } else {
    e = readdir(dir);
    read_so_far++;
  }
  if (e == nullptr) reads.erase(dir);
  return e;
}

// Each visit as a line on standard error, between the lines the walk
// says, so that one capture holds the whole walk in its order.
std::vector<std::string> said_visits;
int say_visit(const char* path, size_t len, const struct stat& st) {
  fprintf(stderr, "visit %.*s %lld\n", int(len), path, static_cast<long long>(st.st_size));
  said_visits.emplace_back(path, len);
  return 1;
}
size_t stop_after = 0;
int say_visit_and_stop(const char* path, size_t len, const struct stat& st) {
  say_visit(path, len, st);
  return said_visits.size() < stop_after;
}

// The walk as plain recursion over full paths, each directory read whole
// and closed before its entries are handled: what the walk on one thread
// says and visits wherever paths are short.
void reference_walk(const std::string& path, struct dirent* (*reader)(DIR*), std::string& out) {
  DIR* d = opendir(path.c_str());
  if (d == nullptr) {
    out += "cannot read directory " + path + ": " + strerror(errno) + "\n";
    return;
  }
  struct entry {
    ino_t ino;
    std::string name;
    unsigned char type;
  };
  std::vector<entry> entries;
  for (;;) {
    errno = 0;
    struct dirent* e = reader(d);
    if (e == nullptr) break;
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) entries.push_back({e->d_ino, e->d_name, e->d_type});
  }
  if (errno != 0) out += "cannot read directory " + path + ": " + strerror(errno) + "\n";
  closedir(d);
  if (entries.size() > 10000)
    std::stable_sort(entries.begin(), entries.end(), [](const entry& a, const entry& b) { return a.ino < b.ino; });
  for (const entry& e : entries) {
    std::string full = path + "/" + e.name;
    if (e.type == DT_DIR) {
      reference_walk(full, reader, out);
      continue;
    }
    if (e.type != DT_REG && e.type != DT_UNKNOWN) continue;
    struct stat st;
    if (lstat(full.c_str(), &st) != 0) {
      if (errno != ENOENT) out += "cannot search " + full + ": " + strerror(errno) + "\n";
    } else if (S_ISREG(st.st_mode)) {
      out += "visit " + full + " " + std::to_string(st.st_size) + "\n";
    } else if (S_ISDIR(st.st_mode)) {
      reference_walk(full, reader, out);
    }
  }
}

// A tree with more directories than are read ahead at once: 300 small
// folders, a chain 40 deep, a folder of 700 entries with folders among
// its files (several pieces), one of 10,050 (taken by inode), names of
// any bytes, links, a fifo, an empty folder, and folders whose reading
// fails part-way ("badN") at the top, deep in the chain and in the wide
// part, the last read ahead of the walk.
void build_many_dirs(const scratch_dir& tree) {
  make_dir(tree.at("w"));
  for (int i = 0; i < 300; i++) {
    std::string d = tree.at("w/d" + std::to_string(i));
    make_dir(d);
    write_file(d + "/f", std::string(size_t(i % 7), 'x'));
    write_file(d + "/g", "g");
  }
  make_dir(tree.at("w/d250/bad1"));
  for (const char* n : {"p", "q", "r"}) write_file(tree.at(std::string("w/d250/bad1/") + n), n);
  std::string chain = tree.at("deep");
  make_dir(chain);
  for (int i = 0; i < 40; i++) {
    write_file(chain + "/file", std::to_string(i));
    chain += "/c";
    make_dir(chain);
  }
  make_dir(chain + "/bad0");
  write_file(chain + "/bad0/lost", "lost");
  make_dir(tree.at("big"));
  for (int i = 0; i < 700; i++) {
    if (i % 97 == 0) {
      make_dir(tree.at("big/sub" + std::to_string(i)));
      write_file(tree.at("big/sub" + std::to_string(i) + "/in"), "in");
    } else {
      write_file(tree.at("big/" + std::to_string(i)), std::string(size_t(i % 13), 'b'));
    }
  }
  make_dir(tree.at("huge"));
  for (int i = 0; i < 10050; i++) write_file(tree.at("huge/h" + std::to_string(i)), "");
  make_dir(tree.at("bad2"));
  for (const char* n : {"1", "2", "3", "4"}) write_file(tree.at(std::string("bad2/") + n), n);
  make_dir(tree.at("odd"));
  for (const char* n : {"new\nline", "\xff\xfe", " lead", "tab\there", "-x", "back\\slash"}) write_file(tree.at(std::string("odd/") + n), n);
  make_dir(tree.at("odd/\x01sub\x7f"));
  write_file(tree.at("odd/\x01sub\x7f/in"), "in");
  make_dir(tree.at("empty"));
  ASSERT_EQ(symlink("w", tree.at("link_to_dir").c_str()), 0);
  ASSERT_EQ(symlink("big/1", tree.at("link_to_file").c_str()), 0);
  ASSERT_EQ(mkfifo(tree.at("fifo").c_str(), 0600), 0);
}

struct walk_outcome {
  std::string said;  // visits and lines, in order
  int result;
  int short_run;
};

walk_outcome walk_with(const std::vector<std::string>& operands, int threads, walk_visitor visit) {
  said_visits.clear();
  clear_shortfall();
  set_walk_threads(threads);
  std::vector<const char*> ops;
  for (const std::string& o : operands) ops.push_back(o.c_str());
  start_capture(2);
  int result = walk_paths(ops.data(), int(ops.size()), visit);
  walk_outcome w{stop_capture(2), result, run_is_short()};
  set_walk_threads(0);
  return w;
}

TEST_F(Walk, ThreadsVisitAndSayWhatThePlainWalkDoes) {
  build_many_dirs(tree);
  const std::vector<std::string> operands = {tree.path, tree.at("w/d3"), tree.at("missing"), tree.at("big/1")};
  for (auto reader : {readdir, failing_by_name}) {
    std::string expected;
    reference_walk(tree.path, reader, expected);
    reference_walk(tree.at("w/d3"), reader, expected);
    expected += "cannot search " + tree.at("missing") + ": No such file or directory\n";
    expected += "visit " + tree.at("big/1") + " 1\n";
    ASSERT_NE(expected.find("visit " + tree.at("huge/h10049") + " 0\n"), std::string::npos);
    ASSERT_EQ(expected.find("cannot read directory") != std::string::npos, reader == failing_by_name);
    walk_read_dir = reader;
    for (int stay : {0, 1}) {
      one_file_system = stay;
      for (int threads : {1, 2, 4, 8}) {
        SCOPED_TRACE(std::to_string(threads) + " threads" + (stay ? ", -x" : "") +
                     (reader == readdir ? "" : ", failing reader"));
        walk_outcome w = walk_with(operands, threads, say_visit);
        EXPECT_EQ(w.result, 1);
        EXPECT_TRUE(w.said == expected) << "first difference at byte "
                                        << std::mismatch(w.said.begin(), w.said.end(), expected.begin(), expected.end()).first - w.said.begin();
        EXPECT_EQ(w.short_run, 1);  // the missing operand
      }
    }
  }
}

// Stopped anywhere, a walk with threads has visited and said what the
// walk on one thread had up to that visit, and nothing after it.
TEST_F(Walk, ThreadsStopWhereTheVisitorStops) {
  build_many_dirs(tree);
  walk_read_dir = failing_by_name;
  std::string expected;
  reference_walk(tree.path, failing_by_name, expected);
  size_t total = size_t(std::count(expected.begin(), expected.end(), '\n'));
  for (size_t stop : {size_t(1), size_t(2), size_t(300), size_t(650), size_t(11000), total - 10}) {
    for (int threads : {1, 4}) {
      SCOPED_TRACE("stop at visit " + std::to_string(stop) + ", " + std::to_string(threads) + " threads");
      stop_after = stop;
      walk_outcome w = walk_with({tree.path, tree.path}, threads, say_visit_and_stop);
      EXPECT_EQ(w.result, 0);
      ASSERT_EQ(said_visits.size(), stop);
      size_t end = expected.find("visit " + said_visits.back() + " ");
      ASSERT_NE(end, std::string::npos);
      EXPECT_TRUE(w.said == expected.substr(0, expected.find('\n', end) + 1));
    }
  }
}

// A chain of directories made and removed through descriptors: deeper
// than a path may name.
void make_chain(const std::string& top, int depth) {
  int fd = open(top.c_str(), O_RDONLY | O_DIRECTORY);
  for (int i = 0; i < depth && fd >= 0; i++) {
    int file = openat(fd, "f", O_WRONLY | O_CREAT, 0644);
    if (file >= 0) close(file);
    mkdirat(fd, "c", 0755);
    int next = openat(fd, "c", O_RDONLY | O_DIRECTORY);
    close(fd);
    fd = next;
  }
  if (fd >= 0) close(fd);
}
void remove_chain(const std::string& top, int depth) {
  std::vector<int> fds = {open(top.c_str(), O_RDONLY | O_DIRECTORY)};
  for (int i = 0; i < depth; i++) fds.push_back(openat(fds.back(), "c", O_RDONLY | O_DIRECTORY));
  for (int i = depth; i >= 0; i--) {
    unlinkat(fds[size_t(i)], "f", 0);
    if (i < depth) unlinkat(fds[size_t(i)], "c", AT_REMOVEDIR);
    close(fds[size_t(i)]);
  }
}

// A visitor that, every few visits, holds every free descriptor for a
// moment, as another part of the process might while the threads read
// ahead; it counts the times it found none left.
int squeezes = 0;
int squeezing_visit(const char* path, size_t len, const struct stat& st) {
  say_visit(path, len, st);
  if (said_visits.size() % 4 != 0) return 1;
  std::vector<int> held;
  for (int fd; (fd = dup(STDIN_FILENO)) >= 0;) held.push_back(fd);
  if (errno == EMFILE) squeezes++;
  std::this_thread::sleep_for(std::chrono::microseconds(300));
  for (int fd : held) close(fd);
  return 1;
}

// Descriptors held elsewhere for a moment fail no directory a thread
// reads ahead: one it cannot open for want of a descriptor is left to
// the walk, which opens it when its turn comes. The walk says and visits
// what the walk on one thread does.
TEST_F(Walk, DescriptorsHeldForAMomentFailNoDirectory) {
  build_many_dirs(tree);
  walk_read_dir = failing_by_name;
  rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = std::min(rlim_t(256), saved.rlim_max);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  walk_outcome one = walk_with({tree.path}, 1, say_visit);
  squeezes = 0;
  walk_outcome four = walk_with({tree.path}, 4, squeezing_visit);
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_GT(squeezes, 0);
  EXPECT_EQ(four.result, one.result);
  EXPECT_EQ(four.short_run, one.short_run);
  EXPECT_EQ(four.said, one.said);
  EXPECT_EQ(one.said.find("Too many open files"), std::string::npos);
}

// Under open-file limits from the least a walk needs up, the threads
// walk everything the walk on one thread walks, a chain deeper than the
// limit and paths too long to name included, and say the same.
TEST_F(Walk, ThreadsKeepToTheOpenFileLimit) {
  build_many_dirs(tree);
  make_dir(tree.at("chain"));
  const int depth = 2100;  // its paths pass 4,096 bytes
  make_chain(tree.at("chain"), depth);
  walk_read_dir = failing_by_name;
  rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  for (rlim_t limit : {rlim_t(12), rlim_t(40), rlim_t(48), rlim_t(5000)}) {
    rlimit low = saved;
    low.rlim_cur = std::min(limit, saved.rlim_max);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    walk_outcome one = walk_with({tree.path}, 1, say_visit);
    walk_outcome four = walk_with({tree.path}, 4, say_visit);
    setrlimit(RLIMIT_NOFILE, &saved);
    SCOPED_TRACE("ulimit -n " + std::to_string(limit));
    EXPECT_EQ(four.result, one.result);
    EXPECT_EQ(four.short_run, one.short_run);
    EXPECT_EQ(four.said, one.said);
    EXPECT_EQ(one.said.find("Too many open files"), std::string::npos);
    // With a descriptor for each folder of the chain every file in it is
    // visited; with few, those past what a path may name are said.
    size_t chain_files = size_t(std::count_if(said_visits.begin(), said_visits.end(), [&](const std::string& v) {
      return v.compare(0, tree.at("chain/").size(), tree.at("chain/")) == 0;
    }));
    if (limit >= 5000) EXPECT_EQ(chain_files, size_t(depth));
    else EXPECT_LT(chain_files, size_t(depth));
  }
  remove_chain(tree.at("chain"), depth);
}

// 1,900 nested folders under limits that leave a few dozen descriptors:
// the threads fill them with folders read ahead, and now and then (as
// timing has it) the walk has them give all back for a descriptor of its
// own and read again what they held. Every run says what the plain walk
// does.
TEST_F(Walk, ThreadsGiveBackWhatTheyReadAheadForTheWalksOwnDescriptor) {
  for (int i = 0; i < 100; i++) {
    make_dir(tree.at("a" + std::to_string(i)));
    for (int j = 0; j < 6; j++) {
      std::string d = "a" + std::to_string(i) + "/b" + std::to_string(j);
      make_dir(tree.at(d));
      write_file(tree.at(d + "/f"), "");
      write_file(tree.at(d + "/g"), "g");
      for (int k = 0; k < 2; k++) {
        make_dir(tree.at(d + "/bad" + std::to_string(k)));
        write_file(tree.at(d + "/bad" + std::to_string(k) + "/h"), "hh");
      }
    }
  }
  walk_read_dir = failing_by_name;
  std::string expected;
  reference_walk(tree.path, failing_by_name, expected);
  rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  for (int run = 0; run < 24; run++) {
    rlimit low = saved;
    low.rlim_cur = std::min(rlim_t(40 + run % 4 * 3), saved.rlim_max);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    walk_outcome w = walk_with({tree.path}, 4, say_visit);
    setrlimit(RLIMIT_NOFILE, &saved);
    SCOPED_TRACE("run " + std::to_string(run) + ", ulimit -n " + std::to_string(low.rlim_cur));
    ASSERT_TRUE(w.said == expected);
    ASSERT_EQ(w.result, 1);
  }
}

}  // namespace
