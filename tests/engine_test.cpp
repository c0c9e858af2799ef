#include "engine/engine.h"
#include "lean/lean.h"
#include "lean/lean_keying.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <random>
#include <set>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "base/settings.h"
#include "base/shortfall.h"
#include "budget/budget.h"
#include "content/split.h"
#include "groups/matching.h"
#include "listfile/list_file.h"
#include "listfile/make_list.h"
#include "paths/names.h"
#include "stages/stages.h"
#include "stages/worker.h"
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

// Whether the kernel gives this process a ring (ring.h).
bool rings_available() {
  budget_start(1 << 20, descriptor_plan{0, 1, 0}, 1);  // a ring's descriptor is counted
  ring probe;
  bool made = ring_start(probe);
  ring_stop(probe);
  return made;
}

// A set of same-size files, the most bytes the engine may read for it and
// the twin each file should meet (-1 for none).
struct cost_case {
  const char* what;
  std::vector<std::string> contents;
  uint64_t most_bytes;
  std::vector<int> twins;
};

size_t count_lines(const std::string& err, const std::string& line) {
  size_t n = 0;
  for (size_t at = err.find(line); at != std::string::npos; at = err.find(line, at + line.size())) n++;
  return n;
}

// The knobs the engine's strategies turn on: the default, a budget too
// small for any lockstep (every set streams into hashes and is verified
// against its first member), hashes that always collide, a single kept
// descriptor, several threads, room for the paths of only a few
// candidates (the rest read back from the list file) or of none, and
// buckets of more than one member taken as too large for the stage loop
// (split by keys first, then verified against their first member or
// handed to the stage loop in runs), and small files read one call at a
// time instead of in batches of a ring.
struct tuning {
  const char* what;
  uint64_t memory;
  uint64_t mask;
  uint32_t descriptors;
  int threads;
  uint64_t names;
  uint32_t lean;
  int no_ring;  // small files read one call at a time
};
const std::vector<tuning> tunings = {
    {"default", 0, ~0ull, 0, 1, 0, 0, 0},
    {"streaming", 1, ~0ull, 0, 1, 0, 0, 0},
    {"colliding hashes", 0, 0, 0, 1, 0, 0, 0},
    {"streaming, colliding", 1, 0, 0, 1, 0, 0, 0},
    {"one kept descriptor", 0, ~0ull, 1, 1, 0, 0, 0},
    {"threads", 0, ~0ull, 0, 4, 0, 0, 0},
    {"threads, streaming", 1, 0, 1, 3, 0, 0, 0},
    {"a few names held", 0, ~0ull, 0, 1, 1024, 0, 0},
    {"no name held", 0, ~0ull, 0, 1, 1, 0, 0},
    {"threads, a few names held", 1, 0, 1, 3, 1024, 0, 0},
    {"lean", 0, ~0ull, 0, 1, 0, 1, 0},
    {"lean, colliding, a few names held", 0, 0, 0, 2, 1024, 1, 0},
    {"lean runs in the stage loop", 1, ~0ull, 0, 1, 0, 2, 0},
    {"no ring", 0, ~0ull, 0, 1, 0, 0, 1},
    {"threads, no ring, a few names held", 0, ~0ull, 0, 3, 1024, 0, 1},
    {"lean, threads, no ring", 0, ~0ull, 0, 3, 0, 1, 1},
};

void apply(const tuning& t) {
  set_engine_memory_budget(t.memory);
  set_hash_mask(t.mask);
  set_engine_descriptors(t.descriptors);
  set_engine_threads(t.threads);
  set_engine_names_most(t.names);
  set_lean_least(t.lean);
  set_engine_rings(!t.no_ring);
}

