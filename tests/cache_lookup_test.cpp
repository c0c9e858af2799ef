// The store's lookups against a model of what it holds: under store_hold
// in increasing inode order (a scan stepped forward), in any other order,
// and without a hold, each lookup finds exactly the entry of its file
// system, size and inode or none; a damaged row is not trusted; a store
// written by another connection meanwhile gives rows as they were or as
// they are, never a mix.

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <random>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "cache/connection.h"
#include "cache/journal.h"
#include "cache/store.h"
#include "support/fixture.h"

namespace {

using entry_key = std::tuple<uint32_t, uint64_t, uint64_t>;  // fs, size, ino
constexpr uint64_t SIZE = 5000;
constexpr uint64_t HUGE_INO = uint64_t(1) << 63;  // negative as SQLite keeps it

// An entry whose every field follows from its key and `version`, so that
// a row mixed of two versions, or of two entries, shows.
cache_entry entry_of(uint32_t fs, uint64_t size, uint64_t ino, uint64_t version = 0) {
  cache_entry e{};
  e.fs = fs;
  e.size = size;
  e.ino = ino;
  e.btime = int64_t(ino * 3 + version);
  e.mtime = int64_t(ino * 5 + size + version);
  e.ctime = int64_t(ino * 7 + fs + version);
  e.key[0] = ino ^ size ^ version;
  e.key[1] = fs + version;
  e.gen = 11 + version;
  e.cls = ino % 97 + version;
  return e;
}

bool same_entry(const cache_entry& a, const cache_entry& b) {
  return a.fs == b.fs && a.size == b.size && a.ino == b.ino && a.btime == b.btime && a.mtime == b.mtime &&
         a.ctime == b.ctime && a.key[0] == b.key[0] && a.key[1] == b.key[1] && a.gen == b.gen && a.cls == b.cls;
}

void sql(const std::string& db, const std::string& statement) {
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
  sqlite3_busy_timeout(h, 5000);
  EXPECT_EQ(sqlite3_exec(h, statement.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(h);
  sqlite3_close(h);
}

// The condition of the row of (fs, SIZE, ino).
std::string where(uint32_t fs, uint64_t ino) {
  return "fs = " + std::to_string(fs) + " AND size = " + std::to_string(SIZE) + " AND ino = " + std::to_string(int64_t(ino));
}

// The statement that writes `e` as a whole row (its key as the bytes of
// its words in memory, as the store keeps it).
std::string row_of(const cache_entry& e) {
  std::string key;
  const unsigned char* k = reinterpret_cast<const unsigned char*>(e.key);
  char hex[3];
  for (size_t i = 0; i < sizeof e.key; i++) snprintf(hex, sizeof hex, "%02x", k[i]), key += hex;
  char s[512];
  snprintf(s, sizeof s, "INSERT OR REPLACE INTO files VALUES(%u, %lld, %lld, %lld, %lld, %lld, x'%s', %lld, %lld, %lld, %lld);",
           e.fs, (long long)e.ino, (long long)e.btime, (long long)e.mtime, (long long)e.ctime, (long long)e.size,
           key.c_str(), (long long)e.gen, (long long)e.cls, (long long)store_today(), (long long)entry_check(e));
  return s;
}

class Lookups : public ::testing::Test {
 protected:
  scratch_dir home;
  std::string db = home.at("cache.sqlite");
  uint32_t fs_a = 0, fs_b = 0;
  std::map<entry_key, cache_entry> held;  // what the store holds
  std::vector<uint64_t> inodes;           // of (fs_a, SIZE), in increasing order

  // (fs_a, SIZE): 6,000 inodes with gaps of 1 to 4 and three beyond 2^63;
  // beside them the sizes SIZE - 1 and SIZE + 1 and file system fs_b,
  // with inodes in those gaps and on the same inodes.
  void SetUp() override {
    ASSERT_EQ(store_open(db.c_str()), 1);
    fs_a = store_fs("a");
    fs_b = store_fs("b");
    std::mt19937_64 random(5);
    for (uint64_t ino = 100; inodes.size() < 6000; ino += 1 + random() % 4) inodes.push_back(ino);
    for (uint64_t ino : {HUGE_INO, HUGE_INO + 9, ~uint64_t(0) - 1}) inodes.push_back(ino);
    for (uint64_t ino : inodes) {
      put(fs_a, SIZE, ino);
      if (ino % 3 == 0) put(fs_a, SIZE - 1, ino + 1);
      if (ino % 3 == 1) put(fs_a, SIZE + 1, ino);
      if (ino % 3 == 2) put(fs_b, SIZE, ino + 1);
    }
    put(fs_a, SIZE + 1, inodes.back() + 1);
    store_close();
    ASSERT_EQ(store_open(db.c_str()), 1);
    ASSERT_EQ(store_fs("a"), fs_a);
  }
  void TearDown() override { store_close(); }
  void put(uint32_t fs, uint64_t size, uint64_t ino) {
    cache_entry e = entry_of(fs, size, ino);
    held[{fs, size, ino}] = e;
    store_put(e);
  }
  // Looks each key up (under one hold when `hold`) and expects the model's answer.
  void expect_model(const std::vector<entry_key>& keys, bool hold) {
    if (hold) store_hold();
    for (const entry_key& k : keys) {
      auto [fs, size, ino] = k;
      cache_entry e{};
      int found = store_lookup(fs, size, ino, &e);
      auto it = held.find(k);
      bool right = found == (it != held.end() ? 1 : 0) && (!found || same_entry(e, it->second));
      EXPECT_TRUE(right) << "found " << found << " of " << fs << " " << size << " " << ino;
      if (!right) break;  // one line for a run that goes wrong
    }
    if (hold) store_release();
  }
  std::vector<entry_key> of_a(const std::vector<uint64_t>& v) {
    std::vector<entry_key> keys;
    for (uint64_t ino : v) keys.emplace_back(fs_a, SIZE, ino);
    return keys;
  }
};

// Inodes picked from `inodes` every `step`, from `from`, with the inode
// after each one too when `gaps` (mostly not stored).
std::vector<uint64_t> pick(const std::vector<uint64_t>& inodes, size_t step, size_t from, bool gaps) {
  std::vector<uint64_t> v;
  for (size_t i = from; i < inodes.size(); i += step) {
    v.push_back(inodes[i]);
    if (gaps) v.push_back(inodes[i] + 1);
  }
  return v;
}

TEST_F(Lookups, EveryOrderFindsWhatTheStoreHolds) {
  std::vector<uint64_t> shuffled = pick(inodes, 3, 0, true);
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(3));
  std::vector<uint64_t> reversed = pick(inodes, 1, 0, false);
  std::reverse(reversed.begin(), reversed.end());
  std::vector<uint64_t> repeated = {inodes[10], inodes[10], inodes[10] + 1, inodes[10] + 1, inodes[11], inodes[11]};
  std::vector<uint64_t> back_and_on = {inodes[500], inodes[501], inodes[20], inodes[21], inodes[502], inodes[900]};
  struct order {
    const char* what;
    std::vector<uint64_t> v;
  } orders[] = {
      {"all in order", pick(inodes, 1, 0, false)},
      {"all and the inodes between", pick(inodes, 1, 0, true)},
      {"1% in order", pick(inodes, 100, 7, false)},
      {"every 5th and the next inode", pick(inodes, 5, 2, true)},
      {"every 3rd from near the end", pick(inodes, 3, inodes.size() - 40, true)},
      {"in no order", shuffled},
      {"in reverse", reversed},
      {"the same twice", repeated},
      {"back and on", back_and_on},
      {"before the first and after the last", {0, 1, 99, inodes.back(), inodes.back() + 1, ~uint64_t(0)}},
  };
  for (const order& o : orders)
    for (bool hold : {true, false}) {
      SCOPED_TRACE(std::string(o.what) + (hold ? ", held" : ""));
      expect_model(of_a(o.v), hold);
    }
}

// Lookups of one (fs, size) with the neighbouring sizes and the other
// file system in between, each in inode order: none leaks into another.
TEST_F(Lookups, NeighbouringSizesAndFileSystemsDoNotLeakIn) {
  std::vector<entry_key> interleaved, beyond;
  for (size_t i = 0; i < inodes.size(); i += 2)
    for (uint64_t ino : {inodes[i], inodes[i] + 1}) {
      interleaved.emplace_back(fs_a, SIZE, ino);
      interleaved.emplace_back(fs_a, SIZE - 1, ino);
      interleaved.emplace_back(fs_a, SIZE + 1, ino);
      interleaved.emplace_back(fs_b, SIZE, ino);
    }
  expect_model(interleaved, true);
  // Past the last entry of (fs_a, SIZE): rows of SIZE + 1 follow in the
  // table, and are not found for SIZE.
  for (uint64_t ino : {inodes.back() - 1, inodes.back(), inodes.back() + 1, ~uint64_t(0)})
    beyond.emplace_back(fs_a, SIZE, ino);
  for (uint64_t size : {SIZE - 1, SIZE + 1, SIZE + 2})
    for (uint32_t fs : {fs_a, fs_b, fs_b + 1}) beyond.emplace_back(fs, size, inodes[3] + 1);
  expect_model(beyond, true);
}

// Runs in order with random gaps, jumps back, other sizes between:
// whatever the order, the model's answers.
TEST_F(Lookups, RandomSequencesFindWhatTheStoreHolds) {
  for (unsigned seed = 1; seed <= 20; seed++) {
    SCOPED_TRACE(seed);
    std::mt19937_64 random(seed);
    std::vector<entry_key> keys;
    size_t at = random() % inodes.size();
    for (int n = 0; n < 3000; n++) {
      uint64_t r = random() % 100;
      if (r < 3) {
        at = random() % inodes.size();  // a jump anywhere
      } else {
        uint64_t ahead = r < 80 ? random() % 3 : 1 + random() % (r < 95 ? 20 : 400);
        at = std::min<size_t>(inodes.size() - 1, at + ahead);
      }
      uint64_t ino = inodes[at] + (random() % 4 == 0 ? 1 : 0);
      uint64_t size = random() % 10 == 0 ? SIZE + 1 : SIZE;
      keys.emplace_back(random() % 20 == 0 ? fs_b : fs_a, size, ino);
    }
    expect_model(keys, true);
  }
}

// More threads than reading connections, each taking buckets of its own
// part of the store under holds, and lookups without one between.
TEST_F(Lookups, ThreadsAtOnceEachFindWhatTheStoreHolds) {
  std::vector<std::thread> threads;
  for (size_t t = 0; t < 6; t++)
    threads.emplace_back([this, t] {
      for (size_t from = t * 900; from < t * 900 + 900; from += 150) {
        expect_model(of_a(pick(inodes, 1 + t % 3, from, true)), true);
        expect_model(of_a({inodes[from], inodes[from] + 1}), false);
      }
    });
  for (std::thread& t : threads) t.join();
}

// Every reading connection's pages filled by threads that each read the
// whole store, while the writing connection writes a store's worth of
// entries: SQLite's heap stays within the store's memory, and the store
// usable (past that, SQLite's allocations would fail).
TEST_F(Lookups, FullPageCachesStayWithinTheStoresMemory) {
  sqlite3_memory_highwater(1);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < 4; t++)
    threads.emplace_back([this, t] {
      expect_model(of_a(pick(inodes, 1, 0, false)), true);
      expect_model(of_a(pick(inodes, 7, t, false)), false);
    });
  for (uint64_t ino = 1; ino <= 30000; ino++) store_put(entry_of(fs_b, SIZE + 2, ino));
  for (std::thread& t : threads) t.join();
  store_close();
  EXPECT_LE(sqlite3_memory_highwater(0), int64_t(STORE_MEMORY));
  EXPECT_GT(sqlite3_memory_highwater(0), int64_t(STORE_MEMORY / 2));
  ASSERT_EQ(store_open(db.c_str()), 1);
  cache_entry e;
  EXPECT_EQ(store_lookup(fs_b, SIZE + 2, 30000, &e), 1);
}

TEST_F(Lookups, ADamagedRowInTheMiddleOfAScanIsNotTrusted) {
  store_close();
  for (size_t i : {size_t(1000), size_t(1001), size_t(1500)}) {
    sql(db, "UPDATE files SET check_ = check_ + 1 WHERE " + where(fs_a, inodes[i]));
    held.erase({fs_a, SIZE, inodes[i]});
  }
  sql(db, "UPDATE files SET key = x'0011' WHERE " + where(fs_a, inodes[1200]));
  held.erase({fs_a, SIZE, inodes[1200]});
  ASSERT_EQ(store_open(db.c_str()), 1);
  expect_model(of_a(pick(inodes, 1, 900, false)), true);
  expect_model(of_a(pick(inodes, 50, 0, false)), true);
}

// Entries not looked up today are marked so when a scan finds them, and
// only those found.
TEST_F(Lookups, AScanMarksTheEntriesItFindsAsSeen) {
  store_close();
  sql(db, "UPDATE files SET seen = seen - 1");
  ASSERT_EQ(store_open(db.c_str()), 1);
  std::vector<uint64_t> some = pick(inodes, 2, 0, true);
  expect_model(of_a(some), true);
  int64_t today = store_today();
  store_close();
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
  sqlite3_stmt* s = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(h, "SELECT ino, seen FROM files WHERE fs = ?1 AND size = ?2", -1, &s, nullptr), SQLITE_OK);
  sqlite3_bind_int64(s, 1, fs_a);
  sqlite3_bind_int64(s, 2, int64_t(SIZE));
  size_t rows = 0, marked = 0;
  while (sqlite3_step(s) == SQLITE_ROW) {
    uint64_t ino = uint64_t(sqlite3_column_int64(s, 0));
    bool looked_up = std::binary_search(some.begin(), some.end(), ino);
    EXPECT_EQ(sqlite3_column_int64(s, 1), looked_up ? today : today - 1) << ino;
    rows++;
    marked += looked_up;
  }
  sqlite3_finalize(s);
  sqlite3_close(h);
  EXPECT_EQ(rows, inodes.size());
  EXPECT_GT(marked, inodes.size() / 2);
  ASSERT_EQ(store_open(db.c_str()), 1);
}

