// Inside the store: what its writing connection (store.cpp) and its
// reading ones (readers.cpp) share. Not for use outside src/cache.
#pragma once

#include <cstdint>
#include <string>

#include "cache/store.h"

// The check kept with an entry's fields, so that a damaged row is not trusted.
int64_t entry_check(const cache_entry& e);

// Says why the store cannot be used (once) and closes its writing
// connection and the journal's; lookups find nothing from then on. Not
// to be called with the writing connection's lock held.
void store_failed(const char* reason);

// Marks the entry as looked up today (entries not looked up for
// CACHE_KEEP_DAYS are pruned).
void store_touch(uint32_t fs, uint64_t size, uint64_t ino);

const char* store_path();
int64_t store_today();

// The reading connections: opened once the store is, one for each thread
// that takes buckets (up to four), each with its own read transaction, so
// that lookups from several threads run side by side and take their
// locks rarely. 1 when all opened.
int readers_open(const char* path, int busy_ms);
void readers_close();

// Writes the entries through the writing connection, now.
void store_insert(const cache_entry* entries, uint32_t count);

// The thread that writes what store_put queues (writer.cpp): asked for
// once the store is open and started at the first entry, stopped
// (everything queued written) before the store closes. Without it
// store_put writes at once.
void writer_start();
void writer_stop();

// The thread that copies the journal into the database (journal.cpp), on
// a connection of its own, as the writing connection `writing` commits:
// its connection opened with the store, the thread started when the
// reading begins, both stopped (a copy under way cut short) before the
// store closes. 0 when it cannot run: SQLite then copies as usual.
struct sqlite3;
int journal_start(sqlite3* writing, const char* path);
// Starts the thread (store_begin_reading): what was committed before is
// copied then.
void journal_begin();
void journal_stop();
// 1 when all that the writing connection committed has been copied.
int journal_copied();
// The journal's length in pages after the writing connection's last commit.
int journal_pages();

// The most of its journal a run leaves to the next, whose opening reads it
// whole (about 5 ms for 10 MiB) and copies it in: the journal on disk is
// cut to this length when it starts over, and a run that would leave more
// copies it in as it closes.
constexpr int64_t JOURNAL_LEFT = 16 << 20;

// The store's file and layout (schema.cpp): the default place
// ($XDG_CACHE_HOME/sorv/cache.sqlite, else ~/.cache/sorv/cache.sqlite,
// its folders made 0700; "" without a home); the settings and tables made
// on the writing connection, unsynced until the caller turns synchronous
// to NORMAL (1 when made); and 1 when the store is of this
// layout (a new one is marked so, and as pruned `today`), 0 when of
// another, -1 when it cannot be asked.
std::string store_default_path();
int make_schema(sqlite3* db);
int schema_version_ok(sqlite3* db, int64_t today);