class Engine : public ::testing::Test {
 protected:
  scratch_dir tmp, tree;
  void SetUp() override {
    set_tmp(tmp.path);
    verbose = 0;
  }
  void TearDown() override {
    close_list();
    apply(tunings[0]);
    set_engine_threads(0);
    match_engine = MATCH_AUTO;
  }
  std::string file(const std::string& name, const std::string& contents) {
    write_file(tree.at(name), contents);
    return tree.at(name);
  }
  void list(const std::vector<std::string>& paths) { make_list_of(paths); }
  // Writes each of `contents` as a file of the new folder `dir`, lists
  // them in that order and returns their paths.
  std::vector<std::string> list_folder(const std::string& dir, const std::vector<std::string>& contents) {
    make_dir(tree.at(dir));
    std::vector<std::string> paths;
    for (size_t i = 0; i < contents.size(); i++) paths.push_back(file(dir + "/" + std::to_string(i), contents[i]));
    list(paths);
    return paths;
  }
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

uint64_t recorded_size(uint32_t index) {
  list_record r;
  return read_record(index, &r) != nullptr ? record_size(r) : 0;
}

bool resized(uint32_t index) {
  struct stat st;
  std::string p = record_path(index);
  return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && uint64_t(st.st_size) != recorded_size(index);
}

// Random trees with every kind of same-size neighbour, hard links, paths
// listed twice, and files removed, replaced by a FIFO or a directory,
// resized or changed after the listing: the engine sets the links of the
// literal scan and writes its "failed" lines under every tuning, and every
// link joins files that are truly identical. A file whose length changed
// since the listing differs from everything for the engine, while the
// literal scan may still link two names of it to each other.
TEST_F(Engine, SameLinksAndLinesAsTheLiteralScan) {
  const std::vector<size_t> sizes = {0, 1, 100, 4095, 4096, 4097, 8191, 8192, 8193, 16384, 16385, 70000, 300000};
  for (size_t ti = 0; ti < tunings.size(); ti++) {
    for (unsigned seed = 1; seed <= 10; seed++) {
      SCOPED_TRACE(std::string(tunings[ti].what) + " seed " + std::to_string(seed));
      apply(tunings[ti]);
      std::mt19937 rng(seed);
      std::string dir = "t" + std::to_string(ti) + "s" + std::to_string(seed);  // not yet listed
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
      std::string linked = tree.at(dir + "/link");  // the same file under another name
      ASSERT_EQ(link(files[rng() % files.size()].c_str(), linked.c_str()), 0);
      files.push_back(linked);

      std::vector<std::string> paths;
      for (size_t i = 0; i < files.size() * 3 / 2; i++) paths.push_back(files[rng() % files.size()]);
      // The list made one of four ways: lines, zero-separated, -p, -n.
      size_t expected_records = list_in_mode(paths, seed % 4);
      ASSERT_EQ(list_record_count(), expected_records);

      // After the listing: files gone, a FIFO and a directory in a file's
      // place, one grown, one cut, one changed in place.
      for (int k = 0; k < 2; k++) unlink(files[rng() % files.size()].c_str());
      std::string fifo = files[rng() % files.size()], subdir = files[rng() % files.size()];
      unlink(fifo.c_str());
      mkfifo(fifo.c_str(), 0600);
      unlink(subdir.c_str());
      mkdir(subdir.c_str(), 0700);
      auto regular = [](const std::string& p) {
        struct stat st;
        return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 1;
      };
      std::string grown = files[rng() % files.size()], cut = files[rng() % files.size()];
      if (regular(grown)) write_file(grown, read_file(grown) + "x");
      if (regular(cut)) {
        ASSERT_EQ(truncate(cut.c_str(), 1), 0);
      }
      std::string changed = files[rng() % files.size()];
      if (regular(changed)) write_file(changed, with_byte_changed(read_file(changed), 0));

      engine_run literal = run_engine(MATCH_LITERAL);
      engine_run reading = run_engine(MATCH_READING);
      for (uint32_t i = 0; i < literal.twins.size(); i++) {
        if (!resized(i)) continue;
        EXPECT_EQ(reading.twins[i], -1) << record_path(i);
        literal.twins[i] = -1;
      }
      EXPECT_EQ(reading.twins, literal.twins);
      EXPECT_EQ(reading.err, literal.err);
      expect_links_identical(reading.twins);
      close_list();
      rmdir(subdir.c_str());
      for (const std::string& f : files) unlink(f.c_str());
    }
  }
}

// Members that cannot be opened cost only themselves: the others are
// still told apart, the failure is noted with its errno, and the "failed"
// lines are those of the literal scan, counted without opening pairs.
// Per-member arrays or a stack of sets that could not be grown for one
// bucket are not taken as grown by the next bucket their room would
// hold: the first is matched again as a bucket memory ran out for, the
// next matched whole.
TEST_F(Engine, ArraysNotMadeForOneBucketAreNoneForTheNext) {
  set_engine_threads(1);
  std::vector<std::string> paths;
  for (int i = 0; i < 300; i++) paths.push_back(file("a" + std::to_string(i), "a" + std::to_string(i % 10)));
  for (int i = 0; i < 50; i++) paths.push_back(file("b" + std::to_string(i), "bb" + std::to_string(i % 5)));
  list(paths);
  match_engine = MATCH_READING;
  for (auto fail : {set_worker_failed_growths, set_worker_failed_set_growths}) {
    fail(1);
    EXPECT_EQ(find_duplicates(), 1);
    fail(0);
    std::vector<int> t = twin_indices();
    for (size_t i = 0; i + 10 < 300; i++) EXPECT_EQ(t[i], int(i + 10)) << i;
    for (size_t i = 300; i + 5 < 350; i++) EXPECT_EQ(t[i], int(i + 5)) << i;
    expect_links_identical(t);
  }
}

TEST_F(Engine, UnopenableMembersCostOnlyThemselves) {
  struct failing_case {
    const char* what;
    // "GONE", "FIFO", "DIR" and "ZERO" or "NULL" (a link to that device)
    // stand for what replaces the file; "GROWN" grows after listing.
    std::vector<std::string> contents;
    std::vector<int> twins;
    size_t failed_lines;
  };
  std::string big = pattern(100000, 3), small = pattern(12000, 4);
  const std::vector<failing_case> cases = {
      {"two gone among equals", {"same", "GONE", "same", "GONE", "", ""}, {2, -1, -1, -1, 5, -1}, 1},
      {"empty files with a gone one", {"", "GONE", "", ""}, {2, -1, 3, -1}, 3},
      {"gone first, empties after", {"GONE", "", "", ""}, {-1, 2, 3, -1}, 3},
      {"a FIFO and a directory", {"abc", "FIFO", "abc", "DIR"}, {2, -1, -1, -1}, 1},
      // Devices open, but are no regular files when read.
      {"devices that give more or nothing", {"abc", "ZERO", "abc", "NULL"}, {2, -1, -1, -1}, 1},
      // Told apart by their first 4 KiB when the set is too large to read
      // side by side: the devices are still no regular files.
      {"devices among files of 12,000 bytes",
       {small, "ZERO", with_byte_changed(small, 0), "NULL", small},
       {4, -1, -1, -1, -1},
       1},
      {"large files around a gone one", {big, "GONE", big, with_byte_changed(big, 50000), big}, {2, -1, 4, -1, -1}, 0},
      {"only gone files", {"GONE", "GONE", "GONE", "GONE"}, {-1, -1, -1, -1}, 6},
      // Its checksum is that of its recorded 0 bytes: 0, so it meets the
      // gone file as the literal scan has it meet it.
      {"a grown empty file beside a gone one", {"", "GROWN", "GONE", ""}, {3, -1, -1, -1}, 3},
  };
  for (const failing_case& fc : cases) {
    SCOPED_TRACE(fc.what);
    for (const tuning& t : tunings) {
      SCOPED_TRACE(t.what);
      apply(t);
      std::string dir = "u" + std::to_string(&fc - cases.data()) + std::string(t.what);
      make_dir(tree.at(dir));
      std::vector<std::string> paths;
      // A stand-in has the length of the case's first real contents.
      auto replaced = [](const std::string& c) {
        return c == "GONE" || c == "FIFO" || c == "DIR" || c == "ZERO" || c == "NULL";
      };
      auto placeholder = [&](const std::string& c) { return replaced(c) || c == "GROWN"; };
      std::string first_real;
      for (auto it = fc.contents.rbegin(); it != fc.contents.rend(); ++it)
        if (!placeholder(*it)) first_real = *it;
      for (const std::string& c : fc.contents)
        paths.push_back(file(dir + "/" + std::to_string(paths.size()), placeholder(c) ? std::string(first_real.size(), 'x') : c));
      list(paths);
      for (size_t i = 0; i < paths.size(); i++) {
        const std::string& c = fc.contents[i];
        if (replaced(c)) unlink(paths[i].c_str());
        if (c == "FIFO") mkfifo(paths[i].c_str(), 0600);
        if (c == "DIR") mkdir(paths[i].c_str(), 0700);
        if (c == "ZERO" || c == "NULL") {
          ASSERT_EQ(symlink(c == "ZERO" ? "/dev/zero" : "/dev/null", paths[i].c_str()), 0);
        }
        if (c == "GROWN") write_file(paths[i], read_file(paths[i]) + "+");
      }
      engine_run literal = run_engine(MATCH_LITERAL);
      uint64_t opens_before = engine_opens();
      engine_run reading = run_engine(MATCH_READING);
      EXPECT_EQ(reading.twins, fc.twins);
      EXPECT_EQ(reading.twins, literal.twins);
      EXPECT_EQ(count_lines(reading.err, "failed\n"), fc.failed_lines);
      EXPECT_EQ(reading.err, literal.err);
      // The edges once, the checksums once more (and a key first, for a
      // bucket taken as too large; and the middle, for files alike at their
      // edges that a ring read for a set too large for side by side, and
      // closed): never a pair reopened.
      EXPECT_LE(engine_opens() - opens_before, ((t.lean ? 4 : 3) + (t.memory == 1 ? 1 : 0)) * paths.size());
      for (size_t i = 0; i < paths.size(); i++) {
        const std::string& c = fc.contents[i];
        int expected = c == "GONE" ? ENOENT : replaced(c) ? EINVAL : 0;
        EXPECT_EQ(node_list[i].failure, expected) << i;
      }
      close_list();
      for (const std::string& p : paths) {
        unlink(p.c_str());
        rmdir(p.c_str());
      }
    }
  }
}

// Many unopenable files of one size: one "failed" line for every pair, as
// the literal scan writes, and each file tried once.
TEST_F(Engine, ManyUnopenableFilesAreTriedOnceEach) {
  std::vector<std::string> paths;
  for (int i = 0; i < 300; i++) paths.push_back(file("g" + std::to_string(i), "0123456789"));
  list(paths);
  for (const std::string& p : paths) unlink(p.c_str());
  uint64_t opens_before = engine_opens();
  engine_run reading = run_engine(MATCH_READING);
  EXPECT_EQ(engine_opens() - opens_before, paths.size());
  EXPECT_EQ(reading.err.size(), 300u * 299 / 2 * 7);
  EXPECT_EQ(count_lines(reading.err, "failed\n"), 300u * 299 / 2);
}

// The engine reads a group of identical files about once, settles most
// same-size files from their first and last 4 KiB, and opens each file
// once when nothing calls for a verification.
TEST_F(Engine, ReadsEachCandidateByteAboutOnce) {
  const size_t size = 1 << 20;
  std::string base = pattern(size, 7), small = pattern(10000, 8);
  const std::vector<cost_case> cases = {
      {"five identical", {base, base, base, base, base}, 5 * size, {1, 2, 3, 4, -1}},
      {"differ in the first byte",
       {base, with_byte_changed(base, 0), with_byte_changed(with_byte_changed(base, 0), 1)},
       3 * 2 * 4096,
       {-1, -1, -1}},
      {"differ in the last byte", {base, with_byte_changed(base, -1), with_byte_changed(base, -2)}, 3 * 2 * 4096, {-1, -1, -1}},
      {"two identical beside one that differs late", {base, with_byte_changed(base, -3), base}, 2 * size + 2 * 4096, {2, -1, -1}},
      {"small files, read whole", {small, small, with_byte_changed(small, 5000), small}, 4 * 10000, {1, 3, -1, -1}},
      {"empty files", {"", "", ""}, 0, {1, 2, -1}},
  };
  for (const cost_case& cc : cases) {
    SCOPED_TRACE(cc.what);
    std::vector<std::string> paths = list_folder("c" + std::to_string(&cc - cases.data()), cc.contents);
    // Without a descriptor to keep, a file is opened once more for its
    // middle, and then held open from chunk to chunk.
    for (auto [t, opens] : {std::pair{tunings[0], 1}, {tunings[4], 2}}) {
      SCOPED_TRACE(t.what);
      apply(t);
      uint64_t before = engine_bytes_read(), opens_before = engine_opens();
      engine_run r = run_engine(MATCH_READING);
      EXPECT_EQ(r.twins, cc.twins);
      EXPECT_LE(engine_bytes_read() - before, cc.most_bytes);
      EXPECT_LE(engine_opens() - opens_before, opens * paths.size());
      EXPECT_GE(engine_opens() - opens_before, paths.size());
    }
    close_list();
  }
}

// A set with more members than lockstep allows streams each member once
// and verifies the equal ones: whatever the set's size or the budgets,
// each file is opened a few times and read about twice at most, and the
// engine's buffers stay within the budget.
TEST_F(Engine, LargeSetsCostTheSamePerFile) {
  const size_t size = 300000;
  std::string base = pattern(size, 21);
  std::vector<std::string> paths;
  std::vector<int> expected;
  for (int i = 0; i < 120; i++) {
    // Pairs of equal files, all alike but for one byte in the last quarter.
    long at = long(size * 3 / 4) + (i / 2) * 97;
    paths.push_back(file("l" + std::to_string(i), with_byte_changed(base, at)));
    expected.push_back(i % 2 == 0 ? i + 1 : -1);
  }
  list(paths);
  // Without a descriptor to keep, the middle reopens each file once more.
  for (auto [t, opens] : {std::pair{tunings[0], 2}, {tunings[4], 3}, {tunings[5], 2}}) {
    SCOPED_TRACE(t.what);
    apply(t);
    uint64_t before = engine_bytes_read(), opens_before = engine_opens();
    engine_run r = run_engine(MATCH_READING);
    EXPECT_EQ(r.twins, expected);
    EXPECT_LE(engine_opens() - opens_before, opens * paths.size());
    EXPECT_LE(engine_bytes_read() - before, 2 * paths.size() * size);
    EXPECT_GT(engine_peak_memory(), 0u);
    EXPECT_LE(engine_peak_memory(), ENGINE_MEMORY_BUDGET);
  }
}

// A set too large to read side by side hashes its middle a window at a
// time while its files keep their descriptors: files that differ early in
// their middle are read about that far (here a little past 1.5 of 3 MiB),
// and files alike there go on to the next window and are verified at the
// end. Files that cannot keep their descriptors stream their whole middle
// at once rather than be opened again for each window.
TEST_F(Engine, MiddlesOfALargeSetAreReadAWindowAtATime) {
  const size_t size = 3 << 20;
  std::string base = pattern(size, 31);
  const std::vector<cost_case> cases = {
      {"differ early in the middle",
       {with_byte_changed(base, 1500000), with_byte_changed(base, 1500001), with_byte_changed(base, 1500002)},
       3 * ((2 << 20) + 3 * 4096),
       {-1, -1, -1}},
      {"twins beside one that differs late",
       {base, with_byte_changed(base, 2500000), base},
       3 * size + 2 * size,
       {2, -1, -1}},
  };
  for (const cost_case& cc : cases) {
    SCOPED_TRACE(cc.what);
    std::vector<std::string> paths = list_folder("w" + std::to_string(&cc - cases.data()), cc.contents);
    tuning one_kept = tunings[1];  // streaming, with one kept descriptor
    one_kept.descriptors = 1;
    for (const tuning& t : {tunings[1], one_kept}) {
      SCOPED_TRACE(t.descriptors);
      apply(t);
      uint64_t before = engine_bytes_read(), opens = engine_opens();
      engine_run r = run_engine(MATCH_READING);
      EXPECT_EQ(r.twins, cc.twins);
      EXPECT_EQ(r.err, "");
      // The edges, the middle, a verification.
      EXPECT_LE(engine_opens() - opens, 3 * paths.size());
      if (t.descriptors == 0) {
        EXPECT_LE(engine_bytes_read() - before, cc.most_bytes);
      }
    }
    close_list();
  }
}

// The bytes of the file at `path` that the page cache holds.
uint64_t resident_bytes(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0 || st.st_size == 0) {
    if (fd >= 0) close(fd);
    return 0;
  }
  size_t pages = (size_t(st.st_size) + 4095) / 4096;
  void* map = mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
  close(fd);
  if (map == MAP_FAILED) return 0;
  std::vector<unsigned char> in(pages);
  uint64_t held = 0;
  if (mincore(map, size_t(st.st_size), in.data()) == 0)
    for (unsigned char page : in) held += (page & 1) ? 4096 : 0;
  munmap(map, size_t(st.st_size));
  return held;
}

