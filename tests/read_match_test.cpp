#include "groups/read_match.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <random>

#include <gtest/gtest.h>

#include "groups/matching.h"
#include "listfile/list_file.h"
#include "listfile/make_list.h"
#include "base/settings.h"
#include "support/fixture.h"

namespace {

std::string record_path(uint32_t index) {
  list_record r;
  if (read_record(index, &r) == nullptr) return "";
  return r.name;
}

struct engine_run {
  std::vector<int> twins;
  std::string err;
};

engine_run run_engine(int engine) {
  match_engine = engine;
  start_capture(2);
  int matched = find_duplicates();
  engine_run r{twin_indices(), stop_capture(2)};
  match_engine = MATCH_AUTO;
  EXPECT_EQ(matched, 1);
  return r;
}

class ReadMatch : public ::testing::Test {
 protected:
  scratch_dir tmp, tree;
  void SetUp() override {
    set_tmp(tmp.path);
    verbose = 0;
  }
  void TearDown() override {
    close_list();
    set_split_budget(0);
    set_hash_mask(~0ull);
    set_read_threads(0);
    match_engine = MATCH_AUTO;
  }
  std::string file(const std::string& name, const std::string& contents) {
    write_file(tree.at(name), contents);
    return tree.at(name);
  }
  void list(const std::vector<std::string>& paths) { make_list_of(paths); }
  // Every link joins two files whose bytes are equal now.
  void expect_links_identical(const std::vector<int>& t) {
    for (size_t i = 0; i < t.size(); i++) {
      if (t[i] < 0) continue;
      EXPECT_GT(t[i], int(i));
      EXPECT_EQ(read_file(record_path(uint32_t(i))), read_file(record_path(uint32_t(t[i]))))
          << record_path(uint32_t(i)) << " / " << record_path(uint32_t(t[i]));
    }
  }
};

// Lists `paths` by lines (mode 0), zero-separated (1), under -p (2) or
// under -n (3); returns the number of records that must result.
size_t list_in_mode(const std::vector<std::string>& paths, unsigned mode) {
  null_separated = mode == 1;
  one_name = mode == 2;
  skip_empty = mode == 3;
  std::string input;
  std::vector<std::pair<dev_t, ino_t>> seen;
  size_t expected = 0;
  for (const std::string& p : paths) {
    input += p + (null_separated ? '\0' : '\n');
    struct stat st;
    if (stat(p.c_str(), &st) != 0) continue;
    if (skip_empty && st.st_size == 0) continue;
    if (one_name) {
      if (std::find(seen.begin(), seen.end(), std::make_pair(st.st_dev, st.st_ino)) != seen.end()) continue;
      seen.emplace_back(st.st_dev, st.st_ino);
    }
    expected++;
  }
  int fd = input_fd(input);
  EXPECT_EQ(make_list(fd), 1);
  close(fd);
  null_separated = one_name = skip_empty = 0;
  return expected;
}

// A variant of `base` with one byte changed at `at` (counted from the end
// when negative).
std::string with_byte_changed(std::string base, long at) {
  size_t i = at < 0 ? base.size() - size_t(-at) : size_t(at);
  base[i] = char(base[i] ^ 0x5A);
  return base;
}

// Random trees with every kind of same-size neighbour, hard links, paths
// listed twice, and files removed, replaced or resized after the listing:
// both engines set the same links and write the same lines, and every link
// joins files that are truly identical. A small budget drives the large
// sets through the hash splits and the final verification; a hash that
// always collides leaves every split to the byte comparisons.
TEST_F(ReadMatch, SameLinksAndLinesAsTheLiteralScan) {
  const std::vector<size_t> sizes = {0, 1, 100, 4095, 4096, 4097, 8191, 8192, 8193, 70000, 300000};
  struct tuning {
    uint64_t budget, mask;
    int threads;
  };
  const std::vector<tuning> tunings = {{0, ~0ull, 1}, {3 * 4096, ~0ull, 1}, {0, 0, 1}, {3 * 4096, 0, 1},
                                       {0, ~0ull, 4}};
  for (size_t ti = 0; ti < tunings.size(); ti++) {
    const tuning& t = tunings[ti];
    for (unsigned seed = 1; seed <= 10; seed++) {
      SCOPED_TRACE("budget " + std::to_string(t.budget) + " mask " + std::to_string(t.mask) + " threads " +
                   std::to_string(t.threads) + " seed " + std::to_string(seed));
      set_split_budget(t.budget);
      set_hash_mask(t.mask);
      set_read_threads(t.threads);
      std::mt19937 rng(seed);
      // A directory of its own, not yet listed by the size lookup.
      std::string dir = "t" + std::to_string(ti) + "s" + std::to_string(seed);
      make_dir(tree.at(dir));
      std::vector<std::string> files;
      int serial = 0;
      auto add = [&](const std::string& contents) {
        files.push_back(file(dir + "/f" + std::to_string(serial++), contents));
      };
      for (int s = 0; s < 4; s++) {
        size_t size = sizes[rng() % sizes.size()];
        std::string base = pattern(size, seed * 100 + unsigned(s));
        int copies = 1 + int(rng() % 4);
        for (int c = 0; c < copies; c++) add(base);
        if (size == 0) continue;
        std::vector<long> spots = {0, -1, long(size / 2)};
        if (size > 8192) spots.insert(spots.end(), {4095, 4096, -4097, -4096, long(size) - 4097 - 65536});
        for (long at : spots)
          if (rng() % 2 && (at >= 0 ? size_t(at) < size : size_t(-at) <= size))
            for (int c = 0, n = 1 + int(rng() % 2); c < n; c++) add(with_byte_changed(base, at));
      }
      // A hard link is the same file under another name.
      std::string linked = tree.at(dir + "/link");
      ASSERT_EQ(link(files[rng() % files.size()].c_str(), linked.c_str()), 0);
      files.push_back(linked);

      std::vector<std::string> paths;
      for (size_t i = 0; i < files.size() * 3 / 2; i++) paths.push_back(files[rng() % files.size()]);
      // The list made one of four ways: lines, zero-separated, -p, -n.
      size_t expected_records = list_in_mode(paths, seed % 4);
      ASSERT_EQ(list_record_count(), expected_records);

      // After the listing: one file gone, one a FIFO, one grown, one cut.
      unlink(files[rng() % files.size()].c_str());
      std::string fifo = files[rng() % files.size()];
      unlink(fifo.c_str());
      mkfifo(fifo.c_str(), 0600);
      auto regular = [](const std::string& p) {
        struct stat st;
        return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 1;
      };
      std::string grown = files[rng() % files.size()];
      if (regular(grown)) write_file(grown, read_file(grown) + "x");
      std::string cut = files[rng() % files.size()];
      if (regular(cut)) {
        ASSERT_EQ(truncate(cut.c_str(), 1), 0);
      }

      engine_run literal = run_engine(MATCH_LITERAL);
      engine_run reading = run_engine(MATCH_READING);
      EXPECT_EQ(reading.twins, literal.twins);
      EXPECT_EQ(reading.err, literal.err);
      expect_links_identical(reading.twins);
      close_list();
      for (const std::string& f : files) unlink(f.c_str());
    }
  }
}

// The reading engine settles most same-size pairs from their first and
// last 4 KiB and reads a group of identical files about once.
TEST_F(ReadMatch, ReadsEachCandidateByteAboutOnce) {
  const size_t size = 1 << 20;
  std::string base = pattern(size, 7), small = pattern(10000, 8);
  struct cost_case {
    const char* what;
    std::vector<std::string> contents;
    uint64_t most_bytes;
    std::vector<int> twins;
  };
  const std::vector<cost_case> cases = {
      {"five identical", {base, base, base, base, base}, 5 * size + 5, {1, 2, 3, 4, -1}},
      {"differ in the first byte",
       {base, with_byte_changed(base, 0), with_byte_changed(with_byte_changed(base, 0), 1)},
       3 * 2 * 4096 + 3,
       {-1, -1, -1}},
      {"differ in the last byte",
       {base, with_byte_changed(base, -1), with_byte_changed(base, -2)},
       3 * 2 * 4096 + 3,
       {-1, -1, -1}},
      {"two identical beside one that differs late",
       {base, with_byte_changed(base, -3), base},
       2 * size + 2 * 4096 + 3,
       {2, -1, -1}},
      {"small files, read whole", {small, small, with_byte_changed(small, 5000), small}, 4 * 10000 + 4, {1, 3, -1, -1}},
      {"empty files", {"", "", ""}, 0, {1, 2, -1}},
  };
  for (const cost_case& cc : cases) {
    SCOPED_TRACE(cc.what);
    std::string dir = "c" + std::to_string(&cc - cases.data());  // not yet listed
    make_dir(tree.at(dir));
    std::vector<std::string> paths;
    for (size_t i = 0; i < cc.contents.size(); i++) paths.push_back(file(dir + "/" + std::to_string(i), cc.contents[i]));
    list(paths);
    uint64_t before = read_match_bytes_read(), fallbacks_before = read_match_fallbacks();
    engine_run r = run_engine(MATCH_READING);
    EXPECT_EQ(r.twins, cc.twins);
    EXPECT_LE(read_match_bytes_read() - before, cc.most_bytes);
    EXPECT_EQ(read_match_fallbacks(), fallbacks_before) << "settled by the literal scan instead";
    close_list();
  }
}

// Sets too large for the budget are split by hashes; a part that becomes
// small starts over with exact splits only when those fit, or it would
// restart for ever. Small files are read whole, so the budget binds early.
TEST_F(ReadMatch, HashSplitSetsEndWithinABudget) {
  set_split_budget(3 * 4096);
  for (size_t size : {size_t(5000), size_t(10000), size_t(16384), size_t(70000)}) {
    SCOPED_TRACE(size);
    std::string base = pattern(size, 11);
    std::vector<std::string> paths;
    // Four do not fit: hashed. Three of them (12,000 bytes and more) still
    // do not fit, and must not start over.
    make_dir(tree.at(std::to_string(size)));  // a directory of its own: not yet listed
    for (int i = 0; i < 4; i++)
      paths.push_back(file(std::to_string(size) + "/h" + std::to_string(i), i == 2 ? with_byte_changed(base, 7) : base));
    list(paths);
    uint64_t fallbacks_before = read_match_fallbacks();
    engine_run r = run_engine(MATCH_READING);
    EXPECT_EQ(r.twins, (std::vector<int>{1, 3, -1, -1}));
    EXPECT_EQ(read_match_fallbacks(), fallbacks_before);
    close_list();
  }
}

// A bucket with a file that cannot be opened takes the literal sequence,
// so its "failed" lines are those of the literal scan: two vanished files
// both checksum to 0 and are compared.
TEST_F(ReadMatch, UnopenableFileSendsTheBucketToTheLiteralScan) {
  std::string a = file("a", "same"), x = file("x", "gone"), b = file("b", "same"), y = file("y", "went");
  std::string e1 = file("e1", ""), e2 = file("e2", "");
  list({a, x, b, y, e1, e2});
  unlink(x.c_str());
  unlink(y.c_str());
  engine_run literal = run_engine(MATCH_LITERAL);
  engine_run reading = run_engine(MATCH_READING);
  EXPECT_EQ(reading.twins, (std::vector<int>{2, -1, -1, -1, 5, -1}));
  EXPECT_EQ(reading.twins, literal.twins);
  EXPECT_EQ(reading.err, "failed\n");
  EXPECT_EQ(reading.err, literal.err);
}

}  // namespace
