#include "sizes/batch_lookup.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>

#include "base/processors.h"
#include "sizes/size_lookup.h"

namespace {

// Lookups scale with threads in the kernel's name walk; the list that
// feeds them comes from one pipe, and past a few threads they only wait.
constexpr int LOOKUP_THREADS_MOST = 4;
// A batch of fewer than LOOKUPS_ALONE lookups is made by the calling thread
// alone: a helper there costs more processor time than it saves in wall
// time (a list of 256 paths: 5.5 against 8 ms of processor time, the same
// wall time). A larger one wakes a helper for every LOOKUPS_PER_HELPER
// lookups beyond the first ones.
constexpr uint32_t LOOKUPS_ALONE = 512;
constexpr uint32_t LOOKUPS_PER_HELPER = 128;
constexpr uint32_t LOOKUPS_PER_CLAIM = 8;

int thread_setting = 0;
int threads_allowed = 0;  // 0: not asked yet
pthread_t helpers[LOOKUP_THREADS_MOST];
int helper_count = 0;
bool helpers_failed = false;

// The batch being shared. The caller hands out one ticket for every helper
// it wants on the batch; a helper that takes one works on it, and the
// caller takes back those not taken once it is done with the batch itself.
std::mutex lock;
std::condition_variable work_ready, work_done;
bool stopping = false;
int tickets = 0;  // helpers still wanted on the current batch
int busy = 0;     // helpers that took a ticket and are not done yet
lookup* shared = nullptr;
uint32_t shared_count = 0;
std::atomic<uint32_t> next_lookup{0};
std::atomic<uint64_t> helped{0};  // lookups made by helpers, for tests

int with_places = 0;
// Each thread's last directory, for lookups with places: [0] the caller's.
kept_dir kept_dirs[LOOKUP_THREADS_MOST];

void look_up_one(lookup& l, kept_dir* kept) {
  l.found = with_places ? get_file_place(l.path, &l.st, &l.dir, &l.is_link, kept) : get_file_status(l.path, &l.st, &l.btime);
  l.error = l.found < 0 ? errno : 0;
}

// Takes lookups of the batch a few at a time until none is left; returns
// how many it made.
uint32_t take_share(lookup* batch, uint32_t count, kept_dir* kept) {
  uint32_t made = 0;
  for (;;) {
    uint32_t i = next_lookup.fetch_add(LOOKUPS_PER_CLAIM, std::memory_order_relaxed);
    if (i >= count) return made;
    for (uint32_t end = std::min(count, i + LOOKUPS_PER_CLAIM); i < end; i++, made++) look_up_one(batch[i], kept);
  }
}

void* help(void* arg) {
  kept_dir* kept = static_cast<kept_dir*>(arg);
  std::unique_lock<std::mutex> hold(lock);
  for (;;) {
    work_ready.wait(hold, [] { return stopping || tickets > 0; });
    if (stopping) return nullptr;
    tickets--;
    busy++;
    lookup* batch = shared;
    uint32_t count = shared_count;
    hold.unlock();
    helped.fetch_add(take_share(batch, count, kept), std::memory_order_relaxed);
    hold.lock();
    if (--busy == 0 && tickets == 0) work_done.notify_one();
  }
}

// The threads that may look up a batch, asked of the system once a list.
int threads_most() {
  if (thread_setting > 0) return std::min(thread_setting, LOOKUP_THREADS_MOST);
  if (threads_allowed == 0) threads_allowed = std::min(processors_allowed(), LOOKUP_THREADS_MOST);
  return threads_allowed;
}

// Starts helpers until `wanted` run; one that cannot be started ends the
// trying for this list.
void start_helpers(int wanted) {
  while (helper_count < wanted && !helpers_failed) {
    if (!start_thread(&helpers[helper_count], help, &kept_dirs[helper_count + 1])) {
      helpers_failed = true;
      break;
    }
    helper_count++;
  }
}

}  // namespace

void look_up_batch(lookup* batch, uint32_t count) {
  int wanted = count < LOOKUPS_ALONE ? 0 : std::min(threads_most() - 1, int(count / LOOKUPS_PER_HELPER) - 1);
  if (wanted > helper_count) start_helpers(wanted);
  wanted = std::min(wanted, helper_count);
  if (wanted <= 0) {
    for (uint32_t i = 0; i < count; i++) look_up_one(batch[i], &kept_dirs[0]);
    return;
  }
  {
    std::lock_guard<std::mutex> hold(lock);
    shared = batch;
    shared_count = count;
    next_lookup.store(0, std::memory_order_relaxed);
    tickets = wanted;
  }
  for (int t = 0; t < wanted; t++) work_ready.notify_one();
  take_share(batch, count, &kept_dirs[0]);
  std::unique_lock<std::mutex> hold(lock);
  tickets = 0;  // a helper not awake yet would find nothing left to do
  work_done.wait(hold, [] { return busy == 0; });
}

void lookups_stop() {
  {
    std::lock_guard<std::mutex> hold(lock);
    stopping = true;
  }
  work_ready.notify_all();
  for (int t = 0; t < helper_count; t++) pthread_join(helpers[t], nullptr);
  for (kept_dir& k : kept_dirs) forget_kept_dir(&k);
  stopping = false;  // no helper is left to see it
  helper_count = 0;
  helpers_failed = false;
  threads_allowed = 0;
}

void set_lookup_threads(int threads) { thread_setting = threads; }

void set_lookup_places(int on) { with_places = on; }

uint64_t lookups_by_helpers() { return helped.load(std::memory_order_relaxed); }