// Drops the file's pages from the page cache; false when some stay (a
// file system in memory keeps them).
bool drop_pages(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  fdatasync(fd);
  posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  close(fd);
  return resident_bytes(path) == 0;
}

// Drops the pages of every path; returns the first path whose pages stay,
// or an empty string when none does.
std::string drop_all_pages(const std::vector<std::string>& paths) {
  for (const std::string& p : paths)
    if (!drop_pages(p)) return p;
  return "";
}

// Files of a set too large for lockstep that differ early in their middle
// are read from the disk about as far as the windows that tell them apart,
// not on to their ends by readahead that their edges started.
TEST_F(Engine, ColdFilesOfALargeSetAreReadNoFurtherThanTheirWindows) {
  const size_t size = 3 << 20;
  std::string base = pattern(size, 37);
  std::vector<std::string> contents;
  for (int i = 0; i < 40; i++) contents.push_back(with_byte_changed(base, 1500000 + i));
  std::vector<std::string> paths = list_folder("cold", contents);
  for (int threads : {1, 4}) {  // the caller alone; helpers, each reading ahead of its next member
    SCOPED_TRACE(threads);
    set_engine_threads(threads);
    std::string kept = drop_all_pages(paths);
    if (!kept.empty()) GTEST_SKIP() << "the page cache keeps " << kept;
    uint64_t helpers = engine_helper_threads();
    engine_run r = run_engine(MATCH_READING);
    EXPECT_EQ(r.twins, std::vector<int>(paths.size(), -1));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(engine_helper_threads() > helpers, threads > 1);
    uint64_t resident = 0;
    for (const std::string& p : paths) resident += resident_bytes(p);
    // The edges and two windows of 1 MiB: a little over 2 MiB a file.
    EXPECT_LE(resident, paths.size() * ((2 << 20) + (256 << 10)));
  }
}

// The edges of a large set of large files, too few bytes to share by
// themselves, are read by helpers too once its first members' reads wait
// for the disk: each member then costs an opening and two reads from the
// disk, which several threads wait for at once.
TEST_F(Engine, ColdEdgesOfManyLargeFilesAreReadBySeveralThreads) {
  const size_t size = 1 << 20;
  std::string base = pattern(size, 41);
  std::vector<std::string> contents;
  for (int i = 0; i < 130; i++) contents.push_back(with_byte_changed(base, 100 + i));  // told apart by their first bytes
  std::vector<std::string> paths = list_folder("edges", contents);
  set_engine_threads(4);
  for (bool cold : {false, true}) {
    SCOPED_TRACE(cold);
    std::string kept = cold ? drop_all_pages(paths) : "";
    if (!kept.empty()) GTEST_SKIP() << "the page cache keeps " << kept;
    uint64_t helpers = engine_helper_threads();
    engine_run r = run_engine(MATCH_READING);
    EXPECT_EQ(r.twins, std::vector<int>(paths.size(), -1));
    EXPECT_EQ(r.err, "");
    if (cold) {
      EXPECT_GT(engine_helper_threads(), helpers);
    }
  }
}

// Many buckets of large files whose reads come from the disk are taken by
// more threads than the same buckets read from memory: the threads mostly
// wait for the disk, and more reads in flight finish sooner. The classes
// are the same either way.
TEST_F(Engine, ColdBucketsAreTakenByMoreThreads) {
  std::vector<std::string> contents;
  std::vector<int> expected;
  for (int i = 0; i < 16; i++) {  // pairs of equal files, each pair its own size
    std::string one = pattern((1 << 20) + size_t(i) * 4096, 50 + i);
    contents.push_back(one);
    contents.push_back(one);
    expected.push_back(2 * i + 1);
    expected.push_back(-1);
  }
  std::vector<std::string> paths = list_folder("buckets", contents);
  uint64_t warm_threads = 0;
  for (bool cold : {false, true}) {
    SCOPED_TRACE(cold);
    std::string kept = cold ? drop_all_pages(paths) : "";
    if (!kept.empty()) GTEST_SKIP() << "the page cache keeps " << kept;
    uint64_t before = engine_bucket_threads();
    engine_run r = run_engine(MATCH_READING);
    EXPECT_EQ(r.twins, expected);
    EXPECT_EQ(r.err, "");
    uint64_t threads = engine_bucket_threads() - before;
    if (cold) {
      EXPECT_GT(threads, warm_threads);
    } else {
      warm_threads = threads;
    }
  }
}

