// The cost of the cache's lookups, per member looked up: a store of
// 100,000 entries of one size (inodes with gaps between them) and a few
// of the sizes beside it, looked up as a bucket is, under store_hold in
// the order of the inodes: all of them, 1% of them (a run over a small
// part of what the store holds), one bucket of 2,000, and 2,000 in no
// order; and buckets of 2,000 taken by 2 and 4 threads at once (for
// these, a lookup's time on each thread is the time of a bucket over
// 2,000). Beside the lookups, the same buckets as one range query over
// (fs, size) and the bucket's inodes, stepped through while the members
// are walked in inode order, on a connection of the benchmark's own: the
// least such a query of the store could cost (no locks, no checks of the
// rows), to weigh it against the store's cursor.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include <sqlite3.h>

#include "cache/store.h"

namespace {

constexpr uint64_t SIZE = 4096;
constexpr uint32_t ENTRIES = 100000;
uint32_t fs = 0;

uint64_t ino_of(uint32_t i) { return 1000 + 3 * uint64_t(i); }

void fill_store() {
  cache_entry e{};
  e.fs = fs = store_fs("bench");
  for (uint64_t size : {SIZE - 1, SIZE + 1})
    for (uint32_t i = 0; i < 1000; i++) {
      e.size = size;
      e.ino = ino_of(i * 100);
      store_put(e);
    }
  for (uint32_t i = 0; i < ENTRIES; i++) {
    e.size = SIZE;
    e.ino = ino_of(i);
    e.mtime = e.ctime = e.btime = int64_t(i);
    e.key[0] = i;
    store_put(e);
  }
}

// Looks up inodes[] as one bucket: the lookups found are checked.
void look_up(benchmark::State& state, const std::vector<uint64_t>& inodes) {
  int64_t found = 0;
  for (auto _ : state) {
    cache_entry e;
    store_hold();
    for (uint64_t ino : inodes) found += store_lookup(fs, SIZE, ino, &e);
    store_release();
  }
  if (found != int64_t(state.iterations() * inodes.size())) state.SkipWithError("an entry was not found");
  // Seconds a lookup, of all threads together.
  state.counters["per_lookup"] = benchmark::Counter(
      double(state.iterations() * inodes.size()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

std::vector<uint64_t> every(uint32_t step, uint32_t from = 0, uint32_t count = ENTRIES) {
  std::vector<uint64_t> v;
  for (uint32_t i = from; i < from + count && i < ENTRIES; i += step) v.push_back(ino_of(i));
  return v;
}

void all_in_order(benchmark::State& state) { look_up(state, every(1)); }
void one_percent_in_order(benchmark::State& state) { look_up(state, every(100)); }

// Each thread its own bucket of 2,000 in the middle of the store.
void bucket_of_2000(benchmark::State& state) { look_up(state, every(1, 40000 + 2000 * uint32_t(state.thread_index()), 2000)); }

void bucket_of_2000_shuffled(benchmark::State& state) {
  std::vector<uint64_t> v = every(1, 40000, 2000);
  std::shuffle(v.begin(), v.end(), std::mt19937(7));
  look_up(state, v);
}

std::string store_file;

// Walks inodes[] (in increasing order) against the rows of one query of
// (fs, size) from the first inode to the last: a member is found when
// the query stands on its row.
void range_query(benchmark::State& state, const std::vector<uint64_t>& inodes) {
  sqlite3* db = nullptr;
  sqlite3_stmt* q = nullptr;
  if (sqlite3_open_v2(store_file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(db, "SELECT btime, mtime, ctime, size, key, gen, cls, seen, check_, ino FROM files "
                             "WHERE fs=?1 AND size=?2 AND ino BETWEEN ?3 AND ?4 ORDER BY ino", -1, &q, nullptr) != SQLITE_OK) {
    state.SkipWithError("cannot query the store");
    sqlite3_close(db);
    return;
  }
  // A page cache as small as the store's readers' (readers.cpp): the
  // store's heap limit holds for this connection too.
  sqlite3_exec(db, "PRAGMA cache_size=-96", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  int64_t found = 0;
  for (auto _ : state) {
    sqlite3_bind_int64(q, 1, fs);
    sqlite3_bind_int64(q, 2, int64_t(SIZE));
    sqlite3_bind_int64(q, 3, int64_t(inodes.front()));
    sqlite3_bind_int64(q, 4, int64_t(inodes.back()));
    int rc = sqlite3_step(q);
    for (uint64_t ino : inodes) {
      while (rc == SQLITE_ROW && uint64_t(sqlite3_column_int64(q, 9)) < ino) rc = sqlite3_step(q);
      if (rc != SQLITE_ROW || uint64_t(sqlite3_column_int64(q, 9)) != ino) continue;
      cache_entry e;
      e.btime = sqlite3_column_int64(q, 0);
      e.mtime = sqlite3_column_int64(q, 1);
      e.ctime = sqlite3_column_int64(q, 2);
      e.size = uint64_t(sqlite3_column_int64(q, 3));
      found += sqlite3_column_bytes(q, 4) == int(sizeof e.key);
      benchmark::DoNotOptimize(e);
    }
    sqlite3_reset(q);
  }
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_finalize(q);
  sqlite3_close(db);
  if (found != int64_t(state.iterations() * inodes.size())) state.SkipWithError("an entry was not found");
  state.counters["per_lookup"] = benchmark::Counter(
      double(state.iterations() * inodes.size()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void all_by_range(benchmark::State& state) { range_query(state, every(1)); }
void one_percent_by_range(benchmark::State& state) { range_query(state, every(100)); }
void bucket_of_2000_by_range(benchmark::State& state) {
  range_query(state, every(1, 40000 + 2000 * uint32_t(state.thread_index()), 2000));
}

BENCHMARK(all_in_order)->Unit(benchmark::kMillisecond);
BENCHMARK(all_by_range)->Unit(benchmark::kMillisecond);
BENCHMARK(one_percent_by_range)->Unit(benchmark::kMicrosecond);
BENCHMARK(bucket_of_2000_by_range)->Unit(benchmark::kMicrosecond)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();
BENCHMARK(one_percent_in_order)->Unit(benchmark::kMicrosecond);
BENCHMARK(bucket_of_2000)->Unit(benchmark::kMicrosecond)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();
BENCHMARK(bucket_of_2000_shuffled)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const char* tmp = getenv("TMPDIR");
  std::string dir = std::string(tmp != nullptr ? tmp : "/tmp") + "/store_bench.XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) return perror("mkdtemp"), 1;
  std::string file = dir + "/cache.sqlite";
  if (!store_open(file.c_str())) return 1;
  fill_store();
  store_close();
  store_file = file;
  if (!store_open(file.c_str())) return 1;
  sqlite3_memory_highwater(1);
  benchmark::RunSpecifiedBenchmarks();
  // Within the store's memory (STORE_MEMORY) while it only read.
  fprintf(stderr, "SQLite's heap at most %lld bytes while looking up\n", (long long)sqlite3_memory_highwater(0));
  store_close();
  for (const char* end : {"", "-wal", "-shm"}) unlink((file + end).c_str());
  rmdir(dir.c_str());
  return 0;
}