// Another connection rewrites, deletes and adds rows of the bucket ahead
// of a scan that is open: each row found is one version whole. Once the
// read transaction has been renewed (after 0.5 s), in the same hold, the
// rows as they are now.
TEST_F(Lookups, AStoreWrittenWhileAScanIsOpenGivesRowsWhole) {
  std::vector<uint64_t> v = pick(inodes, 1, 0, true);  // v[2 i] is inodes[i]
  std::map<entry_key, cache_entry> before = held;
  auto rewrite = [&](size_t from) {
    std::string batch = "BEGIN;";
    for (size_t i = from; i < from + 600; i += 2)
      batch += row_of(held[{fs_a, SIZE, inodes[i]}] = entry_of(fs_a, SIZE, inodes[i], 1));
    for (size_t i = from + 1; i < from + 600; i += 6) {
      held.erase({fs_a, SIZE, inodes[i]});
      batch += "DELETE FROM files WHERE " + where(fs_a, inodes[i]) + ";";
    }
    batch += row_of(held[{fs_a, SIZE, inodes[from + 3] + 1}] = entry_of(fs_a, SIZE, inodes[from + 3] + 1, 1));
    sql(db, batch + "COMMIT;");
  };
  auto expect_either = [&](size_t from, size_t to) {
    for (size_t k = from; k < to; k++) {
      entry_key key{fs_a, SIZE, v[k]};
      cache_entry e{};
      int found = store_lookup(fs_a, SIZE, v[k], &e);
      bool was = found && before.count(key) > 0 && same_entry(e, before[key]);
      bool is = found && held.count(key) > 0 && same_entry(e, held[key]);
      bool in_neither = !found && (before.count(key) == 0 || held.count(key) == 0);
      EXPECT_TRUE(was || is || in_neither) << v[k];
    }
  };
  store_hold();
  expect_either(0, 2000);  // the scan stands at inodes[1000]
  rewrite(1000);
  expect_either(2000, 4000);
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  rewrite(2500);
  std::vector<entry_key> keys = of_a(v);
  expect_model(std::vector<entry_key>(keys.begin() + 4000, keys.end()), false);
  store_release();
  expect_model(keys, true);
}