// A large set is read by helper threads beside its bucket's own when the
// thread count allows: the same classes, each file opened and read as
// often as by one thread, and no helper when only one thread may read.
TEST_F(Engine, LargeSetsAreReadBySeveralThreads) {
  const size_t size = 300000;
  std::string base = pattern(size, 23);
  std::vector<std::string> paths;
  for (int i = 0; i < 120; i++) {
    // Triples of equal files, all alike but for one byte in the middle.
    std::string contents = with_byte_changed(base, long(size / 2) + (i / 3) * 31);
    if (i == 50) contents = "GONE";
    paths.push_back(file("h" + std::to_string(i), contents == "GONE" ? std::string(size, 'x') : contents));
  }
  list(paths);
  unlink(paths[50].c_str());
  set_engine_threads(1);
  engine_run alone = run_engine(MATCH_READING);
  for (int threads : {1, 2, 4}) {
    SCOPED_TRACE(threads);
    set_engine_threads(threads);
    uint64_t helpers = engine_helper_threads(), opens_before = engine_opens(), bytes_before = engine_bytes_read();
    engine_run r = run_engine(MATCH_READING);
    EXPECT_EQ(r.twins, alone.twins);
    EXPECT_EQ(r.err, alone.err);
    EXPECT_EQ(node_list[50].failure, ENOENT);
    EXPECT_EQ(engine_helper_threads() - helpers, uint64_t(threads - 1));
    // Read whole for the hash, for the verification of the triples, and
    // for the checksums the gone file's "failed" count needs.
    EXPECT_LE(engine_opens() - opens_before, 3 * paths.size());
    EXPECT_LE(engine_bytes_read() - bytes_before, 3 * paths.size() * size);
  }
  expect_links_identical(alone.twins);
  EXPECT_EQ(alone.twins[0], 1);
  EXPECT_EQ(alone.twins[1], 2);
}

// A set of many small members is shared by member count (opening them is
// the work) though it has few bytes, whether it is keyed (too large to
// read side by side) or read side by side: helpers when the thread count
// allows, the same classes and lines as one thread, each file opened about
// once.
TEST_F(Engine, ManySmallMembersAreOpenedBySeveralThreads) {
  struct shape_case {
    const char* what;
    size_t size;
  };
  for (const shape_case& c : {shape_case{"keyed", 12000}, shape_case{"side by side", 64}}) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> paths;
    const std::string base = pattern(c.size, 77);
    for (int i = 0; i < 1100; i++) {
      // Pairs of equal files among distinct ones, alike but for their start.
      std::string contents = base;
      memcpy(&contents[0], pattern(64, unsigned(i % 7 == 0 ? 5000 + i / 14 : i)).data(), 64);
      paths.push_back(file(std::string(c.what).substr(0, 1) + std::to_string(i), contents));
    }
    list(paths);
    unlink(paths[600].c_str());
    set_engine_threads(1);
    engine_run alone = run_engine(MATCH_READING);
    for (int threads : {1, 4}) {
      SCOPED_TRACE(threads);
      set_engine_threads(threads);
      uint64_t helpers = engine_helper_threads(), opens_before = engine_opens();
      engine_run r = run_engine(MATCH_READING);
      EXPECT_EQ(r.twins, alone.twins);
      EXPECT_EQ(r.err, alone.err);
      EXPECT_EQ(node_list[600].failure, ENOENT);
      EXPECT_EQ(engine_helper_threads() - helpers, threads > 1 ? 1u : 0u);
      // Once to key, once more for the checksums the gone file's "failed"
      // count needs, and the pairs' rest and verification.
      EXPECT_LE(engine_opens() - opens_before, 2 * paths.size() + 3 * 160);
    }
    expect_links_identical(alone.twins);
    EXPECT_EQ(alone.twins[0], 7);
  }
}

// Files with holes: the chunks where every member of a set has a hole are
// equal zeros and are not read, so sparse twins cost their data only; a
// byte that differs in data amid the holes still tells files apart.
TEST_F(Engine, HolesOfSparseFilesAreNotRead) {
  const off_t size = 48 << 20;
  auto sparse = [&](const std::string& name, char middle) {
    std::string path = tree.at(name);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_GE(fd, 0);
    std::string block = pattern(4096, 3);
    EXPECT_EQ(pwrite(fd, block.data(), block.size(), 0), 4096);
    block[100] = middle;
    EXPECT_EQ(pwrite(fd, block.data(), block.size(), size / 2), 4096);
    EXPECT_EQ(pwrite(fd, block.data(), block.size(), size - 4096), 4096);
    EXPECT_EQ(ftruncate(fd, size), 0);
    close(fd);
    return path;
  };
  list({sparse("s0", 'a'), sparse("s1", 'a'), sparse("s2", 'b'), sparse("s3", 'a')});
  struct stat st;
  ASSERT_EQ(stat(tree.at("s0").c_str(), &st), 0);
  if (uint64_t(st.st_blocks) * 512 >= uint64_t(size)) GTEST_SKIP() << "the file system keeps no holes";
  uint64_t before = engine_bytes_read();
  engine_run r = run_engine(MATCH_READING);
  EXPECT_EQ(r.twins, (std::vector<int>{1, 3, -1, -1}));
  EXPECT_EQ(r.err, "");
  // The chunks around each member's data, not its 48 MiB.
  EXPECT_LT(engine_bytes_read() - before, uint64_t(4 * 8) << 20);
}

// Small files are read in batches of a ring where the kernel gives one,
// side by side or keyed (streaming): each opened once, with the twins the
// reading file by file finds, and no batch without a ring.
TEST_F(Engine, SmallFilesAreReadInBatchesOfARing) {
  if (!rings_available()) GTEST_SKIP() << "the kernel gives no ring here";
  std::vector<std::string> paths;
  std::vector<int> expected;
  for (int i = 0; i < 150; i++) {
    paths.push_back(file("r" + std::to_string(i), pattern(700, unsigned(i / 2))));
    expected.push_back(i % 2 == 0 ? i + 1 : -1);
  }
  list(paths);
  for (const tuning& t : {tunings[0], tunings[5], tunings[13]}) {
    SCOPED_TRACE(t.what);
    apply(t);
    uint64_t batches = engine_ring_batches(), opens = engine_opens();
    engine_run r = run_engine(MATCH_READING);
    EXPECT_EQ(r.twins, expected);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(engine_opens() - opens, paths.size());
    if (t.no_ring) {
      EXPECT_EQ(engine_ring_batches(), batches);
    } else {
      EXPECT_GE(engine_ring_batches() - batches, 3u);  // 150 files, 64 a batch
    }
  }
  close_list();
  // Too many for the budget side by side: keyed, each file whole, then
  // the pairs of equal keys verified.
  paths.clear();
  expected.clear();
  for (int i = 0; i < 2100; i++) {
    bool twin = i % 100 == 1;
    paths.push_back(file("k" + std::to_string(i), pattern(4000, unsigned(twin ? i - 1 : i))));
    expected.push_back(i % 100 == 0 ? i + 1 : -1);
  }
  list(paths);
  apply(tunings[0]);
  uint64_t batches = engine_ring_batches(), opens = engine_opens();
  engine_run r = run_engine(MATCH_READING);
  EXPECT_EQ(r.twins, expected);
  EXPECT_EQ(engine_opens() - opens, paths.size() + 2 * 21);
  EXPECT_GE(engine_ring_batches() - batches, 2100u / 64);
  // Keyed by the lean engine, on one thread and three, the same: each file
  // once through a ring, the twins again in the stage loop.
  tuning lean_threads = tunings[10];
  lean_threads.threads = 3;
  for (const tuning& t : {tunings[10], lean_threads}) {
    SCOPED_TRACE(t.what);
    apply(t);
    batches = engine_ring_batches();
    opens = engine_opens();
    uint64_t helpers = lean_helpers_started();
    r = run_engine(MATCH_READING);
    EXPECT_EQ(r.twins, expected);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(engine_opens() - opens, paths.size() + 2 * 21);
    EXPECT_GE(engine_ring_batches() - batches, 2100u / 64);
    if (t.threads > 1) {
      EXPECT_GT(lean_helpers_started(), helpers);  // helpers keyed through rings of their own
    }
  }
  apply(tunings[0]);
  // Where the kernel refuses rings the files are read one by one, alike.
  EXPECT_EXIT(
      {
        if (!fail_ring_setup(EPERM)) _exit(2);
        uint64_t before = engine_ring_batches();
        start_capture(2);
        int matched = find_duplicates();
        std::string err = stop_capture(2);
        if (matched != 1 || !err.empty()) _exit(3);
        if (twin_indices() != expected) _exit(4);
        _exit(engine_ring_batches() == before ? 0 : 5);
      },
      ::testing::ExitedWithCode(0), "");
}

