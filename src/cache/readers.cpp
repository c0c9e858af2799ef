// The store's reading connections: one for each thread that takes
// buckets, up to READERS, each in a read transaction of its own.
// The lookups of one (fs, size) under store_hold, in increasing inode
// order, step one cursor forward through the table instead of seeking
// each entry; the first of a hold, and any out of order or many rows
// ahead, are point queries.
#include <pthread.h>
#include <sqlite3.h>
#include <time.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

#include "cache/connection.h"
#include "cache/readers.h"
#include "cache/store.h"

namespace {

// Reading connections: as many as threads take buckets at once (with the
// cache, at most 6), so that no two of them wait for one connection.
constexpr int READERS = 6;
// A read transaction is ended after this long, so that the journal's
// checkpoints get past it.
constexpr int64_t READ_NS = 500'000'000;
// Each reader's page cache, in KiB: the store's memory (STORE_MEMORY) is
// shared by the writing connection's 1 MiB, these, and what each
// connection needs beside its pages. A forward scan needs few pages.
constexpr int READER_CACHE_KIB = 96;
// Rows a scan steps over towards the inode asked for before that entry
// is sought by itself: stepping a row costs about a fifth of seeking one.
constexpr int SCAN_STEPS_MOST = 4;

// The columns both ways of reading an entry return, the inode last.
#define ENTRY_COLUMNS "SELECT btime, mtime, ctime, size, key, gen, cls, seen, check_, ino FROM files "
constexpr int INO_COLUMN = 9;

// What a reader's lookups under one hold have seen: the last inode asked
// for of (fs, size), `asked`; when the scan is `open`, it stands on the
// row of inode `at`, the first at or after `asked`, or past the last row
// of (fs, size) when not `on_row`. Inodes as SQLite orders them (signed).
// `spacing`: the inodes between rows stepped over lately (0 before the
// first step), by which an inode many rows ahead is sought at once.
struct scan_place {
  bool valid = false;
  bool open = false;
  bool on_row = false;
  uint32_t fs = 0;
  uint64_t size = 0;
  int64_t asked = 0, at = 0;
  uint64_t spacing = 0;
};

struct reader {
  std::recursive_mutex lock;
  sqlite3* db = nullptr;
  sqlite3_stmt* select = nullptr;  // one entry
  sqlite3_stmt* scan = nullptr;    // the entries of (fs, size) from an inode on
  sqlite3_stmt* holds = nullptr;   // whether any entry is of a size
  scan_place place;
  int held = 0;  // store_hold's depth, under lock
  int64_t since = 0;
  bool reading = false;
  int users = 0;  // threads bound to it, under binding_lock
};

reader readers[READERS];
// Readers [0, opened) are open: one from store_open, the others as the
// reading's threads are known (store_readers), before they start.
int opened = 0;
std::string reader_path;
int reader_busy_ms = 0;
// A store that held no entry when it was opened: nothing to look up.
bool empty = false;

// Each thread is bound to the reader with the fewest threads bound, at
// its first lookup, and unbound when it ends: by a key's destructor, as
// a thread_local's destructor is registered in memory glibc allocates,
// and where that fails the process is aborted.
std::mutex binding_lock;
pthread_once_t key_made = PTHREAD_ONCE_INIT;
pthread_key_t binding_key;
bool key_usable = false;
thread_local int my_index = -1;

// The key's value is the reader's index and one.
void unbind(void* value) {
  std::lock_guard<std::mutex> hold(binding_lock);
  readers[reinterpret_cast<intptr_t>(value) - 1].users--;
}

void make_key() { key_usable = pthread_key_create(&binding_key, unbind) == 0; }

reader& mine() {
  if (my_index < 0) {
    pthread_once(&key_made, make_key);
    std::lock_guard<std::mutex> hold(binding_lock);
    int best = 0;
    for (int i = 1; i < opened; i++)
      if (readers[i].users < readers[best].users) best = i;
    // Unbound at the thread's end only where the key holds it.
    if (key_usable && pthread_setspecific(binding_key, reinterpret_cast<void*>(intptr_t(best) + 1)) == 0)
      readers[best].users++;
    my_index = best;
  }
  return readers[my_index];
}

int64_t now_ns() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// Under r.lock: the scan's cursor let go.
void end_scan(reader& r) {
  if (r.place.open) sqlite3_reset(r.scan);
  r.place.open = false;
}

// Under r.lock: a fresh read transaction. 0 when it cannot be had.
int in_transaction(reader& r) {
  if (r.reading && now_ns() - r.since < READ_NS) return 1;
  end_scan(r);
  if (r.reading) sqlite3_exec(r.db, "COMMIT", nullptr, nullptr, nullptr);
  r.reading = sqlite3_exec(r.db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
  r.since = now_ns();
  return r.reading;
}

void fail(reader& r) {
  store_failed(sqlite3_errmsg(r.db));
}

// The row `s` is on into *e; 1 when found whole.
int read_row(sqlite3_stmt* s, cache_entry* e, int64_t* seen) {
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

// Under r.lock: the scan one row on. 0 on an error.
int step_scan(reader& r) {
  int rc = sqlite3_step(r.scan);
  r.place.on_row = rc == SQLITE_ROW;
  if (r.place.on_row) r.place.at = sqlite3_column_int64(r.scan, INO_COLUMN);
  return rc == SQLITE_ROW || rc == SQLITE_DONE;
}

// Under r.lock: the scan begun at the first row of (fs, size) at or
// after `ino`. 0 on an error.
int seek_scan(reader& r, uint32_t fs, uint64_t size, int64_t ino) {
  sqlite3_reset(r.scan);
  sqlite3_bind_int64(r.scan, 1, fs);
  sqlite3_bind_int64(r.scan, 2, int64_t(size));
  sqlite3_bind_int64(r.scan, 3, ino);
  r.place.open = true;
  return step_scan(r);
}

// Rows of (fs, size) between the inode last asked for and `ino`, as the
// spacing has it (distances unsigned: signed ones may overflow).
uint64_t rows_ahead(const scan_place& p, int64_t ino) {
  return p.spacing == 0 ? 0 : (uint64_t(ino) - uint64_t(p.asked)) / p.spacing;
}

// Under r.lock: the open scan stepped to the first row at or after `ino`
// when that is at most SCAN_STEPS_MOST rows on; 0 when it is not (the
// scan then let go), -1 on an error.
int step_to(reader& r, int64_t ino) {
  scan_place& p = r.place;
  for (int steps = 0; p.on_row && p.at < ino; steps++) {
    if (steps == SCAN_STEPS_MOST) return end_scan(r), 0;
    int64_t from = p.at;
    if (!step_scan(r)) return -1;
    uint64_t gap = uint64_t(p.at) - uint64_t(from);
    if (p.on_row) p.spacing = p.spacing == 0 ? gap : p.spacing - p.spacing / 4 + gap / 4;
  }
  return 1;
}

// Under r.lock and a hold: the scan brought to the first row of
// (fs, size) at or after `ino` when that is its way (a lookup of the
// same (fs, size), in order, a few rows on from the last one: stepped
// to, or the scan begun there when it is not open); 0 when the entry is
// to be sought by itself, -1 on an error.
int scan_to(reader& r, uint32_t fs, uint64_t size, int64_t ino) {
  scan_place& p = r.place;
  bool same = p.valid && p.fs == fs && p.size == size;
  bool on = same && ino >= p.asked && rows_ahead(p, ino) <= SCAN_STEPS_MOST;
  if (!same) p.spacing = 0;
  p.valid = true;
  p.fs = fs;
  p.size = size;
  int got = 0;
  if (on && p.open) got = step_to(r, ino);
  else if (on) got = seek_scan(r, fs, size, ino) ? 1 : -1;
  else end_scan(r);
  p.asked = ino;
  return got;
}

// Under r.lock: the entry of (fs, size, ino) into *e by the scan (under
// a hold) or by a point query. 1 when found whole, 0 when not, -1 on an
// error.
int find(reader& r, uint32_t fs, uint64_t size, uint64_t ino, cache_entry* e, int64_t* seen) {
  int scanned = r.held > 0 ? scan_to(r, fs, size, int64_t(ino)) : 0;
  if (scanned < 0) return -1;
  if (scanned > 0) return r.place.on_row && r.place.at == int64_t(ino) && read_row(r.scan, e, seen);
  sqlite3_bind_int64(r.select, 1, fs);
  sqlite3_bind_int64(r.select, 2, int64_t(size));
  sqlite3_bind_int64(r.select, 3, int64_t(ino));
  int rc = sqlite3_step(r.select);
  int found = rc == SQLITE_ROW ? read_row(r.select, e, seen) : rc == SQLITE_DONE ? 0 : -1;
  sqlite3_reset(r.select);
  return found;
}

int prepare(reader& r, const char* sql, sqlite3_stmt** s) {
  return sqlite3_prepare_v3(r.db, sql, -1, SQLITE_PREPARE_PERSISTENT, s, nullptr) == SQLITE_OK;
}

// Opens reader r on the store and reads it once, so that its files (the
// journal's too) are open before the reading shares out the descriptors
// left; `empty` says whether the store holds no entry.
int open_reader(reader& r) {
  if (sqlite3_open_v2(reader_path.c_str(), &r.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK)
    return 0;
  sqlite3_busy_timeout(r.db, reader_busy_ms);
  char sql[64];
  snprintf(sql, sizeof sql, "PRAGMA cache_size=-%d", READER_CACHE_KIB);
  if (sqlite3_exec(r.db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return 0;
  sqlite3_stmt* probe = nullptr;
  if (!prepare(r, "SELECT EXISTS(SELECT 1 FROM files)", &probe)) return 0;
  int rc = sqlite3_step(probe);
  empty = rc == SQLITE_ROW && sqlite3_column_int(probe, 0) == 0;
  sqlite3_finalize(probe);
  if (rc != SQLITE_ROW) return 0;
  return prepare(r, ENTRY_COLUMNS "WHERE fs=?1 AND size=?2 AND ino=?3", &r.select) &&
         prepare(r, ENTRY_COLUMNS "WHERE fs=?1 AND size=?2 AND ino>=?3 ORDER BY ino", &r.scan) &&
         // By the table's order: the size sought on each file system in turn.
         prepare(r, "SELECT 1 FROM files WHERE fs IN (SELECT id FROM filesystems) AND size=?1 LIMIT 1", &r.holds);
}

void close_reader(reader& r) {
  std::lock_guard<std::recursive_mutex> hold(r.lock);
  end_scan(r);
  if (r.reading) sqlite3_exec(r.db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_finalize(r.select);
  sqlite3_finalize(r.scan);
  sqlite3_finalize(r.holds);
  sqlite3_close_v2(r.db);
  r.select = r.scan = r.holds = nullptr;
  r.db = nullptr;
  r.reading = false;
}

}  // namespace

int readers_open(const char* path, int busy_ms) {
  empty = false;
  opened = 0;
  reader_path = path;
  reader_busy_ms = busy_ms;
  if (!open_reader(readers[0])) return 0;
  opened = 1;
  return 1;
}

void store_readers(int threads) {
  // Nothing to look up in a store with no entry: one connection will do.
  if (empty || !store_usable()) return;
  for (; opened < threads && opened < READERS; opened++)
    if (!open_reader(readers[opened])) {
      close_reader(readers[opened]);  // the others serve its threads
      return;
    }
}

void readers_close() {
  for (reader& r : readers) close_reader(r);
  opened = 0;
}

int store_holds_size(uint64_t size) {
  if (empty || !store_usable()) return 0;
  reader& r = mine();
  std::lock_guard<std::recursive_mutex> hold(r.lock);
  if (r.db == nullptr) return 0;
  if (!in_transaction(r)) return fail(r), 0;
  sqlite3_bind_int64(r.holds, 1, int64_t(size));
  int rc = sqlite3_step(r.holds);
  sqlite3_reset(r.holds);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return fail(r), 0;
  return rc == SQLITE_ROW;
}

void store_hold() {
  reader& r = mine();
  r.lock.lock();
  r.held++;
}

void store_release() {
  reader& r = mine();
  if (--r.held == 0) {
    end_scan(r);
    r.place.valid = false;
  }
  r.lock.unlock();
}

int store_lookup(uint32_t fs, uint64_t size, uint64_t ino, cache_entry* e) {
  if (empty || !store_usable()) return 0;
  reader& r = mine();
  std::lock_guard<std::recursive_mutex> hold(r.lock);
  if (r.db == nullptr) return 0;
  if (!in_transaction(r)) return fail(r), 0;
  e->fs = fs;
  e->ino = ino;
  int64_t seen = 0;
  int found = find(r, fs, size, ino, e, &seen);
  if (found < 0) return fail(r), end_scan(r), 0;
  if (found && seen < store_today()) store_touch(fs, size, ino);
  return found;
}