// A journal that grows beyond what a run leaves to the next (another
// connection's read keeps it from being copied as it goes) is copied in
// as the store closes and cut back: the store then holds every entry,
// read whole by a fresh open.
TEST_F(Lookups, AJournalBeyondWhatIsLeftIsCopiedInAtTheClose) {
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &reader), SQLITE_OK);
  // A small page cache: the process's SQLite keeps to the store's memory.
  ASSERT_EQ(sqlite3_exec(reader, "PRAGMA cache_size=-16; BEGIN; SELECT count(*) FROM files;", nullptr, nullptr, nullptr),
            SQLITE_OK);
  std::vector<entry_key> added;
  for (uint64_t ino = 1; added.size() < 320000; ino += 2) {
    put(fs_b, SIZE + 7, ino);
    added.emplace_back(fs_b, SIZE + 7, ino);
  }
  // Every entry is written by the time the store's own reads see it.
  store_hold();
  cache_entry last{};
  for (int tries = 0; tries < 500 && !store_lookup(fs_b, SIZE + 7, std::get<2>(added.back()), &last); tries++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  store_release();
  struct stat wal;
  ASSERT_EQ(stat((db + "-wal").c_str(), &wal), 0);
  EXPECT_GT(wal.st_size, JOURNAL_LEFT) << "the open read kept the journal from being copied";
  sqlite3_exec(reader, "COMMIT;", nullptr, nullptr, nullptr);
  sqlite3_close(reader);
  store_close();
  EXPECT_TRUE(stat((db + "-wal").c_str(), &wal) != 0 || wal.st_size <= JOURNAL_LEFT) << wal.st_size;
  ASSERT_EQ(store_open(db.c_str()), 1);
  expect_model(added, true);
  expect_model(of_a(inodes), true);
}