// A file is read without a status call: its length is checked by the
// read of its last bytes, which asks for one byte more (a ring's read of a
// small file's first 4 KiB reads its last byte and one more as well), and
// a large file's holes are looked for only where they could spare a read.
// Here every status call fails; read side by side, keyed and split by keys
// first (a small file of a large set by its first 4 KiB through a ring,
// then its rest; a larger one by its edges, kept open for its middle; the
// lean engine streams a file from its head), the files still meet their
// twins. (A file of a large set whose edges a ring read is opened again
// for its middle, and that read, which does not end at its size, asks for
// its status.)
TEST_F(Engine, EdgesCheckTheLengthWithoutAStatusCall) {
  bool rings = rings_available();
  tuning keyed = tunings[1];
  keyed.no_ring = 1;
  std::vector<tuning> small_ways = {tunings[0], tunings[10]};
  if (rings) small_ways.push_back(tunings[1]);
  const std::vector<std::pair<size_t, std::vector<tuning>>> cases = {
      {12000, small_ways},
      {20000, {tunings[0], keyed, tunings[10]}},
      {LARGE_FILE + 20000, {tunings[0], tunings[1]}},
  };
  for (const auto& [size, ways] : cases) {
    SCOPED_TRACE(size);
    const std::string base = pattern(size, 40);
    std::string dir = "e" + std::to_string(size);  // not yet listed
    make_dir(tree.at(dir));
    std::vector<std::string> paths;
    for (const std::string& c : {base, with_byte_changed(base, 10), base, with_byte_changed(base, size - 1),
                                 with_byte_changed(base, 9000), with_byte_changed(base, 9000)})
      paths.push_back(file(dir + "/" + std::to_string(paths.size()), c));
    list(paths);
    for (const tuning& t : ways) {
      SCOPED_TRACE(t.what);
      apply(t);
      EXPECT_EXIT(
          {
            if (!fail_stat_calls(EIO)) _exit(2);
            start_capture(2);
            int matched = find_duplicates();
            std::string err = stop_capture(2);
            if (matched != 1 || !err.empty()) _exit(3);
            _exit(twin_indices() == std::vector<int>{2, -1, -1, -1, 5, -1} ? 0 : 4);
          },
          ::testing::ExitedWithCode(0), "");
    }
    close_list();
  }
}

// Files in a set too large to read side by side are told apart by their
// first 4 KiB (small files) or their edges (larger ones) when those
// differ: the rest is read only for the few alike there. With a ring
// those bytes are read in its batches, and the few alike are opened once
// more for their rest; without one, they keep their descriptors.
TEST_F(Engine, FilesOfALargeSetAreToldApartByTheirFirstBytesOrEdges) {
  bool rings = rings_available();
  tuning no_ring = tunings[1];  // no room for the set side by side
  no_ring.no_ring = 1;
  for (size_t size : {size_t(12000), size_t(20000)}) {
    SCOPED_TRACE(size);
    std::string dir = "s" + std::to_string(size);  // not yet listed
    make_dir(tree.at(dir));
    std::vector<std::string> paths;
    std::string twin = pattern(size, 900), late = pattern(size, 901);
    for (int i = 0; i < 150; i++) paths.push_back(file(dir + "/" + std::to_string(i), pattern(size, unsigned(i))));
    for (const std::string& c : {twin, twin, late, with_byte_changed(late, 9000)})
      paths.push_back(file(dir + "/" + std::to_string(paths.size()), c));
    list(paths);
    std::vector<int> expected(paths.size(), -1);
    expected[150] = 151;
    uint64_t first = size <= WHOLE_LIMIT ? EDGE : 2 * EDGE;
    for (const tuning& t : {tunings[1], no_ring}) {
      SCOPED_TRACE(t.no_ring ? "no ring" : "ring");
      apply(t);
      uint64_t before = engine_bytes_read(), opens = engine_opens(), batches = engine_ring_batches();
      engine_run r = run_engine(MATCH_READING);
      EXPECT_EQ(r.twins, expected);
      EXPECT_EQ(r.err, "");
      // The first bytes of each, the rest of the four alike there, the
      // twins verified.
      EXPECT_LE(engine_bytes_read() - before, paths.size() * first + 4 * size + 2 * size);
      bool batched = rings && !t.no_ring;
      EXPECT_LE(engine_opens() - opens, paths.size() + (batched ? 4 : 0) + 2);
      if (batched) {
        EXPECT_GE(engine_ring_batches() - batches, 3u);  // 154 files, 64 a batch
      } else {
        EXPECT_EQ(engine_ring_batches(), batches);
      }
    }
    close_list();
  }
}

// A bucket too large for per-member state is split by keys first: runs
// of identical files are verified against their first member, small runs
// go through the stage loop, and the engine's buffers hold the state of
// those runs only, not of the whole bucket.
TEST_F(Engine, LargeBucketsAreSplitByKeysBeforeTheirMembersAreHeld) {
  std::vector<std::string> paths;
  std::string same = pattern(20, 500);
  for (int i = 0; i < 3000; i++) {
    // A third alike, a third distinct, a third in groups of ten.
    std::string contents = i % 3 == 0 ? same : pattern(20, i % 3 == 1 ? unsigned(1000 + i) : unsigned(5000 + i / 30));
    paths.push_back(file("k" + std::to_string(i), contents));
  }
  list(paths);
  engine_run literal = run_engine(MATCH_LITERAL);
  set_lean_least(0);
  engine_run held = run_engine(MATCH_READING);
  uint64_t held_peak = engine_peak_memory();
  set_lean_least(200);
  uint64_t opens_before = engine_opens();
  engine_run lean = run_engine(MATCH_READING);
  EXPECT_EQ(held.twins, literal.twins);
  EXPECT_EQ(lean.twins, literal.twins);
  EXPECT_EQ(lean.err, "");
  // A key, then the verification or the stage loop.
  EXPECT_LE(engine_opens() - opens_before, 2 * paths.size());
  EXPECT_GE(held_peak, engine_peak_memory() + (3000 - 200) * MEMBER_BYTES);
  // The keys made by helper threads too give the same classes.
  set_engine_threads(4);
  uint64_t helpers = engine_helper_threads();
  engine_run shared = run_engine(MATCH_READING);
  EXPECT_EQ(shared.twins, literal.twins);
  EXPECT_EQ(shared.err, "");
  EXPECT_GT(engine_helper_threads(), helpers);
  // A file gone since the list: the bucket takes the stage loop whole,
  // however many threads were keying it.
  unlink(paths[2500].c_str());
  engine_run literal_gone = run_engine(MATCH_LITERAL);
  engine_run shared_gone = run_engine(MATCH_READING);
  EXPECT_EQ(shared_gone.twins, literal_gone.twins);
  EXPECT_EQ(shared_gone.err, literal_gone.err);
  EXPECT_EQ(node_list[2500].failure, ENOENT);
}

// Several threads over many buckets of small and large files share one
// memory budget.
TEST_F(Engine, BuffersOfAllThreadsStayWithinTheBudget) {
  std::vector<std::string> paths;
  for (int s = 0; s < 6; s++) {
    size_t size = s < 3 ? 16000 + size_t(s) : 200000 + size_t(s);
    for (int i = 0; i < 400; i++) paths.push_back(file("b" + std::to_string(s) + "_" + std::to_string(i), pattern(size, unsigned(s * 1000 + i % 390))));
  }
  list(paths);
  set_engine_threads(6);
  engine_run literal = run_engine(MATCH_LITERAL);
  engine_run reading = run_engine(MATCH_READING);
  EXPECT_EQ(reading.twins, literal.twins);
  EXPECT_GT(engine_peak_memory(), 0u);
  EXPECT_LE(engine_peak_memory(), ENGINE_MEMORY_BUDGET);
}

