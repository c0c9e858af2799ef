// The store's journal (SQLite's write-ahead log) is copied into the
// database by a thread of its own, on a connection of its own, while the
// run goes on: from the start of the reading, at once when a run before
// left some of it, and after each commit of the writing connection. Neither the writing connection nor
// the reading ones wait for it, and no connection copies the journal when
// it closes (the copy, its two syncs and the journal's removal cost a
// first run of 100,000 small files some 40 ms at its end): what is still
// in it then is left to the next run, up to JOURNAL_LEFT (journal.h).
#include <pthread.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/descriptors.h"
#include "base/processors.h"
#include "cache/journal.h"

namespace {

// A copy that could not be finished (another run reads what it would
// overwrite, or copies itself) is tried again after this long.
constexpr int RETRY_MS = 50;
// The journal's connection holds two descriptors (the database's until
// every connection is closed); it is opened only when the run keeps at
// least three more beside the store's, as the driver asks of it.
constexpr uint64_t DESCRIPTORS_NEEDED = 2 + 3;

std::mutex lock;
std::condition_variable changed;
sqlite3* db = nullptr;
pthread_t id;
bool running = false, stopping = false, finished = false;
// Commits of the writing connection, and of them those known copied;
// whether a copy has ever found the whole journal copied.
uint64_t commits = 0, copied = 0;
bool all_copied = false;
// The journal's length in pages after the writing connection's last commit.
std::atomic<int> last_pages{0};
// Gives the store up when a copy fails.
void (*on_failure)(const char* reason) = nullptr;

// One copy of what can be copied now: 1 when all of it was; -1 when the
// store failed (said) or the copy was stopped.
int copy_journal() {
  int pages = 0, done = 0;
  int rc = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &pages, &done);
  if (rc == SQLITE_OK) return pages >= 0 && pages == done;
  if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) return 0;
  if (rc != SQLITE_INTERRUPT) on_failure(sqlite3_errmsg(db));
  return -1;
}

// Copies a journal left by a run before at once, then what each commit
// adds; a copy left unfinished is tried again a while after.
void* copy_as_written(void*) {
  std::unique_lock<std::mutex> hold(lock);
  for (int got = 1, first = 1; !stopping; first = 0) {
    if (!first && got == 0) changed.wait_for(hold, std::chrono::milliseconds(RETRY_MS), [] { return stopping; });
    if (!first && got == 1) changed.wait(hold, [] { return stopping || commits != copied; });
    if (stopping) break;
    uint64_t upto = commits;
    hold.unlock();
    got = copy_journal();
    hold.lock();
    if (got < 0) break;
    if (got == 1) {
      all_copied = true;
      copied = upto;
    }
  }
  finished = true;
  changed.notify_all();
  return nullptr;
}

// Called by SQLite after each commit of the writing connection.
int on_commit(void*, sqlite3*, const char*, int pages) {
  last_pages.store(pages);
  {
    std::lock_guard<std::mutex> hold(lock);
    commits++;
  }
  changed.notify_all();
  return SQLITE_OK;
}

}  // namespace

int journal_start(sqlite3* writing, const char* path, void (*failed)(const char* reason)) {
  std::lock_guard<std::mutex> hold(lock);
  on_failure = failed;
  stopping = finished = false;
  running = false;
  commits = copied = 0;
  all_copied = false;
  last_pages.store(0);
  if (free_descriptors(open_file_limit(), 1024) < DESCRIPTORS_NEEDED) return 0;
  // Read once, so that the connection knows the journal before it copies.
  if (sqlite3_open_v2(path, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK ||
      sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr) != SQLITE_OK ||
      sqlite3_exec(db, "SELECT 1 FROM meta LIMIT 1", nullptr, nullptr, nullptr) != SQLITE_OK) {
    sqlite3_close_v2(db);
    db = nullptr;
    return 0;
  }
  // In the place of SQLite's own copying, which would be done by the
  // thread that commits.
  sqlite3_wal_hook(writing, on_commit, nullptr);
  return 1;
}

void journal_begin() {
  std::lock_guard<std::mutex> hold(lock);
  if (db == nullptr || running || stopping) return;
  running = start_thread(&id, copy_as_written, nullptr) != 0;
}

void journal_stop() {
  std::unique_lock<std::mutex> hold(lock);
  // A connection whose thread never began is closed as it is.
  if (db != nullptr && !running && !stopping) {
    stopping = true;
    sqlite3_close_v2(db);
    db = nullptr;
    return;
  }
  // The thread itself, giving the store up, is stopped by its own failure.
  if (!running || pthread_equal(pthread_self(), id)) return;
  stopping = true;
  changed.notify_all();
  // A copy under way is cut short; an interruption that came before the
  // copy began is lost, and so it is repeated until the thread is done.
  while (!finished) {
    sqlite3_interrupt(db);
    changed.wait_for(hold, std::chrono::milliseconds(1));
  }
  // Whoever comes first ends it.
  if (!running) return;
  running = false;
  hold.unlock();
  pthread_join(id, nullptr);
  sqlite3_close_v2(db);
  db = nullptr;
}

int journal_copied() {
  std::lock_guard<std::mutex> hold(lock);
  return all_copied && commits == copied;
}

int journal_pages() { return last_pages.load(); }
