#include "engine/pool.h"

#include <pthread.h>

#include <atomic>
#include <mutex>

#include "base/processors.h"
#include "base/progress.h"
#include "budget/budget.h"
#include "cached/cached_bucket.h"
#include "engine/disk_reads.h"
#include "lean/lean.h"
#include "reading/reader.h"
#include "stages/stages.h"
#include "stages/worker.h"

namespace {

constexpr int MOST_THREADS = 16;
// Whether the reads wait for the disk is asked once, when a bucket ends
// with this many bytes read in the run: enough for readahead's first
// fetches to have come back.
constexpr uint64_t COLD_PROBE_BYTES = 2 << 20;

std::atomic<uint64_t> bucket_threads{0};

struct pool_share {
  uint32_t* records;
  uint32_t count;
  uint64_t (*size_of)(uint32_t record);
  const engine_sink* sink;
  std::mutex lock;
  uint32_t next;  // first record of the next bucket to take
  // Threads that may join once the reads are seen to wait for the disk.
  int cold_extra;
  uint64_t read_then;     // reader's bytes read when the run began
  uint64_t fetched_then;  // bytes fetched from storage then
  std::atomic<int> asked;
  pthread_t extra_ids[MOST_THREADS];
  int extra_started;  // under lock
};

void* work_buckets(void* arg);

// Once enough is read, asks whether the reads came from the disk; if so,
// starts the extra threads: from the disk, more reads in flight finish
// sooner, while from memory more threads only add processor time.
void join_if_cold(pool_share& share) {
  if (share.cold_extra == 0 || share.asked.load(std::memory_order_relaxed)) return;
  uint64_t read = reader_bytes_read() - share.read_then;
  if (read < COLD_PROBE_BYTES || share.asked.exchange(1)) return;
  if (!reads_came_from_disk(share.fetched_then, read)) return;
  std::lock_guard<std::mutex> hold(share.lock);
  for (; share.extra_started < share.cold_extra; share.extra_started++)
    if (!start_thread(&share.extra_ids[share.extra_started], work_buckets, &share)) break;
}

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
  bucket_threads.fetch_add(1, std::memory_order_relaxed);
  worker_state w{};
  w.sink = share.sink;
  uint32_t begin, end;
  while (take_bucket(share, &begin, &end)) {
    uint32_t* bucket = share.records + begin;
    uint64_t size = share.size_of(bucket[0]);
    int settled = lean_wanted(end - begin) ? lean_match(w, bucket, end - begin, size)
                                           : cached_match_bucket(w, bucket, end - begin, size);
    if (settled < 0) {
      settled = match_bucket(w, bucket, end - begin, size);
      worker_end_bucket(w);
    }
    if (!settled) share.sink->on_unsettled(bucket, end - begin);
    // Counted a bucket at a time: the status line shows what is settled.
    progress.candidates_done.fetch_add(end - begin, std::memory_order_relaxed);
    progress.bytes_done.fetch_add(uint64_t(end - begin) * size, std::memory_order_relaxed);
    join_if_cold(share);
  }
  worker_release(w);
  threads_give(counted);
  return nullptr;
}

}  // namespace

void run_pool(uint32_t* records, uint32_t count, uint64_t (*size_of)(uint32_t record), const engine_sink& sink,
              int threads, int cold_threads) {
  if (threads > MOST_THREADS) threads = MOST_THREADS;
  if (cold_threads > MOST_THREADS) cold_threads = MOST_THREADS;
  int extra = cold_threads > threads ? cold_threads - threads : 0;
  pool_share share{records, count, size_of, &sink, {}, 0, extra, reader_bytes_read(),
                   extra > 0 ? disk_bytes_fetched() : 0, {0}, {}, 0};
  pthread_t ids[MOST_THREADS];
  int started = 0;
  for (int t = 1; t < threads; t++) {
    if (!start_thread(&ids[started], work_buckets, &share)) break;
    started++;
  }
  // The calling thread works too, so that the work gets done even when no
  // thread could be started.
  work_buckets(&share);
  for (int t = 0; t < started; t++) pthread_join(ids[t], nullptr);
  // Extra threads are started only by the threads joined above.
  for (int t = 0; t < share.extra_started; t++) pthread_join(share.extra_ids[t], nullptr);
}

uint64_t pool_threads_started() { return bucket_threads.load(); }
