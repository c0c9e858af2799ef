#include "engine/pool.h"

#include <pthread.h>

#include <mutex>

#include "base/processors.h"
#include "base/progress.h"
#include "engine/budget.h"
#include "engine/lean.h"
#include "engine/stages.h"
#include "engine/worker.h"

namespace {

constexpr int MOST_THREADS = 16;

struct pool_share {
  uint32_t* records;
  uint32_t count;
  uint64_t (*size_of)(uint32_t record);
  const engine_sink* sink;
  std::mutex lock;
  uint32_t next;  // first record of the next bucket to take
};

// The next bucket, [*begin, *end) of the records; 0 when none is left.
int take_bucket(pool_share& share, uint32_t* begin, uint32_t* end) {
  std::lock_guard<std::mutex> hold(share.lock);
  if (share.next >= share.count) return 0;
  uint32_t i = share.next, j = i + 1;
  uint64_t size = share.size_of(share.records[i]);
  while (j < share.count && share.size_of(share.records[j]) == size) j++;
  share.next = j;
  *begin = i;
  *end = j;
  return 1;
}

void* work_buckets(void* arg) {
  pool_share& share = *static_cast<pool_share*>(arg);
  // Counted while it works: once it is done, a large set elsewhere may
  // take its place for helpers.
  int counted = threads_try_take(1);
  worker_state w{};
  w.sink = share.sink;
  uint32_t begin, end;
  while (take_bucket(share, &begin, &end)) {
    uint32_t* bucket = share.records + begin;
    uint64_t size = share.size_of(bucket[0]);
    int settled = lean_wanted(end - begin) ? lean_match(w, bucket, end - begin, size) : -1;
    if (settled < 0) {
      settled = match_bucket(w, bucket, end - begin, size);
      worker_end_bucket(w);
    }
    if (!settled) share.sink->on_unsettled(bucket, end - begin);
    // Counted a bucket at a time: the status line shows what is settled.
    progress.candidates_done.fetch_add(end - begin, std::memory_order_relaxed);
    progress.bytes_done.fetch_add(uint64_t(end - begin) * size, std::memory_order_relaxed);
  }
  worker_release(w);
  threads_give(counted);
  return nullptr;
}

}  // namespace

void run_pool(uint32_t* records, uint32_t count, uint64_t (*size_of)(uint32_t record), const engine_sink& sink,
              int threads) {
  pool_share share{records, count, size_of, &sink, {}, 0};
  pthread_t ids[MOST_THREADS];
  int started = 0;
  if (threads > MOST_THREADS) threads = MOST_THREADS;
  for (int t = 1; t < threads; t++) {
    if (!start_thread(&ids[started], work_buckets, &share)) break;
    started++;
  }
  // The calling thread works too, so that the work gets done even when no
  // thread could be started.
  work_buckets(&share);
  for (int t = 0; t < started; t++) pthread_join(ids[t], nullptr);
}
