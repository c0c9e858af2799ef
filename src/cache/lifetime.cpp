// The store's lifetime (store.h's store_open, store_give_up and
// store_close): its parts opened in their order, the writing connection
// first, then the reading ones, the journal's copying and the writer's
// thread, and stopped in the reverse; and the run's numbers for what it
// writes, drawn as it opens.
#include "cache/store.h"

#include <sys/random.h>

#include <atomic>
#include <ctime>

#include "cache/connection.h"
#include "cache/journal.h"
#include "cache/readers.h"
#include "cache/writer.h"

namespace {

uint64_t run_number = 0;
std::atomic<uint64_t> classes{0};

int64_t now_ns(clockid_t clock) {
  timespec t;
  clock_gettime(clock, &t);
  return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

}  // namespace

int store_open(const char* file) {
  if (getrandom(&run_number, sizeof run_number, 0) != sizeof run_number) run_number = uint64_t(now_ns(CLOCK_REALTIME));
  if (!connection_open(file)) return 0;
  if (!readers_open(store_path(), store_busy_ms())) {
    store_failed("cannot open it again to read");
    readers_close();
    return 0;
  }
  connection_journal_start();
  writer_start();
  return 1;
}

void store_give_up(const char* reason) {
  store_failed(reason);
  // Before the reading: no lookup holds a reading connection yet.
  readers_close();
}

void store_close() {
  writer_stop();
  readers_close();
  // First, so that the last commit is not waited for to be copied; not
  // under lock, as the journal's thread may give the store up meanwhile.
  journal_stop();
  connection_close();
}

uint64_t store_run() { return run_number; }

uint64_t store_next_class() { return classes.fetch_add(1, std::memory_order_relaxed) + 1; }

uint64_t store_next_classes(uint32_t count) { return classes.fetch_add(count, std::memory_order_relaxed) + 1; }
