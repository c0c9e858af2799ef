#include "engine/engine.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

#include "base/processors.h"
#include "engine/budget.h"
#include "engine/keying.h"
#include "engine/lean.h"
#include "engine/lean_keying.h"
#include "engine/names.h"
#include "engine/pool.h"
#include "engine/reader.h"
#include "engine/stages.h"

namespace {

// Descriptors left for the rest of the program (the list file, standard
// streams) and the most kept open for members, whatever the limit.
constexpr uint64_t OTHER_DESCRIPTORS = 64;
constexpr uint64_t KEPT_DESCRIPTORS_MOST = 16384;
// Threads that take buckets, and threads reading at once in all: the
// helpers that key one large set (keying.h) need little beyond the bytes
// they read, while threads over many small files mostly add time in the
// kernel.
constexpr int BUCKET_THREADS_MOST = 2;
constexpr int READING_THREADS_MOST = 4;
// Less work than this is not worth a second thread.
constexpr uint32_t FILES_PER_THREAD = 512;
constexpr uint64_t BYTES_PER_THREAD = 64 << 20;

constexpr int MMAP_THRESHOLD = 64 << 10;

int thread_setting = 0;
uint64_t memory_setting = 0;
uint32_t descriptor_setting = 0;
uint64_t names_setting = 0;

struct thread_choice {
  int bucket_threads;   // started to take buckets
  int reading_threads;  // at most at work at once, helpers included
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

// The descriptors a reading thread may hold at once: its lockstep's members
// and the one it opens, beside those the rest of the program keeps.
constexpr uint64_t THREAD_DESCRIPTORS = LOCKSTEP_MOST + 2;

// One thread more for every FILES_PER_THREAD candidates and every
// BYTES_PER_THREAD of them, within the processors this process may run on
// (taskset, cpusets), the limits above and the open-file limit `limit`:
// threads short of descriptors would fail their opens, where one thread
// alone gives back descriptors it keeps. A count set for tests is taken.
thread_choice choose_threads(uint32_t count, const work_shape& shape, uint64_t limit) {
  if (thread_setting > 0) return thread_choice{thread_setting, thread_setting};
  long by_limit = limit > OTHER_DESCRIPTORS ? long((limit - OTHER_DESCRIPTORS) / THREAD_DESCRIPTORS) : 1;
  long by_work = std::min(long(processors_allowed()), long(count / FILES_PER_THREAD + shape.bytes / BYTES_PER_THREAD) + 1);
  by_work = std::min(by_work, by_limit);
  return thread_choice{int(std::clamp(by_work, 1L, long(BUCKET_THREADS_MOST))),
                       int(std::clamp(by_work, 1L, long(READING_THREADS_MOST)))};
}

uint32_t choose_descriptors(int threads, uint64_t limit) {
  if (descriptor_setting > 0) return descriptor_setting;
  uint64_t beyond = OTHER_DESCRIPTORS + uint64_t(threads) * THREAD_DESCRIPTORS;
  return uint32_t(limit > beyond ? std::min(limit - beyond, KEPT_DESCRIPTORS_MOST) : 0);
}

// Grows the descriptor table now, to what the reading may hold at once:
// the kernel grows a table that threads share only after every processor
// has passed a quiescent point (milliseconds each time), and a bucket whose
// members keep their descriptors would grow it several times over.
void grow_descriptor_table(uint64_t descriptors) {
  if (descriptors <= OTHER_DESCRIPTORS) return;
  int fd = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, int(std::min<uint64_t>(descriptors, INT_MAX) - 1));
  if (fd >= 0) close(fd);  // a table too small stays as it is: only slower
}

}  // namespace

void engine_match(uint32_t* records, uint32_t count, uint64_t (*size_of)(uint32_t record),
                  const engine_sink& sink) {
  // Large blocks straight from the system and back to it when freed: the
  // allocator would otherwise keep freed buffers of every thread mapped.
  mallopt(M_MMAP_THRESHOLD, MMAP_THRESHOLD);
  work_shape shape = shape_of(records, count, size_of);
  uint64_t limit = raise_open_file_limit();
  thread_choice threads = choose_threads(count, shape, limit);
  uint32_t kept = choose_descriptors(threads.reading_threads, limit);
  budget_start(memory_setting ? memory_setting : ENGINE_MEMORY_BUDGET, kept, threads.reading_threads);
  grow_descriptor_table(std::min(kept, shape.largest_bucket) + OTHER_DESCRIPTORS +
                        uint64_t(threads.reading_threads) * THREAD_DESCRIPTORS);
  names_build(records, count, names_setting ? names_setting : NAMES_MOST);
  // A thread with no bucket to take would only hold a place of the helpers.
  run_pool(records, count, size_of, sink, int(std::min<uint32_t>(threads.bucket_threads, std::max(shape.buckets, 1u))));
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

uint64_t engine_helper_threads() { return keying_helpers_started() + lean_helpers_started(); }

uint64_t engine_ring_batches() { return ring_batches(); }
