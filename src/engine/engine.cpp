#include "engine/engine.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

#include "base/descriptors.h"
#include "base/processors.h"
#include "cache/store.h"
#include "budget/budget.h"
#include "budget/buffers.h"
#include "cached/cached_bucket.h"
#include "lean/lean.h"
#include "lean/lean_keying.h"
#include "paths/names.h"
#include "listfile/list_file.h"
#include "engine/pool.h"
#include "reading/reader.h"
#include "stages/shared_keying.h"
#include "stages/stages.h"
#include "stages/worker.h"

namespace {

// The most descriptors members keep between reads, whatever the limit.
constexpr uint64_t KEPT_DESCRIPTORS_MOST = 16384;
// Threads that take buckets, and threads reading at once in all. Over
// many small files from memory, where the time goes to opens in the
// kernel, four taking buckets and six in all (the helpers that key one
// large set, keying.h) take 0.7 to 0.85 of the wall time of two and four
// at about the same processor time; six and eight took up to 1.2 of it.
// Over few files, however large, threads past two and four only add
// processor time: they come one for every MANY_FILES_PER_THREAD
// candidates.
// With --cache each member of a bucket costs a status or two beside its
// reading, and a bucket settled by the store a status, an open and a
// lookup a member, one after another on its thread: up to
// CACHED_BUCKET_THREADS_MOST threads take buckets then, and the statuses
// of a large bucket are shared with up to CACHED_READING_MOST threads in
// all (cached_statuses.h), which take the places of threads that wait
// for memory while others hold large buckets.
constexpr int BUCKET_THREADS_MOST = 4;
constexpr int READING_THREADS_MOST = 6;
constexpr int BUCKET_THREADS_FEW = 2;
constexpr int READING_THREADS_FEW = 4;
constexpr uint32_t MANY_FILES_PER_THREAD = 4096;
constexpr int CACHED_BUCKET_THREADS_MOST = 6;
constexpr int CACHED_READING_MOST = 8;
// Less work than this is not worth a second thread.
constexpr uint32_t FILES_PER_THREAD = 512;
constexpr uint64_t BYTES_PER_THREAD = 64 << 20;
// Reads that wait for the disk are worth a thread for every
// COLD_BYTES_PER_THREAD, up to COLD_BUCKET_THREADS_MOST taking buckets
// (or as many as take them from memory), on any number of processors: a
// thread then mostly waits, and more reads in flight finish sooner (more
// threads than 4 only added processor time).
constexpr uint64_t COLD_BYTES_PER_THREAD = 8 << 20;
constexpr int COLD_BUCKET_THREADS_MOST = 4;

constexpr int MMAP_THRESHOLD = 64 << 10;
// Free descriptors below which the store keeps its one reading connection.
constexpr uint64_t STORE_READERS_ROOM = 256;

int thread_setting = 0;
uint64_t memory_setting = 0;
uint32_t descriptor_setting = 0;
uint64_t names_setting = 0;

struct thread_choice {
  int bucket_threads;       // started to take buckets
  int reading_threads;      // at most at work at once, helpers included
  int cold_bucket_threads;  // taking buckets once the reads wait for the disk
};

// What the reading faces: the candidates' bytes, their buckets and the
// largest bucket.
struct work_shape {
  uint64_t bytes;
  uint32_t buckets;
  uint32_t largest_bucket;
};

work_shape shape_of(const uint32_t* records, uint32_t count, uint64_t (*size_of)(uint32_t record)) {
  work_shape shape{0, 0, 0};
  for (uint32_t i = 0, j; i < count; i = j) {
    uint64_t size = size_of(records[i]);
    for (j = i + 1; j < count && size_of(records[j]) == size;) j++;
    shape.bytes += size * (j - i);
    shape.buckets++;
    shape.largest_bucket = std::max(shape.largest_bucket, j - i);
  }
  return shape;
}

// The descriptors a thread that takes buckets holds at most: a lockstep's
// members and two more, and its ring.
constexpr uint64_t THREAD_DESCRIPTORS = LOCKSTEP_MOST + 3;

// One thread more for every FILES_PER_THREAD candidates and every
// BYTES_PER_THREAD of them (past the few without the cache, for every
// MANY_FILES_PER_THREAD candidates), within the processors this process may run on
// (taskset, cpusets) and the limits above (a count set for tests instead);
// threads that take buckets only as many as the `free` descriptors hold,
// and more of them for reads that come from the disk (pool.h).
thread_choice choose_threads(uint32_t count, const work_shape& shape, uint64_t free) {
  long by_limit = std::max(1L, long(std::min<uint64_t>(free / THREAD_DESCRIPTORS, 64)));
  if (thread_setting > 0) {
    int bucket = int(std::min(long(thread_setting), by_limit));
    return thread_choice{bucket, thread_setting, bucket};
  }
  long processors = processors_allowed();
  long by_work = std::min(processors, long(count / FILES_PER_THREAD + shape.bytes / BYTES_PER_THREAD) + 1);
  long most = engine_cache_on() ? CACHED_BUCKET_THREADS_MOST : BUCKET_THREADS_MOST;
  long reading_most = engine_cache_on() ? CACHED_READING_MOST : READING_THREADS_MOST;
  if (!engine_cache_on()) {
    long by_files = long(count / MANY_FILES_PER_THREAD) + 1;
    most = std::min(most, std::max(long(BUCKET_THREADS_FEW), by_files));
    reading_most = std::min(reading_most, std::max(long(READING_THREADS_FEW), by_files));
  }
  int bucket = int(std::clamp(std::min(by_work, by_limit), 1L, most));
  // Not bounded by the processors: a thread that waits for the disk holds none.
  long by_cold_work = std::min(by_limit, long(shape.bytes / COLD_BYTES_PER_THREAD) + 1);
  return thread_choice{bucket, int(std::clamp(by_work, 1L, reading_most)),
                       int(std::clamp(by_cold_work, long(bucket), std::max(long(bucket), long(COLD_BUCKET_THREADS_MOST))))};
}

// Shares out the `free` descriptors, each thread that takes buckets first
// getting the two it cannot do without: then a ring for each of those
// threads, a helper's open and ring for each reading thread but one (the
// helpers of one set may take the places of threads done), the
// lockstep, and what is left for members to keep. Under a low limit the
// later ones get less or nothing, and the engine reads with fewer
// descriptors: fewer files side by side, files opened again, no ring.
descriptor_plan plan_descriptors(const thread_choice& threads, uint64_t free) {
  uint64_t bucket = uint64_t(threads.bucket_threads);
  uint64_t left = free > 2 * bucket ? free - 2 * bucket : 0;
  uint64_t rings = std::min(left, bucket);
  left -= rings;
  uint64_t helpers = std::min(left / 2, uint64_t(threads.reading_threads - 1));
  left -= 2 * helpers;
  uint64_t lockstep = std::min<uint64_t>(left / bucket, LOCKSTEP_MOST);
  left -= lockstep * bucket;
  uint64_t kept = descriptor_setting > 0 ? descriptor_setting : std::min(left, KEPT_DESCRIPTORS_MOST);
  return descriptor_plan{uint32_t(kept), uint32_t(rings + 2 * helpers), uint32_t(lockstep)};
}

}  // namespace