// A reading thread keeps its side-by-side buffer from one set to the
// next: over many buckets read in lockstep (pairs of 280 KB and more,
// equal or differing in the middle), each thread maps its buffers a few
// times a run, not once or more for each set.
TEST_F(Engine, SideBySideBuffersServeTheWholeRun) {
  std::vector<std::string> paths;
  std::vector<int> expected;
  const int buckets = 60;
  for (int b = 0; b < buckets; b++) {
    size_t size = 280000 + size_t(b) * 4096;
    std::string one = pattern(size, unsigned(b));
    paths.push_back(file("s" + std::to_string(b) + "a", one));
    paths.push_back(file("s" + std::to_string(b) + "b", b % 2 ? one : with_byte_changed(one, long(size / 2))));
    expected.push_back(b % 2 ? 2 * b + 1 : -1);
    expected.push_back(-1);
  }
  list(paths);
  for (int threads : {1, 2}) {
    SCOPED_TRACE(threads);
    set_engine_threads(threads);
    uint64_t before = engine_buffers_mapped();
    engine_run r = run_engine(MATCH_READING);
    EXPECT_EQ(r.twins, expected);
    EXPECT_LE(engine_buffers_mapped() - before, 8u * unsigned(threads));
    EXPECT_LE(engine_peak_memory(), ENGINE_MEMORY_BUDGET);
  }
}

// Threads that keep their side-by-side buffers between buckets give them
// back to a thread whose bucket does not fit beside them: buckets of many
// names of one small file, whose member state fits in the budget only
// without the other thread's buffer, among pairs read in lockstep. Every
// bucket is matched and the budget holds.
TEST_F(Engine, KeptBuffersGiveWayToABucketThatWaits) {
  std::vector<std::string> paths;
  std::vector<int> expected;
  for (int b = 0; b < 40; b++) {
    size_t size = 200000 + size_t(b) * 4096;
    std::string one = pattern(size, unsigned(100 + b));
    paths.push_back(file("p" + std::to_string(b) + "a", one));
    paths.push_back(file("p" + std::to_string(b) + "b", one));
    expected.push_back(int(paths.size()) - 1);
    expected.push_back(-1);
  }
  const int crowds = 3, names = 10000;  // member state of a crowd: 720 KB
  for (int c = 0; c < crowds; c++) {
    std::string one = file("c" + std::to_string(c), std::string(size_t(c) + 1, 'c'));
    for (int i = 0; i < names; i++) {
      paths.push_back(one);
      expected.push_back(i + 1 < names ? int(paths.size()) : -1);
    }
  }
  list(paths);
  set_engine_memory_budget(2 << 20);
  set_engine_threads(2);
  for (int run = 0; run < 3; run++) {
    engine_run r = run_engine(MATCH_READING);
    EXPECT_EQ(r.twins, expected);
    EXPECT_EQ(r.err, "");
    EXPECT_LE(engine_peak_memory(), uint64_t(2) << 20);
  }
}

// A set with no room in the budget for lockstep in long chunks is read
// in lockstep in short ones, each member once, rather than streamed into
// hashes and read once more to verify them.
TEST_F(Engine, ASetShortOfMemoryIsStillReadInLockstepOnce) {
  const size_t size = 600000, count = 20;
  std::string same = pattern(size, 77);
  std::vector<std::string> paths;
  std::vector<int> expected;
  for (size_t i = 0; i < count; i++) {
    paths.push_back(file("r" + std::to_string(i), same));
    expected.push_back(i + 1 < count ? int(i + 1) : -1);
  }
  list(paths);
  const uint64_t budget = 3 << 20;  // 20 chunks of 256 KiB do not fit, 20 of 64 KiB do
  set_engine_memory_budget(budget);
  set_engine_threads(1);
  uint64_t before = engine_bytes_read();
  engine_run r = run_engine(MATCH_READING);
  EXPECT_EQ(r.twins, expected);
  EXPECT_LE(engine_bytes_read() - before, count * size);
  EXPECT_LE(engine_peak_memory(), budget);
}

// A thread that keeps its side-by-side buffer after a bucket still counts
// as at work: a thread whose bucket does not fit beside that buffer waits
// instead of taking memory beyond the budget, and gets it when the keeper
// comes to its next bucket and sees it wait.
TEST_F(Engine, AKeptBufferIsGivenBackToAThreadThatWaits) {
  const uint64_t budget = 2 << 20;
  budget_start(budget, descriptor_plan{16, 0, LOCKSTEP_MOST}, 2);
  worker_state keeper{}, waiter{};
  ASSERT_EQ(worker_start_bucket(keeper, 2), 1);  // its pieces, 576 KiB
  ASSERT_EQ(worker_reserve_lockstep(keeper, 400 << 10), 1);
  worker_end_bucket(keeper);
  ASSERT_NE(keeper.lockstep, nullptr);  // kept for the next bucket
  std::atomic<int> started{-1};
  std::thread other([&] {
    // Its pieces and 12,000 members' state: 1.4 MiB, room only without
    // the kept buffer.
    started = worker_start_bucket(waiter, 12000);
    worker_end_bucket(waiter);
    worker_release(waiter);
  });
  for (int i = 0; i < 5000 && !memory_wanted(); i++) usleep(1000);
  EXPECT_EQ(memory_wanted(), 1);
  EXPECT_EQ(started.load(), -1);
  ASSERT_EQ(worker_start_bucket(keeper, 2), 1);
  EXPECT_EQ(keeper.lockstep, nullptr);  // given back to the thread that waits
  worker_end_bucket(keeper);
  other.join();
  worker_release(keeper);
  EXPECT_EQ(started.load(), 1);
  EXPECT_LE(memory_peak(), budget);
}

// Matches the listed files with room for `spare` descriptors more, then ends the process: 3 when the first `pairs` records are
// not each linked to the one `pairs` later, else 1 for a short run, 0.
void match_with_descriptors_to_spare(int spare, int pairs) {
  // An open takes the lowest free number and fails once that reaches the
  // limit: the lowest free number as the limit leaves none, one past the
  // highest open number leaves `spare` at least.
  int lowest_free = dup(0);
  close(lowest_free);
  int highest_open = 0;
  for (int fd = 0; fd < 1024; fd++)
    if (fcntl(fd, F_GETFD) != -1) highest_open = fd;
  rlimit lim;
  lim.rlim_cur = lim.rlim_max = rlim_t(spare == 0 ? lowest_free : highest_open + 1 + spare);
  setrlimit(RLIMIT_NOFILE, &lim);
  set_engine_threads(1);
  match_engine = MATCH_READING;
  find_duplicates();
  for (int i = 0; i < pairs; i++)
    if (node_list[i].twin != uint32_t(i + pairs)) _exit(3);
  _exit(run_is_short() ? 1 : 0);
}

// Matches the listed files with exactly `spare` descriptors free under
// the limit, as `t` tunes the engine, then ends the process: 0 when the
// links are `expected`, the run is not short and rings and helpers were
// used where the descriptors (and the kernel: `rings`) allow them, else
// 3, 4 or 5.
void match_under_limit(int spare, const tuning& t, bool rings, const std::vector<int>& expected) {
  // The limit is the number of the free one after `spare` free ones.
  int limit = 0;
  for (int free_seen = 0;; limit++)
    if (fcntl(limit, F_GETFD) == -1 && free_seen++ == spare) break;
  rlimit lim;
  lim.rlim_cur = lim.rlim_max = rlim_t(limit);
  setrlimit(RLIMIT_NOFILE, &lim);
  apply(t);
  match_engine = MATCH_READING;
  find_duplicates();
  if (twin_indices() != expected || run_is_short()) _exit(3);
  // Beside a thread's two, a descriptor makes a ring (its table as large as
  // the limit allows), and two more a helper with its ring where threads
  // are allowed.
  if (rings && !t.no_ring && spare >= 3 && engine_ring_batches() == 0) _exit(4);
  if (t.threads >= 3 && spare >= 5 && engine_helper_threads() == 0) _exit(5);
  _exit(0);
}

// Under the least limits the program accepts and a little above (two to
// twelve descriptors beside the list file), the engine finds every group,
// with rings and without, on several threads and with lean buckets: each
// thread, ring and helper takes its descriptors out of what is free, none
// of its opens runs out.
TEST_F(Engine, EveryDescriptorComesOutOfWhatTheLimitLeaves) {
  list(descriptor_tree(tree));
  std::vector<int> expected = run_engine(MATCH_LITERAL).twins;
  bool rings = rings_available();
  const std::vector<tuning> ways = {
      {"rings", 0, ~0ull, 0, 0, 0, 0, 0},
      {"no ring", 0, ~0ull, 0, 0, 0, 0, 1},
      {"threads", 0, ~0ull, 0, 3, 0, 0, 0},
      {"threads, no ring", 0, ~0ull, 0, 3, 0, 0, 1},
      {"lean", 0, ~0ull, 0, 2, 0, 100, 0},
      {"lean, no ring", 0, ~0ull, 0, 2, 0, 100, 1},
  };
  for (int spare = 2; spare <= 12; spare++)
    for (const tuning& t : ways) {
      SCOPED_TRACE(std::string(t.what) + ", " + std::to_string(spare) + " descriptors");
      EXPECT_EXIT(match_under_limit(spare, t, rings, expected), ::testing::ExitedWithCode(0), "");
    }
}

