#include "engine/engine.h"

#include <malloc.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>

#include "engine/budget.h"
#include "engine/pool.h"
#include "engine/reader.h"
#include "engine/stages.h"

namespace {

// Descriptors left for the rest of the program (the list file, standard
// streams) and the most kept open for members, whatever the limit.
constexpr uint64_t OTHER_DESCRIPTORS = 64;
constexpr uint64_t KEPT_DESCRIPTORS_MOST = 16384;
constexpr int DEFAULT_THREADS_MOST = 2;
// Fewer candidates than this are not worth a second thread.
constexpr uint32_t FILES_PER_THREAD = 2048;

constexpr int MMAP_THRESHOLD = 64 << 10;

int thread_setting = 0;
uint64_t memory_setting = 0;
uint32_t descriptor_setting = 0;

int choose_threads(uint32_t candidates) {
  if (thread_setting > 0) return thread_setting;
  // The processors this process may run on (taskset, cpusets), not all.
  cpu_set_t set;
  long cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : sysconf(_SC_NPROCESSORS_ONLN);
  long by_work = long(candidates / FILES_PER_THREAD) + 1;
  return int(std::clamp(std::min(cpus, by_work), 1L, long(DEFAULT_THREADS_MOST)));
}

uint32_t choose_descriptors(int threads) {
  uint64_t limit = raise_open_file_limit();
  if (descriptor_setting > 0) return descriptor_setting;
  uint64_t beyond = OTHER_DESCRIPTORS + uint64_t(threads) * (LOCKSTEP_MOST + 2);
  return uint32_t(limit > beyond ? std::min(limit - beyond, KEPT_DESCRIPTORS_MOST) : 0);
}

}  // namespace

void engine_match(const uint32_t* records, uint32_t count, uint64_t (*size_of)(uint32_t record),
                  const engine_sink& sink) {
  // Large blocks straight from the system and back to it when freed: the
  // allocator would otherwise keep freed buffers of every thread mapped.
  mallopt(M_MMAP_THRESHOLD, MMAP_THRESHOLD);
  int threads = choose_threads(count);
  budget_start(memory_setting ? memory_setting : ENGINE_MEMORY_BUDGET, choose_descriptors(threads));
  run_pool(records, count, size_of, sink, threads);
}

void set_engine_threads(int threads) { thread_setting = threads; }

void set_engine_memory_budget(uint64_t bytes) { memory_setting = bytes; }

void set_engine_descriptors(uint32_t descriptors) { descriptor_setting = descriptors; }

uint64_t engine_peak_memory() { return memory_peak(); }

uint64_t engine_bytes_read() { return reader_bytes_read(); }

uint64_t engine_opens() { return reader_opens(); }
