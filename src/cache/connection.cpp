// The store's writing connection: opened first and closed last, it makes
// or checks the tables, writes every entry and file system in
// transactions kept short, and gives the whole store up, once, when
// SQLite fails.
#include "cache/connection.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "cache/journal.h"
#include "cache/schema.h"

namespace {

// Writes are committed in transactions of at most this many rows or this
// long, so that other runs on the same store wait for the lock briefly.
constexpr int COMMIT_ROWS = 20000;
constexpr int64_t COMMIT_NS = 500'000'000;
// How long a run waits for another's lock before it goes on without the store.
constexpr int BUSY_MS = 10000;
int busy_ms = BUSY_MS;

// The writing connection's (recursive: a write may begin within a write).
std::recursive_mutex lock;
sqlite3* db = nullptr;
std::string db_path;
// Whether the journal is copied by its own thread (journal.cpp).
bool journal_on = false;
sqlite3_stmt* insert_entry = nullptr;
sqlite3_stmt* touch_entry = nullptr;
sqlite3_stmt* select_fs = nullptr;
sqlite3_stmt* insert_fs = nullptr;
// The writing connection's transaction: one is begun at the first row
// and ended once it has been open COMMIT_NS or holds COMMIT_ROWS rows.
enum { NO_TRANSACTION, WRITING };
int transaction = NO_TRANSACTION;
int pending_rows = 0;
int64_t pending_since = 0;
int64_t today = 0;
std::atomic<bool> usable{false};

int64_t now_ns(clockid_t clock) {
  timespec t;
  clock_gettime(clock, &t);
  return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

void finalize_all() {
  for (sqlite3_stmt** s : {&insert_entry, &touch_entry, &select_fs, &insert_fs}) {
    sqlite3_finalize(*s);
    *s = nullptr;
  }
}

// Says why the store cannot be used, once, and closes it.
void give_up(const char* reason) {
  fprintf(stderr, "cannot use cache %s: %s\n", db_path.c_str(), reason);
  usable.store(false);
  finalize_all();
  sqlite3_close_v2(db);
  db = nullptr;
  pending_rows = 0;
  transaction = NO_TRANSACTION;
}

void give_up_on_db() { give_up(sqlite3_errmsg(db)); }

int exec(const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

int prepare(const char* sql, sqlite3_stmt** s) {
  return sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, s, nullptr) == SQLITE_OK;
}

int prepare_all() {
  return prepare("INSERT OR REPLACE INTO files VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)",
                 &insert_entry) &&
         prepare("UPDATE files SET seen=?4 WHERE fs=?1 AND size=?2 AND ino=?3", &touch_entry) &&
         prepare("SELECT id FROM filesystems WHERE name=?1", &select_fs) &&
         prepare("INSERT OR IGNORE INTO filesystems(name) VALUES(?1)", &insert_fs);
}

}  // namespace

int64_t entry_check(const cache_entry& e) {
  uint64_t f[11] = {e.fs, e.ino, uint64_t(e.btime), uint64_t(e.mtime), uint64_t(e.ctime), e.size,
                    e.key[0], e.key[1], e.gen, e.cls, 0x736f7276};
  return int64_t(XXH3_64bits(f, sizeof f));
}

namespace {


// Under lock: ends the transaction; 0 when the store gave up.
int end_transaction() {
  if (transaction == NO_TRANSACTION) return 1;
  transaction = NO_TRANSACTION;
  pending_rows = 0;
  if (!exec("COMMIT")) return give_up_on_db(), 0;
  return 1;
}

int begin(const char* sql, int kind) {
  if (!exec(sql)) return give_up_on_db(), 0;
  transaction = kind;
  pending_since = now_ns(CLOCK_MONOTONIC);
  return 1;
}

bool due() { return now_ns(CLOCK_MONOTONIC) - pending_since >= COMMIT_NS; }

// Under lock: a write transaction open, for one row more. 0 when the
// store gave up.
int writing() {
  if (db == nullptr) return 0;
  if (transaction == NO_TRANSACTION && !begin("BEGIN IMMEDIATE", WRITING)) return 0;
  pending_rows++;
  return 1;
}

void commit_if_due(int force) {
  if (db == nullptr || transaction != WRITING) return;
  if (force || pending_rows >= COMMIT_ROWS || due()) end_transaction();
}

void step_write(sqlite3_stmt* s) {
  int rc = sqlite3_step(s);
  sqlite3_reset(s);
  if (rc != SQLITE_DONE) return give_up_on_db();
  commit_if_due(0);
}

void prune() {
  sqlite3_stmt* s = nullptr;
  if (!prepare("SELECT value FROM meta WHERE name='pruned'", &s)) return give_up_on_db();
  int64_t pruned = sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int64(s, 0) : 0;
  sqlite3_finalize(s);
  if (pruned >= today) return;
  char sql[160];
  snprintf(sql, sizeof sql, "DELETE FROM files WHERE seen < %lld; INSERT OR REPLACE INTO meta VALUES('pruned', %lld)",
           (long long)(today - CACHE_KEEP_DAYS), (long long)today);
  if (!exec("BEGIN IMMEDIATE") || !exec(sql) || !exec("COMMIT")) give_up_on_db();
}

// Under lock, as the store closes: a journal wholly copied is removed, one
// of at most JOURNAL_LEFT is left to the next run, a longer one copied in.
void keep_or_copy_journal() {
  if (!journal_on) return;
  sqlite3_stmt* s = nullptr;
  int64_t page = prepare("PRAGMA page_size", &s) && sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int64(s, 0) : 0;
  sqlite3_finalize(s);
  int leave = page > 0 && !journal_copied() && journal_pages() * page <= JOURNAL_LEFT;
  sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, leave, nullptr);
}

}  // namespace