// Under every open-file limit a run with the cache reports what one
// without it does, with the same status; where the reading connections
// do not fit, the cache is left in its one line. With a few more than
// the connections take, it is used.
TEST(CacheUnderLimits, ALowOpenFileLimitLeavesTheCacheAndNothingElse) {
  scratch_dir tree, home;
  std::string db = home.at("cache.sqlite");
  for (int i = 0; i < 24; i++) write_file(tree.at("f" + std::to_string(i)), pattern(3000 + 1000 * (i % 4), unsigned(i % 6)));
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));  // ctimes older than the racy margin
  run_result first = run_sorv({"--cache=" + db, tree.path}, "", home.path);
  ASSERT_EQ(first.status, 0);
  ASSERT_EQ(first.err, "");
  for (long limit = 4; limit <= 28; limit++) {
    SCOPED_TRACE("ulimit -n " + std::to_string(limit));
    run_options o;
    o.env = {"TMP=" + home.path};
    o.open_files_limit = limit;
    o.args = {tree.path};
    run_result plain = run_sorv(o);
    o.args = {"--cache=" + db, tree.path};
    run_result cached = run_sorv(o);
    if (plain.status == 127 && plain.err.find("error while loading shared libraries") != std::string::npos) continue;
    EXPECT_EQ(cached.status, plain.status);
    EXPECT_EQ(cached.out, plain.out);
    if (plain.status == 0) {
      EXPECT_EQ(plain.out, first.out);
      bool left = cached.err.rfind("cannot use cache " + db + ": ", 0) == 0 &&
                  std::count(cached.err.begin(), cached.err.end(), '\n') == 1 && cached.err.back() == '\n';
      EXPECT_TRUE(cached.err.empty() || left) << cached.err;
      if (limit >= 24) {
        EXPECT_EQ(cached.err, "");
      }
    } else {
      EXPECT_EQ(cached.err, plain.err);
    }
  }
}

}  // namespace
