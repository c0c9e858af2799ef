// Entries are written by a thread of their own: the reading threads
// queue them and go on, and SQLite's inserts, which take about as long as
// reading a small file, are off their way.
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/processors.h"
#include "cache/connection.h"
#include "cache/store.h"
#include "cache/writer.h"

namespace {

// Entries waiting, at most (their memory is within STORE_MEMORY's share).
constexpr uint32_t QUEUE = 4096;
// Entries queued that wake the writer (it then takes all there are).
constexpr uint32_t BATCH = 512;
constexpr int WAIT_MS = 20;

std::mutex lock;
std::condition_variable queued, taken;
cache_entry queue[QUEUE];
uint32_t first = 0, count = 0;
bool running = false, stopping = false;
bool wanted = false;  // writer_start was called: the thread starts at the first entry
pthread_t id;
uint64_t waits = 0;

// What the writer took, sorted and written in one hold of the connection.
cache_entry taken_entries[QUEUE];

void* write_queued(void*) {
  cache_entry* batch = taken_entries;
  for (;;) {
    uint32_t n = 0;
    {
      std::unique_lock<std::mutex> hold(lock);
      // Woken for a whole batch, or after a while for what is there.
      queued.wait_for(hold, std::chrono::milliseconds(WAIT_MS), [] { return count >= BATCH || stopping; });
      if (count == 0 && stopping) return nullptr;
      for (; count > 0; n++, count--, first = (first + 1) % QUEUE) batch[n] = queue[first];
    }
    taken.notify_all();
    // In the table's order, so that the batch's rows share pages.
    std::sort(batch, batch + n, [](const cache_entry& a, const cache_entry& b) {
      if (a.fs != b.fs) return a.fs < b.fs;
      return a.size != b.size ? a.size < b.size : a.ino < b.ino;
    });
    if (n > 0) store_insert(batch, n);
  }
}

}  // namespace

void writer_start() {
  std::lock_guard<std::mutex> hold(lock);
  first = count = 0;
  stopping = false;
  running = false;
  wanted = true;
}

void writer_stop() {
  {
    std::lock_guard<std::mutex> hold(lock);
    wanted = false;
    if (!running) return;
    stopping = true;
  }
  queued.notify_all();
  pthread_join(id, nullptr);
  running = false;
}

void store_put(const cache_entry& e) {
  if (!store_usable()) return;
  std::unique_lock<std::mutex> hold(lock);
  // Started at the first entry: a run that writes none (an unchanged
  // tree) stays one thread until the reading starts, and the kernel grows
  // a table of descriptors shared by threads only after a grace period.
  if (wanted && !running) {
    wanted = false;
    running = start_thread(&id, write_queued, nullptr) != 0;
  }
  if (!running) {
    hold.unlock();
    store_insert(&e, 1);
    return;
  }
  // A writer this far behind is waited for: every entry of a run is
  // written, so that the next run finds the whole bucket of one run.
  if (count == QUEUE) {
    waits++;
    hold.unlock();
    queued.notify_one();
    hold.lock();
    taken.wait(hold, [] { return count < QUEUE; });
  }
  queue[(first + count) % QUEUE] = e;
  count++;
  bool batch = count == BATCH;
  hold.unlock();
  if (batch) queued.notify_one();
}

uint64_t store_writer_waits() {
  std::lock_guard<std::mutex> hold(lock);
  return waits;
}