// Buckets each too large for what the budget leaves beside the other
// threads' buffers: one at a time goes ahead while the others wait, rather
// than all waiting on each other for ever.
TEST_F(Engine, LargeBucketsOnSeveralThreadsTakeTurns) {
  std::vector<std::string> names, paths;
  const int buckets = 6, copies = 30000;  // member state of a bucket: about 2 MB
  for (int s = 0; s < buckets; s++) names.push_back(file("big" + std::to_string(s), std::string(size_t(s) + 1, 'q')));
  for (int i = 0; i < copies * buckets; i++) paths.push_back(names[i % buckets]);
  list(paths);
  set_engine_memory_budget(2 << 20);
  set_engine_threads(4);
  engine_run r = run_engine(MATCH_READING);
  for (size_t i = 0; i < paths.size(); i++) ASSERT_EQ(r.twins[i], i + buckets < paths.size() ? int(i + buckets) : -1) << i;
}

// Out of descriptors, the engine closes those it keeps and tries again;
// keeping none, it says so and the run is short.
TEST_F(Engine, OpenFileLimitIsAShortfallNotAFailure) {
  std::vector<std::string> paths;
  for (int i = 0; i < 40; i++) paths.push_back(file("d" + std::to_string(i), pattern(50000, unsigned(i % 20))));
  list(paths);
  EXPECT_EXIT(match_with_descriptors_to_spare(3, 20), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(match_with_descriptors_to_spare(0, 0), ::testing::ExitedWithCode(1),
              "cannot open .*d0: Too many open files");
}

// The names held are exactly the candidates' paths, of every length up to
// the longest a record holds, from the lowest record on as far as the
// bound allows; nothing else is held, and a list file cut short is left
// to the readers to report.
TEST_F(Engine, NamesHoldTheCandidatesPathsWithinTheirBound) {
  std::vector<std::string> paths;
  for (int i = 0; i < 40; i++)
    paths.push_back(i % 2 ? file("n" + std::to_string(i), "x")
                          : path_of_length(tree.path, MAX_PATH_LEN, char('a' + i / 2)));
  for (int i = 0; i < 40; i += 2) write_file(paths[size_t(i)], "y");
  ASSERT_EQ(paths[0].size(), MAX_PATH_LEN);
  list(paths);
  ASSERT_EQ(flush_list(), 1);
  // Candidates in no particular order, every third record left out.
  std::vector<uint32_t> candidates;
  for (uint32_t r = 39; r + 1 > 0; r--)
    if (r % 3 != 1) candidates.push_back(r);
  auto candidate = [&](uint32_t r) { return std::find(candidates.begin(), candidates.end(), r) != candidates.end(); };
  struct bound_case {
    const char* what;
    uint64_t most;
    uint32_t records_left;  // in the list file when the names are read
    uint32_t held_least, held_most;
  };
  const uint32_t all = uint32_t(candidates.size()), below_20 = 13;
  const std::vector<bound_case> cases = {
      {"room for all", NAMES_MOST, 40, all, all},
      {"room for a few", 2048, 40, 2, all - 1},
      {"room for none", 100, 40, 0, 0},
      {"list file cut short", NAMES_MOST, 20, below_20, below_20},
  };
  for (const bound_case& bc : cases) {
    SCOPED_TRACE(bc.what);
    if (bc.records_left < 40) {
      ASSERT_EQ(truncate(list_file_path(), off_t(bc.records_left * RECORD_SIZE)), 0);
    }
    clear_shortfall();
    start_capture(2);
    names_build(candidates.data(), uint32_t(candidates.size()), bc.most);
    EXPECT_EQ(stop_capture(2), "");
    EXPECT_FALSE(run_is_short());
    EXPECT_LE(names_bytes(), bc.most);
    EXPECT_GE(names_held(), bc.held_least);
    EXPECT_LE(names_held(), bc.held_most);
    uint32_t held = 0;
    bool gap = false;  // a candidate not held: none after it is
    for (uint32_t r = 0; r < 45; r++) {
      const char* name = names_find(r);
      if (name != nullptr) {
        EXPECT_TRUE(candidate(r)) << r;
        EXPECT_FALSE(gap) << r;
        EXPECT_EQ(std::string(name), r < 40 ? paths[r] : "") << r;
        held++;
      } else if (candidate(r)) {
        gap = true;
      }
    }
    EXPECT_EQ(held, names_held());
    names_free();
    for (uint32_t r = 0; r < 40; r++) EXPECT_EQ(names_find(r), nullptr) << r;
  }
  clear_shortfall();
}

// Members of a bucket far apart in a long list whose names are not held
// are read back a record at a time, not a window of other files' records
// each; members close together still a window at a time.
TEST_F(Engine, SparseMembersAreReadBackOneRecordEach) {
  struct spread_case {
    const char* what;
    int apart;             // list records from one member to the next
    uint64_t records_most;  // read back for the bucket's 64 members
  };
  const spread_case cases[] = {{"64 apart", 64, 64 * 8}, {"one after another", 1, 64 * 2}};
  for (const spread_case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> paths;
    for (int i = 0; i < 64 * c.apart; i++)
      paths.push_back(i % c.apart == 0 ? file("m" + std::to_string(i), "member")
                                       : file("u" + std::to_string(i), std::string(size_t(i + 7), 'u')));
    close_list();
    list(paths);
    set_engine_names_most(1);  // room for no name
    set_engine_threads(1);
    uint64_t before = records_read_direct();
    engine_run r = run_engine(MATCH_READING);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.twins[0], int(c.apart));  // the members are one group
    EXPECT_LE(records_read_direct() - before, c.records_most);
  }
  set_engine_names_most(0);
}

// Paths of the greatest length, grouped, unopenable and unique, under
// every tuning: the classes and "failed" lines of the literal scan.
TEST_F(Engine, LongestPathsUnderEveryTuning) {
  std::vector<std::string> paths;
  const std::vector<std::string> contents = {"alpha", "GONE", "alpha", "bravo", "GONE", "alpha", "bravo", "charl"};
  for (size_t i = 0; i < contents.size(); i++) {
    paths.push_back(path_of_length(tree.path, MAX_PATH_LEN, char('a' + i)));
    write_file(paths.back(), contents[i] == "GONE" ? "alpha" : contents[i]);
  }
  list(paths);
  for (size_t i = 0; i < paths.size(); i++)
    if (contents[i] == "GONE") unlink(paths[i].c_str());
  const std::vector<int> expected = {2, -1, 5, 6, -1, -1, -1, -1};
  for (const tuning& t : tunings) {
    SCOPED_TRACE(t.what);
    apply(t);
    engine_run literal = run_engine(MATCH_LITERAL);
    engine_run reading = run_engine(MATCH_READING);
    EXPECT_EQ(reading.twins, expected);
    EXPECT_EQ(reading.twins, literal.twins);
    EXPECT_EQ(reading.err, literal.err);
    EXPECT_GT(count_lines(reading.err, "failed\n"), 0u);
    // 1024 bytes hold two of these paths with their terminators and offsets.
    EXPECT_EQ(engine_names_held(), t.names == 0 ? paths.size() : t.names == 1 ? 0 : 2);
  }
}

