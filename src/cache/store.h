// The cache of what matching learned, kept between runs (--cache): one
// SQLite database of entries, one a file, keyed by the file's file system
// and inode. The store keeps entries and hands them back as they were
// written; whether an entry still describes its file is the caller's
// question (identity.h). Every call is safe from any thread.
//
// A store that cannot be opened, is corrupt, stays locked for too long or
// cannot be written is said once on standard error ("cannot use cache
// FILE: REASON") and closed: from then on lookups find nothing and
// writes are dropped, so a run goes on without it.
//
// Inside src/cache: the writing connection (connection.h), the reading
// ones (readers.h), the writer's thread (writer.h) and the journal's
// copying (journal.h), opened and closed in their order by lifetime.cpp.
#pragma once

#include <cstdint>

// One file as the store keeps it: its identity, the key of its first
// bytes (the engine's key of the range cache_key_range names), and its
// class: entries written by one run (`gen`) in one class (`cls`) were
// compared equal byte by byte; in different classes of one run, told apart.
struct cache_entry {
  uint32_t fs;  // store_fs's number of the file system
  uint64_t ino;
  int64_t btime, mtime, ctime;  // nanoseconds since the epoch
  uint64_t size;
  uint64_t key[2];
  uint64_t gen, cls;
};

// The most memory the store's database takes (its page cache within it).
constexpr uint64_t STORE_MEMORY = 2 << 20;

// Entries not looked up for this many days are deleted (at most once a day).
constexpr int64_t CACHE_KEEP_DAYS = 30;

// Opens the store at `file`, or at the default place when null
// ($XDG_CACHE_HOME/sorv/cache.sqlite, else ~/.cache/sorv/cache.sqlite),
// creating it mode 0600 (its folder 0700). 1 when open; 0 when it cannot
// be used, said on standard error.
int store_open(const char* file);

// Starts the store's own threads (the journal's copying); called once
// the reading has begun. Before, the process keeps to one thread: the
// kernel grows a table of descriptors that threads share only after a
// grace period (tens of milliseconds), and the engine grows it once
// before its threads start.
void store_begin_reading();

// Closes the store with the line that says why, writing nothing more,
// and gives its descriptors back. Only before the reading begins.
void store_give_up(const char* reason);

// Writes what is pending, prunes old entries and closes; nothing when the
// store is closed.
void store_close();

// 1 while the store can be used.
int store_usable();

// The number of a file system by the name it is known by (identity.h),
// added when new; 0 when the store cannot be used.
uint32_t store_fs(const char* name);

// The entry of (fs, size, ino) into *e: 1 when found whole, 0 when none
// (or when its check does not match what was written: a damaged row).
// Entries are kept in that order, so that the files of one size, looked
// up in the order of their inodes, are read from the database in sequence.
int store_lookup(uint32_t fs, uint64_t size, uint64_t ino, cache_entry* e);

// 1 when the store holds an entry of `size` on any file system, 0 when
// it holds none or cannot be asked.
int store_holds_size(uint64_t size);

// Opens reading connections for up to `threads` threads that look
// entries up (store_open opens one): called before those threads start,
// before the reading counts the descriptors left. Fewer where a
// connection cannot be opened; none more for a store with no entry.
void store_readers(int threads);

// Holds the calling thread's reading connection from store_hold to
// store_release, so that many lookups take its lock once; within a hold
// the lookups of one size in increasing inode order step through the
// database rather than seek each entry (any order gives the same answers).
void store_hold();
void store_release();

// Writes (or replaces) an entry, by the store's own thread (waited for
// when it has fallen far behind).
void store_put(const cache_entry& e);

// For tests: how long a run waits for another's lock (10 s).
void set_store_busy_ms(int ms);

// The times store_put waited for the writing to catch up, since the
// start of the process.
uint64_t store_writer_waits();

// A fresh run number for `gen`, and fresh class numbers within it.
uint64_t store_run();
uint64_t store_next_class();
// The first of `count` fresh class numbers in a row.
uint64_t store_next_classes(uint32_t count);
