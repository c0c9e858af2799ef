#include <sqlite3.h>
#include <time.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "cache/connection.h"
#include "cache/store.h"

namespace {

// Reading connections: as many as threads take buckets at once, mostly.
constexpr int READERS = 2;
// A read transaction is ended after this long, so that the journal's
// checkpoints get past it.
constexpr int64_t READ_NS = 500'000'000;
// Each reader's page cache, in KiB: the store's memory (STORE_MEMORY) is
// shared by the writing connection's 1 MiB and these.
constexpr int READER_CACHE_KIB = 256;

struct reader {
  std::recursive_mutex lock;
  sqlite3* db = nullptr;
  sqlite3_stmt* select = nullptr;
  int64_t since = 0;
  bool reading = false;
};

reader readers[READERS];
// A store that held no entry when it was opened: nothing to look up.
bool empty = false;
std::atomic<int> next_reader{0};
thread_local int my_reader = -1;

int64_t now_ns() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

reader& mine() {
  if (my_reader < 0) my_reader = next_reader.fetch_add(1) % READERS;
  return readers[my_reader];
}

// Under r.lock: a fresh read transaction. 0 when it cannot be had.
int in_transaction(reader& r) {
  if (r.reading && now_ns() - r.since < READ_NS) return 1;
  if (r.reading) sqlite3_exec(r.db, "COMMIT", nullptr, nullptr, nullptr);
  r.reading = sqlite3_exec(r.db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
  r.since = now_ns();
  return r.reading;
}

void fail(reader& r) {
  store_failed(sqlite3_errmsg(r.db));
}

// Under r.lock: the entry's row into *e; 1 when found whole.
int read_row(reader& r, cache_entry* e, int64_t* seen) {
  sqlite3_stmt* s = r.select;
  e->btime = sqlite3_column_int64(s, 0);
  e->mtime = sqlite3_column_int64(s, 1);
  e->ctime = sqlite3_column_int64(s, 2);
  e->size = uint64_t(sqlite3_column_int64(s, 3));
  int whole = sqlite3_column_bytes(s, 4) == int(sizeof e->key);
  if (whole) memcpy(e->key, sqlite3_column_blob(s, 4), sizeof e->key);
  e->gen = uint64_t(sqlite3_column_int64(s, 5));
  e->cls = uint64_t(sqlite3_column_int64(s, 6));
  *seen = sqlite3_column_int64(s, 7);
  return whole && sqlite3_column_int64(s, 8) == entry_check(*e);
}

}  // namespace

int readers_open(const char* path, int busy_ms) {
  empty = false;
  for (reader& r : readers) {
    if (sqlite3_open_v2(path, &r.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) return 0;
    sqlite3_busy_timeout(r.db, busy_ms);
    char sql[64];
    snprintf(sql, sizeof sql, "PRAGMA cache_size=-%d", READER_CACHE_KIB);
    if (sqlite3_exec(r.db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return 0;
    // Read once now, so that its files (the journal's too) are open
    // before the reading shares out the descriptors left.
    sqlite3_stmt* probe = nullptr;
    if (sqlite3_prepare_v2(r.db, "SELECT EXISTS(SELECT 1 FROM files)", -1, &probe, nullptr) != SQLITE_OK) return 0;
    int rc = sqlite3_step(probe);
    empty = rc == SQLITE_ROW && sqlite3_column_int(probe, 0) == 0;
    sqlite3_finalize(probe);
    if (rc != SQLITE_ROW) return 0;
    if (sqlite3_prepare_v3(r.db,
                           "SELECT btime, mtime, ctime, size, key, gen, cls, seen, check_ FROM files WHERE fs=?1 AND size=?2 AND ino=?3",
                           -1, SQLITE_PREPARE_PERSISTENT, &r.select, nullptr) != SQLITE_OK)
      return 0;
  }
  return 1;
}

void readers_close() {
  for (reader& r : readers) {
    std::lock_guard<std::recursive_mutex> hold(r.lock);
    if (r.reading) sqlite3_exec(r.db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_finalize(r.select);
    sqlite3_close_v2(r.db);
    r.select = nullptr;
    r.db = nullptr;
    r.reading = false;
  }
}

void store_hold() { mine().lock.lock(); }

void store_release() { mine().lock.unlock(); }

int store_lookup(uint32_t fs, uint64_t size, uint64_t ino, cache_entry* e) {
  if (empty || !store_usable()) return 0;
  reader& r = mine();
  std::lock_guard<std::recursive_mutex> hold(r.lock);
  if (r.db == nullptr) return 0;
  if (!in_transaction(r)) return fail(r), 0;
  sqlite3_bind_int64(r.select, 1, fs);
  sqlite3_bind_int64(r.select, 2, int64_t(size));
  sqlite3_bind_int64(r.select, 3, int64_t(ino));
  int rc = sqlite3_step(r.select);
  e->fs = fs;
  e->ino = ino;
  int64_t seen = 0;
  int sound = rc == SQLITE_ROW && read_row(r, e, &seen);
  sqlite3_reset(r.select);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return fail(r), 0;
  if (sound && seen < store_today()) store_touch(fs, size, ino);
  return sound;
}