void engine_match(uint32_t* records, uint32_t count, uint64_t (*size_of)(uint32_t record),
                  const engine_sink& sink) {
  // Large blocks straight from the system and back to it when freed: the
  // allocator would otherwise keep freed buffers of every thread mapped.
  mallopt(M_MMAP_THRESHOLD, MMAP_THRESHOLD);
  work_shape shape = shape_of(records, count, size_of);
  uint64_t limit = raise_open_file_limit();
  uint64_t free = free_descriptors(limit, KEPT_DESCRIPTORS_MOST + 64 * THREAD_DESCRIPTORS);
  // A connection of the store's for each thread that may take buckets,
  // where descriptors are plenty (a few each), before they are shared out.
  if (engine_cache_on() && free >= STORE_READERS_ROOM) {
    store_readers(int(std::min<uint32_t>(CACHED_BUCKET_THREADS_MOST, std::max(shape.buckets, 1u))));
    free = free_descriptors(limit, KEPT_DESCRIPTORS_MOST + 64 * THREAD_DESCRIPTORS);
  }
  thread_choice threads = choose_threads(count, shape, free);
  // A thread with no bucket to take would only hold a place of the helpers.
  threads.bucket_threads = int(std::min<uint32_t>(threads.bucket_threads, std::max(shape.buckets, 1u)));
  threads.cold_bucket_threads = int(std::min<uint32_t>(threads.cold_bucket_threads, std::max(shape.buckets, 1u)));
  threads.cold_bucket_threads = std::max(threads.cold_bucket_threads, threads.bucket_threads);
  // Descriptors for every thread that may take buckets, the cold ones too.
  thread_choice planned = threads;
  planned.bucket_threads = threads.cold_bucket_threads;
  descriptor_plan plan = plan_descriptors(planned, free);
  // The store's database takes its memory out of the budget.
  uint64_t budget = memory_setting ? memory_setting : ENGINE_MEMORY_BUDGET - (engine_cache_on() ? STORE_MEMORY : 0);
  budget_start(budget, plan, threads.reading_threads);
  // Before the threads start: a bucket whose members keep their
  // descriptors would grow the table several times over.
  grow_descriptor_table(limit - free + std::min(plan.kept, shape.largest_bucket) + plan.spare +
                        uint64_t(threads.cold_bucket_threads) * (plan.lockstep + 2));
  names_build(records, count, names_setting ? names_setting : NAMES_MOST);
  if (engine_cache_on()) store_begin_reading();
  run_pool(records, count, size_of, sink, threads.bucket_threads, threads.cold_bucket_threads);
  names_free();
}

void set_engine_threads(int threads) { thread_setting = threads; }

void set_engine_memory_budget(uint64_t bytes) { memory_setting = bytes; }

void set_engine_descriptors(uint32_t descriptors) { descriptor_setting = descriptors; }

void set_engine_names_most(uint64_t bytes) { names_setting = bytes; }

void set_engine_rings(int on) { set_rings_allowed(on); }

uint64_t engine_peak_memory() { return memory_peak(); }

uint64_t engine_names_bytes() { return names_bytes(); }

uint32_t engine_names_held() { return names_held(); }

uint64_t engine_bytes_read() { return reader_bytes_read(); }

uint64_t engine_opens() { return reader_opens(); }

uint64_t engine_bucket_threads() { return pool_threads_started(); }

uint64_t engine_helper_threads() { return keying_helpers_started() + lean_helpers_started(); }

uint64_t engine_ring_batches() { return ring_batches(); }

uint64_t engine_buffers_mapped() { return buffers_mapped(); }