// The in-memory split, without files: buffers in, classes out, also when
// every hash collides.
TEST(Split, BuffersIntoClassesOfEqualBytes) {
  struct split_case {
    std::vector<std::string> buffers;
    std::vector<uint32_t> classes;  // the same number for the same class
  };
  // Longer than the blocks the bytes are compared in, told apart in the
  // first byte of a later block and in the very last byte.
  const std::string big = pattern(40000, 9);
  const std::vector<split_case> cases = {
      {{big, big, big}, {0, 0, 0}},
      {{big, big, with_byte_changed(big, 39999)}, {0, 0, 1}},
      {{big, with_byte_changed(big, 16384), big, big}, {0, 1, 0, 0}},
      // Equal first bytes, told apart further on, beside one that differs
      // early; and buffers one byte longer than their first bytes.
      {{big, with_byte_changed(big, 300), big, with_byte_changed(big, 10), with_byte_changed(big, 300)},
       {0, 1, 0, 2, 1}},
      {{pattern(257, 3), with_byte_changed(pattern(257, 3), 256), pattern(257, 3)}, {0, 1, 0}},
      {{"aaaa", "aaaa", "aaaa"}, {0, 0, 0}},
      {{"aaaa", "aaab", "aaaa", "baaa"}, {0, 1, 0, 2}},
      {{"ab", "cd", "ef", "cd", "ab"}, {0, 1, 2, 1, 0}},
      {{"", ""}, {0, 0}},
      {{"x"}, {0}},
  };
  for (uint64_t mask : {~0ull, 0ull}) {
    set_hash_mask(mask);
    for (const split_case& sc : cases) {
      size_t len = sc.buffers[0].size(), stride = len + 3;
      std::string packed;
      for (const std::string& b : sc.buffers) packed += b + "###";
      std::vector<uint32_t> class_of(sc.buffers.size());
      std::vector<split_entry> scratch(sc.buffers.size());
      uint32_t n = split_buffers(reinterpret_cast<const unsigned char*>(packed.data()), stride, len,
                                 uint32_t(sc.buffers.size()), class_of.data(), scratch.data());
      uint32_t distinct = 0;
      for (size_t i = 0; i < sc.classes.size(); i++) distinct = std::max(distinct, sc.classes[i] + 1);
      EXPECT_EQ(n, distinct);
      for (size_t i = 0; i < sc.classes.size(); i++)
        for (size_t j = 0; j < sc.classes.size(); j++)
          EXPECT_EQ(class_of[i] == class_of[j], sc.classes[i] == sc.classes[j]) << i << " " << j;
    }
  }
  set_hash_mask(~0ull);
}

using hash_pair = std::pair<uint64_t, uint64_t>;

// The hash of `s` fed in pieces of `piece` bytes.
hash_pair stream_hash_of(const std::string& s, size_t piece) {
  hash128 h;
  hash_start(h);
  for (size_t at = 0; at < s.size(); at += piece) hash_add(h, s.data() + at, std::min(piece, s.size() - at));
  uint64_t o[2];
  hash_end(h, o);
  return {o[0], o[1]};
}

hash_pair one_call_hash_of(const std::string& s) {
  uint64_t o[2];
  hash_bytes(s.data(), s.size(), o);
  return {o[0], o[1]};
}

// Bytes 0, 1, 2, ... 255, 0, 1, ...: an input anyone can make again.
std::string counting(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = char(i & 0xFF);
  return s;
}

// The hashes of both builds (any processor, and AVX2 where there is one).
std::vector<int> builds() {
  std::vector<int> b = {0};
  if (set_hash_avx2(1)) b.push_back(1);
  return b;
}

// The hash is XXH3-128 with seed 0, low 64 bits first: known values of
// the library for lengths on both sides of each of its ways of hashing
// (up to 16, 128 and 240 bytes, then stripes of 64 bytes in blocks of
// 1024), in one call and fed in pieces, in both builds. The empty input's
// is the one the library's documentation gives, 99aa06d3014798d86001c324468d497f.
TEST(Split, HashIsXxh3Of128Bits) {
  struct vector_case {
    size_t length;
    uint64_t low, high;
  };
  const vector_case vectors[] = {
      {0, 0x6001c324468d497fu, 0x99aa06d3014798d8u},
      {1, 0xc44bdff4074eecdbu, 0xa6cd5e9392000f6au},
      {3, 0x5f4299fc161c9cbbu, 0xe3b55f57945a17cfu},
      {4, 0xa6111d53e80a3db5u, 0xeb70bf5fc779e9e6u},
      {8, 0xcfd50c61c8bb98c1u, 0xe1e4432a62217fe4u},
      {9, 0x907931979dca3746u, 0x16c769d83e4aebceu},
      {16, 0x842812cc870dcae2u, 0x72950631827607e2u},
      {17, 0xc06e233df7729217u, 0x685bc458b37d057fu},
      {128, 0x05321a0b64d67b41u, 0x14792fc3af88dc6cu},
      {129, 0xbc30b63382b09a3bu, 0xdd5e74ac6b45f54eu},
      {240, 0xc92b68e16f83bbb6u, 0x65b5be86da5540e7u},
      {241, 0x02e8cd95421c6d02u, 0x1da1cb61bcb8a2a1u},
      {1024, 0xa870f92984398d22u, 0x83885e853bb6640cu},
      {1025, 0x78c86e91ee939852u, 0xe1e508f110763b46u},
      {5000, 0x1b74bda2c82a8c7au, 0x7a681524919c2822u},
      {100003, 0xcfcb6bf006e7e27fu, 0x413105646a84cefeu},
  };
  for (int avx2 : builds()) {
    set_hash_avx2(avx2);
    for (const vector_case& v : vectors) {
      const std::string s = counting(v.length);
      const hash_pair want = {v.low, v.high};
      EXPECT_EQ(one_call_hash_of(s), want) << "avx2 " << avx2 << ", length " << v.length;
      EXPECT_EQ(buffer_key(s.data(), s.size()), v.low) << "avx2 " << avx2 << ", length " << v.length;
      for (size_t piece : {size_t(1), size_t(64), size_t(1000), size_t(256) << 10})
        EXPECT_EQ(stream_hash_of(s, piece), want) << "avx2 " << avx2 << ", length " << v.length << ", pieces of " << piece;
    }
  }
  set_hash_avx2(1);
}

// The mask keeps its bits of every hash, as split_buffers' tests rely on.
TEST(Split, HashMaskKeepsItsBits) {
  const std::string s = counting(5000);
  const hash_pair full = one_call_hash_of(s);
  for (uint64_t mask : {0ull, 0xFFull, 0xF0F0F0F0F0F0F0F0ull}) {
    set_hash_mask(mask);
    const hash_pair want = {full.first & mask, full.second & mask};
    EXPECT_EQ(one_call_hash_of(s), want);
    EXPECT_EQ(stream_hash_of(s, 1000), want);
    EXPECT_EQ(buffer_key(s.data(), s.size()), want.first);
  }
  set_hash_mask(~0ull);
}

// Equal bytes give the same hash however they are cut into pieces, the
// same as in one call and in either build: pieces of whole stripes, pieces
// that leave a part of a stripe, pieces that end a block anywhere in a
// call, and the engine's own of 256 KiB.
TEST(Split, HashIsTheSameInAnyPiecesAndBuilds) {
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 300; n++) lengths.push_back(n);
  for (size_t n : {1023u, 1024u, 1025u, 3000u, 65536u + 77u, (1u << 20) + 5u}) lengths.push_back(n);
  const size_t pieces[] = {1, 7, 63, 64, 100, 192, 1000, 1024, 4096, 262144, size_t(1) << 30};
  for (size_t n : lengths) {
    std::string s = pattern(n, unsigned(n));
    set_hash_avx2(0);
    const hash_pair want = one_call_hash_of(s);
    for (int avx2 : builds()) {
      set_hash_avx2(avx2);
      ASSERT_EQ(one_call_hash_of(s), want) << "avx2 " << avx2 << ", length " << n;
      for (size_t piece : pieces) {
        if (n > 4096 && piece < 63) continue;  // a MiB one byte a call adds nothing but time
        ASSERT_EQ(stream_hash_of(s, piece), want) << "avx2 " << avx2 << ", length " << n << ", pieces of " << piece;
      }
    }
  }
  set_hash_avx2(1);
}

// A change of one bit anywhere, in the first stripes, across a block's
// end or in the last part of a stripe, changes the hash, and no two of
// those hashes are the same; in both builds, in one call and in pieces.
// Unequal lengths of the same bytes hash apart too.
TEST(Split, HashChangesWithEveryBit) {
  const std::string base = pattern(2 * 1024 + 100, 9);
  const std::string zeros(1024 + 64, '\0');
  for (int avx2 : builds()) {
    set_hash_avx2(avx2);
    EXPECT_NE(one_call_hash_of(std::string(64, '\0')), one_call_hash_of(std::string(65, '\0')));
    EXPECT_NE(one_call_hash_of(std::string(240, '\0')), one_call_hash_of(std::string(241, '\0')));
    for (const std::string& s : {base, zeros}) {
      for (size_t piece : {size_t(256), s.size()}) {
        std::set<hash_pair> seen = {stream_hash_of(s, piece)};
        for (size_t bit = 0; bit < s.size() * 8; bit++) {
          std::string t = s;
          t[bit / 8] = char(t[bit / 8] ^ (1 << (bit % 8)));
          ASSERT_TRUE(seen.insert(stream_hash_of(t, piece)).second)
              << "avx2 " << avx2 << ", length " << s.size() << ", bit " << bit << ", pieces of " << piece;
        }
      }
    }
  }
  set_hash_avx2(1);
}

}  // namespace
