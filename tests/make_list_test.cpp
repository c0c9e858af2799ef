#include "listfile/make_list.h"

#include <fcntl.h>
#include <cerrno>
#include <cstdio>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/progress.h"
#include "sizes/size_lookup.h"
#include "sizes/batch_lookup.h"

#include "listfile/list_file.h"
#include "base/settings.h"
#include "support/fixture.h"

namespace {

struct built_list {
  int result;
  std::vector<std::string> names;
  std::vector<uint64_t> sizes;
  std::string err;
};

built_list build(const std::string& input) {
  built_list b;
  int fd = input_fd(input);
  start_capture(2);
  b.result = make_list(fd);
  b.err = stop_capture(2);
  close(fd);
  list_record r;
  for (uint32_t i = 0; read_record(i, &r) != nullptr; i++) {
    b.names.push_back(r.name);
    b.sizes.push_back(record_size(r));
  }
  close_list();
  return b;
}

// A path of exactly `len` bytes under `dir`, made of nested directories of
// at most 200-byte names, naming a real file of `size` bytes.
std::string long_path(const std::string& dir, size_t len, size_t size) {
  std::string path = dir;
  while (len - path.size() > 201) {
    path += "/" + std::string(200, 'd');
    make_dir(path);
  }
  path += "/" + std::string(len - path.size() - 1, 'f');
  write_file(path, std::string(size, 'x'));
  return path;
}

class MakeList : public ::testing::Test {
 protected:
  scratch_dir tmp, tree;
  void SetUp() override {
    set_tmp(tmp.path);
    verbose = 0;
    write_file(tree.at("a.txt"), std::string(300, 'a'));
    write_file(tree.at("b c"), "bc");
    write_file(tree.at("empty"), "");
  }
  void TearDown() override {
    verbose = skip_empty = one_name = use_cache = 0;
    set_lookup_threads(0);
  }
};

// With the cache in use, each record whose path leaves room keeps the
// file's status as listed, from standard input and from the walk alike;
// a path too long for it keeps none, and without the cache, or under -v,
// the bytes after every path stay 0 as ever.
TEST_F(MakeList, RecordsKeepTheListedStatusOnlyForTheCache) {
  const size_t room = NAME_SIZE - 1 - LISTED_STATUS_BYTES;  // the longest path with a status
  make_dir(tree.at("x"));
  make_dir(tree.at("y"));
  const std::string fits = long_path(tree.at("x"), room, 7), over = long_path(tree.at("y"), room + 1, 7);
  const std::string a = tree.at("a.txt");
  struct status_case {
    const char* what;
    int cache, verbose_on, walk;
    bool kept;
  };
  const status_case cases[] = {
      {"cache, list", 1, 0, 0, true},   {"cache, walk", 1, 0, 1, true},   {"no cache", 0, 0, 0, false},
      {"no cache, walk", 0, 0, 1, false}, {"cache under -v", 1, 1, 0, false},
  };
  for (const status_case& c : cases) {
    SCOPED_TRACE(c.what);
    use_cache = c.cache;
    verbose = c.verbose_on;
    start_capture(2);
    if (c.walk) {
      const char* operands[] = {tree.path.c_str()};
      ASSERT_EQ(make_list_of_paths(operands, 1), 1);
    } else {
      int fd = input_fd(a + "\n" + fits + "\n" + over + "\n");
      ASSERT_EQ(make_list(fd), 1);
      close(fd);
    }
    stop_capture(2);
    std::set<std::string> seen;
    list_record r;
    for (uint32_t i = 0; read_record(i, &r) != nullptr; i++) {
      std::string name = r.name;
      seen.insert(name);
      size_t len = name.size();
      listed_status got{};
      bool has = listed_status_of(r.name, &got) != 0;
      bool blank = std::all_of(r.name + len, r.name + NAME_SIZE, [](char ch) { return ch == 0; });
      if (!c.kept || len > room) {
        EXPECT_FALSE(has) << name.size();
        EXPECT_TRUE(blank) << name.size();
        continue;
      }
      struct stat st;
      ASSERT_EQ(stat(r.name, &st), 0);
      ASSERT_TRUE(has) << name.size();
      EXPECT_EQ(got.dev, uint64_t(st.st_dev));
      EXPECT_EQ(got.ino, uint64_t(st.st_ino));
      EXPECT_EQ(got.mtime, int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);
      EXPECT_EQ(got.ctime, int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec);
      // The birth time as the cache's own statuses take it: 0 where none is kept.
      struct statx sx;
      ASSERT_EQ(statx(AT_FDCWD, r.name, 0, STATX_BTIME, &sx), 0);
      EXPECT_EQ(got.btime, (sx.stx_mask & STATX_BTIME) ? int64_t(sx.stx_btime.tv_sec) * 1000000000 + sx.stx_btime.tv_nsec : 0);
    }
    EXPECT_TRUE(seen.count(fits) && seen.count(over) && seen.count(a));
    close_list();
  }
}

TEST_F(MakeList, LinesBecomeRecordsInOrder) {
  const std::string a = tree.at("a.txt"), bc = tree.at("b c"), e = tree.at("empty");
  struct line_case {
    const char* what;
    std::string input;
    std::vector<std::string> names;
  };
  const std::vector<line_case> cases = {
      {"empty input", "", {}},
      {"plain lines", a + "\n" + bc + "\n" + e + "\n", {a, bc, e}},
      {"missing files dropped", tree.at("nope") + "\n" + a + "\n" + tree.at("zz/q") + "\n", {a}},
      {"repeated path twice", a + "\n" + a + "\n", {a, a}},
      {"last line without newline", a + "\n" + bc, {a, bc}},
      {"CRLF terminator", a + "\r\n" + bc + "\r\n", {a, bc}},
      {"lone CR at the end stays in the path", a + "\r", {}},
      {"CR inside a line stays", tree.path + "/a.\rtxt\n", {}},
      {"zero byte cuts the path", a + std::string("\0junk", 5) + "\n", {a}},
      {"blanks are part of the path", " " + a + "\n" + a + " \n" + bc + "\n", {bc}},
      {"empty lines", "\n\n" + a + "\n\n", {a}},
      {"directory is not a file", tree.path + "\n" + tree.path + "/\n", {}},
  };
  for (const line_case& c : cases) {
    SCOPED_TRACE(c.what);
    built_list b = build(c.input);
    EXPECT_EQ(b.result, 1);
    EXPECT_EQ(b.names, c.names);
    EXPECT_EQ(b.err, "");
  }
}

TEST_F(MakeList, VerboseShowsEachAcceptedPathWithItsSize) {
  verbose = 1;
  const std::string a = tree.at("a.txt");
  built_list b = build(a + "\n" + tree.at("missing") + "\n" + tree.at("empty") + "\n");
  EXPECT_EQ(b.result, 1);
  EXPECT_EQ(b.err, "<" + a + "> siz 300\n<" + tree.at("empty") + "> siz 0\n");
  EXPECT_EQ(b.sizes, (std::vector<uint64_t>{300, 0}));
}

TEST_F(MakeList, LineLengthLimit) {
  std::string p503 = long_path(tree.path, 503, 3);
  ASSERT_EQ(p503.size(), 503u);
  // A 504-byte line whose tail would name a real file if the line were
  // cut into pieces: the line is skipped whole.
  write_file(tree.at("f"), "tail");
  std::string p504 = p503 + "f";
  std::string p600 = p503 + std::string(97, 'g');

  built_list b = build(p503 + "\n" + p503 + "\r\n" + p504 + "\n" + p600 + "\r\n" + tree.at("a.txt") + "\n");
  EXPECT_EQ(b.result, 1);
  EXPECT_EQ(b.names, (std::vector<std::string>{p503, p503, tree.at("a.txt")}));
  EXPECT_EQ(b.sizes, (std::vector<uint64_t>{3, 3, 300}));
  EXPECT_EQ(b.err, "path too long: " + p503 + "...\npath too long: " + p503 + "...\n");

  // A long line without a final newline, and a huge one.
  b = build(std::string(100000, 'h') + "\n" + p600);
  EXPECT_EQ(b.names, std::vector<std::string>{});
  EXPECT_EQ(b.err, "path too long: " + std::string(503, 'h') + "...\npath too long: " + p503 + "...\n");
}

TEST_F(MakeList, ReadErrorIsNotEndOfInput) {
  int fd = open(tree.path.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  start_capture(2);
  int result = make_list(fd);
  std::string err = stop_capture(2);
  close(fd);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(err, "cannot read file list\n");
  // The list file stays, as after every failure to make the list.
  EXPECT_EQ(entries_starting(tmp.path, "srv").size(), 1u);
  close_list();
}

TEST_F(MakeList, ListFileThatCannotBeCreated) {
  set_tmp(tmp.at("missing"));
  int fd = input_fd(tree.at("a.txt") + "\n");
  start_capture(2);
  int result = make_list(fd);
  std::string err = stop_capture(2);
  close(fd);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(err, "failed to create list file\n");
}

// What the list must hold for `lines`, each looked up alone: the oracle for
// lists whose lines are looked up in batches.
built_list expected_list(const std::vector<std::string>& lines) {
  built_list b{1, {}, {}, ""};
  std::set<std::pair<dev_t, ino_t>> seen;
  for (const std::string& l : lines) {
    if (l.size() > MAX_PATH_LEN) {
      b.err += "path too long: " + l.substr(0, MAX_PATH_LEN) + "...\n";
      continue;
    }
    struct stat st;
    if (get_file_status(l.c_str(), &st, nullptr) != 1) continue;
    if (skip_empty && st.st_size == 0) continue;
    if (one_name && !seen.insert({st.st_dev, st.st_ino}).second) continue;
    b.names.push_back(l);
    b.sizes.push_back(uint64_t(st.st_size));
    if (verbose) b.err += "<" + l + "> siz " + std::to_string(st.st_size) + "\n";
  }
  return b;
}

// Lines read together are looked up together, on several threads: the
// records, their order and every line said are those of one lookup at a
// time, under each option that decides what is recorded.
TEST_F(MakeList, BatchesOfLinesGiveWhatLinesOneByOneGive) {
  std::vector<std::string> kinds;
  for (int i = 0; i < 40; i++) {
    kinds.push_back(tree.at("f" + std::to_string(i)));
    write_file(kinds.back(), std::string(size_t(i % 7), 'x'));
  }
  symlink("f3", tree.at("link").c_str());
  kinds.insert(kinds.end(), {tree.at("link"), tree.at("missing"), tree.path, tree.at("empty"), tree.at("a.txt"),
                             tree.at("f1/x"), long_path(tree.path, 503, 2), std::string(600, 'L')});
  std::vector<std::string> lines;
  std::string input;
  for (unsigned i = 0; i < 5000; i++) {
    lines.push_back(kinds[(i * 7919u) % kinds.size()]);
    input += lines.back() + "\n";
  }
  struct option_case {
    const char* what;
    int skip_empty, one_name, verbose;
  };
  const option_case cases[] = {{"plain", 0, 0, 0}, {"-n", 1, 0, 0}, {"-p", 0, 1, 0}, {"-p -n -v", 1, 1, 1}};
  for (const option_case& c : cases) {
    skip_empty = c.skip_empty;
    one_name = c.one_name;
    verbose = c.verbose;
    built_list want = expected_list(lines);
    for (int threads : {1, 4}) {
      SCOPED_TRACE(std::string(c.what) + ", threads " + std::to_string(threads));
      set_lookup_threads(threads);
      // Several threads: lists until a helper has had a share (the calling
      // thread may finish a batch before a helper wakes), each one checked.
      uint64_t helped = lookups_by_helpers();
      for (int tries = 0; tries == 0 || (threads > 1 && tries < 20 && lookups_by_helpers() == helped); tries++) {
        built_list b = build(input);
        EXPECT_EQ(b.result, 1);
        ASSERT_EQ(b.names, want.names);
        ASSERT_EQ(b.sizes, want.sizes);
        ASSERT_EQ(b.err, want.err);
      }
      if (threads > 1) {
        EXPECT_GT(lookups_by_helpers(), helped) << "no batch was shared";
      }
    }
  }
}

// A pipe fed one line at a time is looked up one line at a time: the next
// line is written only once the one before is recorded, which never
// happens if the list waits for more lines to fill a batch.
TEST_F(MakeList, APipeFedLineByLineIsNotWaitedFor) {
  set_lookup_threads(4);
  const std::string a = tree.at("a.txt");
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  std::atomic<bool> stuck{false};
  const uint64_t before = progress.paths_listed.load();
  std::thread feeder([&] {
    for (uint64_t i = 1; i <= 300 && !stuck; i++) {
      std::string line = a + "\n";
      if (write(p[1], line.data(), line.size()) != ssize_t(line.size())) break;
      auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (progress.paths_listed.load() < before + i && !stuck) {
        if (std::chrono::steady_clock::now() > give_up) stuck = true;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
    }
    close(p[1]);
  });
  start_capture(2);
  int result = make_list(p[0]);
  std::string err = stop_capture(2);
  feeder.join();
  close(p[0]);
  close_list();
  EXPECT_FALSE(stuck) << "a line was held back waiting for more";
  EXPECT_EQ(result, 1);
  EXPECT_EQ(progress.paths_listed.load() - before, 300u);
  EXPECT_EQ(err, "");
}

// A lookup that fails (here every stat reports EIO) is said for its line,
// and the list goes on with the next line.
TEST_F(MakeList, LookupFailureIsSaidAndTheListGoesOn) {
  const std::string a = tree.at("a.txt"), bc = tree.at("b c");
  EXPECT_EXIT(
      {
        if (!fail_stat_calls(EIO)) _exit(2);
        built_list b = build(a + "\n" + bc + "\n");
        if (b.result != 1) _exit(3);
        if (!b.names.empty()) _exit(4);
        fputs(b.err.c_str(), stderr);
        _exit(0);
      },
      ::testing::ExitedWithCode(0),
      "^cannot look up " + a + ": Input/output error\ncannot look up " + bc + ": Input/output error\n$");
  // The same for lines looked up together on several threads: each line
  // said once, in the order of the lines.
  std::string input, said;
  for (int i = 0; i < 3000; i++) {
    const std::string& path = i % 3 ? a : bc;
    input += path + "\n";
    said += "cannot look up " + path + ": Input/output error\n";
  }
  EXPECT_EXIT(
      {
        set_lookup_threads(4);
        if (!fail_stat_calls(EIO)) _exit(2);
        uint64_t helped = lookups_by_helpers();
        for (int tries = 0; tries == 0 || (tries < 200 && lookups_by_helpers() == helped); tries++) {
          built_list b = build(input);
          if (b.result != 1 || !b.names.empty()) _exit(3);
          if (b.err != said) _exit(4);
        }
        _exit(lookups_by_helpers() > helped ? 0 : 5);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
