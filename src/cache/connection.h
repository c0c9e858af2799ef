// Inside the store: its writing connection (connection.cpp), which the
// reading connections, the writer's thread and the store's opening and
// closing build on. It owns the connection's lock, its transactions and
// whether the store can be used; once given up, the store stays closed
// and every write through it is dropped. Not for use outside src/cache.
#pragma once

#include <cstdint>

#include "cache/store.h"

// Opens the writing connection at `file`, or at the default place when
// null, its tables made or checked. 1 when open and the store usable; 0
// when it cannot be used, said on standard error.
int connection_open(const char* file);

// Starts the journal's copying (journal.h) on the open connection, once
// the reading connections are open: they come first to the descriptors.
void connection_journal_start();

// Commits what is pending, prunes old entries, leaves the journal to the
// next run or copies it in, and closes the connection; nothing when closed.
void connection_close();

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

// How long a connection waits for another run's lock, in milliseconds.
int store_busy_ms();

// Writes the entries through the writing connection, now.
void store_insert(const cache_entry* entries, uint32_t count);
