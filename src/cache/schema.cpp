// The store's file and its schema: where it lives by default, the
// tables and settings a store is made with, and the version it was made
// by (an older or newer layout is not read).
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "cache/journal.h"
#include "cache/schema.h"

namespace {

// SQLite's page cache, in KiB (negative: KiB to SQLite).
constexpr int PAGE_CACHE_KIB = 1024;
constexpr int SCHEMA_VERSION = 1;

int exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

int stored_version(sqlite3* db, int* version) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT value FROM meta WHERE name='version'", -1, &s, nullptr) != SQLITE_OK) return -1;
  int rc = sqlite3_step(s);
  *version = rc == SQLITE_ROW ? sqlite3_column_int(s, 0) : 0;
  sqlite3_finalize(s);
  return rc == SQLITE_ROW ? 1 : rc == SQLITE_DONE ? 0 : -1;
}

}  // namespace

// $XDG_CACHE_HOME/sorv (an absolute path only, as the XDG base directory
// rules have it), else ~/.cache/sorv; created as needed. "" when
// there is no home either.
std::string store_default_path() {
  const char* xdg = getenv("XDG_CACHE_HOME");
  std::string base;
  if (xdg != nullptr && xdg[0] == '/') {
    base = xdg;
  } else {
    const char* home = getenv("HOME");
    if (home == nullptr || home[0] == '\0') return "";
    base = std::string(home) + "/.cache";
  }
  mkdir(base.c_str(), 0700);
  std::string dir = base + "/sorv";
  mkdir(dir.c_str(), 0700);
  return dir + "/cache.sqlite";
}

int make_schema(sqlite3* db) {
  // Nothing is synced until the schema is in place (store_open then turns
  // to NORMAL): a new store's turn to WAL and its tables are synced six
  // times over otherwise (about 3 ms), and a store cut short here is
  // only found corrupt, said, and left.
  // Sorts in memory: no temporary file in a TMP that may be full.
  // Where the journal has no thread of its own (journal.cpp), SQLite
  // copies it every 32 MiB rather than 4: a run's rows
  // rewrite the same pages of the table many times over.
  if (!exec(db, "PRAGMA synchronous=OFF") || !exec(db, "PRAGMA journal_mode=WAL") ||
      !exec(db, "PRAGMA temp_store=MEMORY") || !exec(db, "PRAGMA wal_autocheckpoint=8192"))
    return 0;
  char sql[64];
  snprintf(sql, sizeof sql, "PRAGMA cache_size=-%d", PAGE_CACHE_KIB);
  if (!exec(db, sql)) return 0;
  snprintf(sql, sizeof sql, "PRAGMA journal_size_limit=%lld", (long long)JOURNAL_LEFT);
  if (!exec(db, sql)) return 0;
  if (!exec(db, "CREATE TABLE IF NOT EXISTS filesystems(id INTEGER PRIMARY KEY, name TEXT UNIQUE NOT NULL);"
            "CREATE TABLE IF NOT EXISTS files(fs INTEGER, ino INTEGER, btime INTEGER, mtime INTEGER,"
            " ctime INTEGER, size INTEGER, key BLOB, gen INTEGER, cls INTEGER, seen INTEGER, check_ INTEGER,"
            " PRIMARY KEY(fs, size, ino)) WITHOUT ROWID;"
            "CREATE TABLE IF NOT EXISTS meta(name TEXT PRIMARY KEY, value INTEGER) WITHOUT ROWID;"))
    return 0;
  return 1;
}

// 1 when the store is of this version (a new one is marked so, whichever
// of the runs at once marks it), 0 when of another, -1 when it cannot be asked.
int schema_version_ok(sqlite3* db, int64_t today) {
  int version = 0;
  int found = stored_version(db, &version);
  if (found == 0) {
    char sql[128];
    // A new store has nothing to prune before tomorrow.
    snprintf(sql, sizeof sql, "INSERT OR IGNORE INTO meta VALUES('version', %d), ('pruned', %lld)", SCHEMA_VERSION,
             (long long)today);
    if (!exec(db, sql)) return -1;
    found = stored_version(db, &version);
  }
  if (found < 0) return -1;
  return found == 1 && version == SCHEMA_VERSION;
}