int connection_open(const char* file) {
  std::lock_guard<std::recursive_mutex> hold(lock);
  db_path = file != nullptr ? file : store_default_path();
  if (file == nullptr && db_path == "") {
    fputs("cannot use cache: neither XDG_CACHE_HOME nor HOME is set\n", stderr);
    return 0;
  }
  today = int64_t(time(nullptr)) / 86400;
  // Created 0600 before SQLite opens it; its journal files take its mode.
  int fd = open(db_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    fprintf(stderr, "cannot use cache %s: %s\n", db_path.c_str(), strerror(errno));
    return 0;
  }
  close(fd);
  sqlite3_hard_heap_limit64(int64_t(STORE_MEMORY));
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    give_up_on_db();
    return 0;
  }
  sqlite3_busy_timeout(db, busy_ms);
  // Runs that open a new store at once may find it busy without the
  // busy handler's wait (its journal turned to WAL): asked again.
  int version = -1;
  for (int64_t until = now_ns(CLOCK_MONOTONIC) + int64_t(busy_ms) * 1'000'000;;) {
    version = make_schema(db) && prepare_all() ? schema_version_ok(db, today) : -1;
    if (version >= 0 || (sqlite3_errcode(db) & 0xff) != SQLITE_BUSY || now_ns(CLOCK_MONOTONIC) > until) break;
    finalize_all();
    usleep(10000);
  }
  if (version <= 0) {
    if (version == 0) give_up("made by another version of sorv");
    else give_up_on_db();
    return 0;
  }
  if (!exec("PRAGMA synchronous=NORMAL")) return give_up_on_db(), 0;
  usable.store(true);
  return 1;
}

void connection_journal_start() {
  std::lock_guard<std::recursive_mutex> hold(lock);
  // Without its thread, SQLite copies the journal as it grows and at the close.
  journal_on = journal_start(db, db_path.c_str(), store_failed);
  if (journal_on) sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
}

void store_begin_reading() {
  if (journal_on) journal_begin();
}

void connection_close() {
  std::lock_guard<std::recursive_mutex> hold(lock);
  if (db == nullptr) return;
  if (end_transaction()) prune();
  if (db == nullptr) return;
  keep_or_copy_journal();
  finalize_all();
  if (sqlite3_close_v2(db) != SQLITE_OK) give_up_on_db();
  db = nullptr;
  usable.store(false);
}

int store_usable() {
  return usable.load();
}

uint32_t store_fs(const char* name) {
  std::lock_guard<std::recursive_mutex> hold(lock);
  if (db == nullptr) return 0;
  for (int attempt = 0; attempt < 2; attempt++) {
    sqlite3_bind_text(select_fs, 1, name, -1, SQLITE_TRANSIENT);
    int rc = sqlite3_step(select_fs);
    uint32_t id = rc == SQLITE_ROW ? uint32_t(sqlite3_column_int64(select_fs, 0)) : 0;
    sqlite3_reset(select_fs);
    if (rc == SQLITE_ROW) return id;
    if (rc != SQLITE_DONE) return give_up_on_db(), 0;
    if (!writing()) return 0;
    sqlite3_bind_text(insert_fs, 1, name, -1, SQLITE_TRANSIENT);
    step_write(insert_fs);
    if (db == nullptr) return 0;
  }
  return 0;
}

void store_touch(uint32_t fs, uint64_t size, uint64_t ino) {
  std::lock_guard<std::recursive_mutex> hold(lock);
  if (!writing()) return;
  sqlite3_bind_int64(touch_entry, 1, fs);
  sqlite3_bind_int64(touch_entry, 2, int64_t(size));
  sqlite3_bind_int64(touch_entry, 3, int64_t(ino));
  sqlite3_bind_int64(touch_entry, 4, today);
  step_write(touch_entry);
}

void store_failed(const char* reason) {
  {
    std::lock_guard<std::recursive_mutex> hold(lock);
    if (db != nullptr) give_up(reason);
  }
  // Its connection closed too, so that its descriptors are the run's again.
  journal_stop();
}

const char* store_path() { return db_path.c_str(); }

int64_t store_today() { return today; }

void store_insert(const cache_entry* entries, uint32_t count) {
  std::lock_guard<std::recursive_mutex> hold(lock);
  for (uint32_t i = 0; i < count; i++) {
    const cache_entry& e = entries[i];
    if (!writing()) return;
    sqlite3_stmt* s = insert_entry;
    sqlite3_bind_int64(s, 1, e.fs);
    sqlite3_bind_int64(s, 2, int64_t(e.ino));
    sqlite3_bind_int64(s, 3, e.btime);
    sqlite3_bind_int64(s, 4, e.mtime);
    sqlite3_bind_int64(s, 5, e.ctime);
    sqlite3_bind_int64(s, 6, int64_t(e.size));
    sqlite3_bind_blob(s, 7, e.key, sizeof e.key, SQLITE_STATIC);
    sqlite3_bind_int64(s, 8, int64_t(e.gen));
    sqlite3_bind_int64(s, 9, int64_t(e.cls));
    sqlite3_bind_int64(s, 10, today);
    sqlite3_bind_int64(s, 11, entry_check(e));
    step_write(s);
  }
}

void set_store_busy_ms(int ms) { busy_ms = ms; }

int store_busy_ms() { return busy_ms; }
