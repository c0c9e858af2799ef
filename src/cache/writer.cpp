// Entries are written by a thread of their own: the reading threads
// queue them and go on, and SQLite's inserts, which take about as long as
// reading a small file, are off their way.
#include <pthread.h>

#include <condition_variable>
#include <mutex>

#include "base/processors.h"
#include "cache/connection.h"
#include "cache/store.h"

namespace {

// Entries waiting, at most (their memory is within STORE_MEMORY's share).
constexpr uint32_t QUEUE = 2048;
// Entries written in one hold of the writing connection.
constexpr uint32_t BATCH = 128;

std::mutex lock;
std::condition_variable queued, taken;
cache_entry queue[QUEUE];
uint32_t first = 0, count = 0;
bool running = false, stopping = false;
pthread_t id;

void* write_queued(void*) {
  cache_entry batch[BATCH];
  for (;;) {
    uint32_t n = 0;
    {
      std::unique_lock<std::mutex> hold(lock);
      queued.wait(hold, [] { return count > 0 || stopping; });
      if (count == 0) return nullptr;
      for (; n < BATCH && count > 0; n++, count--, first = (first + 1) % QUEUE) batch[n] = queue[first];
    }
    taken.notify_all();
    store_insert(batch, n);
  }
}

}  // namespace

void writer_start() {
  std::lock_guard<std::mutex> hold(lock);
  first = count = 0;
  stopping = false;
  running = start_thread(&id, write_queued, nullptr) != 0;
}

void writer_stop() {
  {
    std::lock_guard<std::mutex> hold(lock);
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
  if (!running) {
    hold.unlock();
    store_insert(&e, 1);
    return;
  }
  taken.wait(hold, [] { return count < QUEUE; });
  queue[(first + count) % QUEUE] = e;
  count++;
  hold.unlock();
  queued.notify_one();
}
