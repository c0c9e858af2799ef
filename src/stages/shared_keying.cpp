#include "stages/shared_keying.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <ctime>

#include "base/processors.h"
#include "budget/budget.h"

namespace {

// A set is keyed by several threads when it has this many bytes to read,
// or one thread for every SHARED_MEMBERS members when opening them is the
// work; threads claim CLAIM members at a time, which keeps each thread's
// window of list records useful.
constexpr uint64_t SHARED_LEAST = 16 << 20;
constexpr uint32_t SHARED_MEMBERS = 512;
// The edges of large files are shared by a thread for every
// SHARED_LARGE_MEMBERS members when their reads wait for the disk: the
// caller reads the first PROBE members alone, and helpers join when that
// took PROBE_COLD_NS a member or more (a few microseconds from memory).
constexpr uint32_t SHARED_LARGE_MEMBERS = 64;
constexpr uint32_t PROBE = 8;
constexpr int64_t PROBE_COLD_NS = 40000;
constexpr uint32_t CLAIM = 8;
constexpr int HELPERS_MOST = 15;

std::atomic<uint64_t> helpers_started{0};

void* key_claimed(void* arg) {
  helper& h = *static_cast<helper*>(arg);
  keying_job& job = *h.job;
  const read_watch* own_watch = current_read_watch();  // the caller keys its share here too
  set_read_watch(h.watch);
  ring own;
  if (job.batched && h.make_ring && ring_start(own)) h.files = &own;
  uint32_t claim = job.batched && h.files != nullptr ? batch_members(job) : CLAIM;
  for (uint32_t first; (first = job.next.fetch_add(claim)) < job.end;)
    key_members(first, first + claim < job.end ? first + claim : job.end, job, h);
  ring_stop(own);
  set_read_watch(own_watch);
  return nullptr;
}

void free_helper(helper& h) { helper_unequip(h.piece, h.source); }

// Starts up to `want` helpers on the job; returns how many run.
int start_helpers(keying_job& job, helper* helpers, int want) {
  int started = 0;
  for (; started < want; started++) {
    helper& h = helpers[started];
    h.job = &job;
    h.files = nullptr;
    h.make_ring = true;
    h.watch = current_read_watch();
    if (!helper_equip(&h.piece, &h.source)) break;
    if (!start_thread(&h.id, key_claimed, &h)) {
      free_helper(h);
      break;
    }
  }
  helpers_started.fetch_add(uint64_t(started), std::memory_order_relaxed);
  return started;
}

// Helpers for the set: by its bytes, else by its members, more of them
// for large files whose reads wait for the disk (`cold`).
int helpers_wanted(const set_work& set, const range& r, bool cold) {
  uint32_t m = set.end - set.begin;
  if (m < 2 * CLAIM) return 0;
  uint32_t per_thread = cold ? SHARED_LARGE_MEMBERS : SHARED_MEMBERS;
  int most = uint64_t(m) * r.total() >= SHARED_LEAST ? int(m / CLAIM) - 1 : int(m / per_thread) - 1;
  return most < HELPERS_MOST ? most : HELPERS_MOST;
}

// The caller's part in a job: its own piece, window of records and ring.
helper caller_helper(worker_state& w, keying_job& job) {
  return helper{&job, w.piece_a, w.source, {}, job.batched ? worker_ring(w) : nullptr, false, current_read_watch()};
}

int64_t now_ns() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// For a set of large files that only their member count could make worth
// sharing: reads its first PROBE members alone and returns how many, and
// in *cold whether they waited for the disk. 0 for other sets.
uint32_t probe_alone(worker_state& w, keying_job& job, const set_work& set, const range& r, bool* cold) {
  *cold = false;
  uint32_t m = set.end - set.begin;
  if (job.size < LARGE_FILE || m / SHARED_LARGE_MEMBERS < 2 || helpers_wanted(set, r, false) > 0) return 0;
  int64_t start = now_ns();
  helper self = caller_helper(w, job);
  w.busy_begin = set.begin;
  w.busy_end = set.begin + PROBE;
  key_members(set.begin, set.begin + PROBE, job, self);
  w.source = self.source;
  w.busy_begin = w.busy_end = 0;
  *cold = now_ns() - start >= PROBE_COLD_NS * int64_t(PROBE);
  job.next = set.begin + PROBE;
  return PROBE;
}

// The caller and the helpers granted share the job's members.
void share_job(worker_state& w, keying_job& job, const set_work& set, helper* helpers, int running) {
  w.busy_begin = set.begin;  // the helpers are reading the set's members
  w.busy_end = set.end;
  helper self = caller_helper(w, job);
  key_claimed(&self);
  w.source = self.source;
  for (int i = 0; i < running; i++) {
    pthread_join(helpers[i].id, nullptr);
    free_helper(helpers[i]);
  }
  w.busy_begin = w.busy_end = 0;
}

}  // namespace

namespace {

// The caller alone on the job, in batches of its ring where the job is
// batched; the descriptors of the set's other members may be given back.
void run_alone(worker_state& w, keying_job& job, const set_work& set) {
  helper self = caller_helper(w, job);
  uint32_t step = self.files != nullptr ? batch_members(job) : 1;
  for (uint32_t k = set.begin; k < set.end; k += step) {
    w.busy_begin = k;
    w.busy_end = std::min(k + step, set.end);
    key_members(w.busy_begin, w.busy_end, job, self);
  }
  w.source = self.source;
  w.busy_begin = w.busy_end = 0;
}

}  // namespace

void key_set(worker_state& w, const set_work& set, uint64_t size, const range& r, descriptor_use use) {
  keying_job job{w.members, set.end, {set.begin}, size, r, use, nullptr, 0, 0,
                 reads_in_batches(r, size, use) && rings_allowed()};
  helper helpers[HELPERS_MOST];
  bool cold;
  set_work rest = set;
  rest.begin += probe_alone(w, job, set, r, &cold);
  int granted = threads_try_take(helpers_wanted(set, r, cold));
  int running = granted > 0 ? start_helpers(job, helpers, granted) : 0;
  if (running == 0) run_alone(w, job, rest);
  else share_job(w, job, rest, helpers, running);
  threads_give(granted);
}

int read_slots(worker_state& w, const set_work& set, uint64_t size, const range& r, unsigned char* slots,
               size_t stride, descriptor_use use) {
  keying_job job{w.members, set.end, {set.begin}, size, r, use, slots, stride, set.begin,
                 reads_in_batches(r, size, use) && rings_allowed()};
  helper helpers[HELPERS_MOST];
  bool cold;
  set_work rest = set;
  rest.begin += probe_alone(w, job, set, r, &cold);
  // Once members were read alone to probe, the caller reads the rest too.
  bool alone = rest.begin > set.begin || (job.batched && worker_ring(w) != nullptr);
  int granted = threads_try_take(helpers_wanted(set, r, cold));
  int running = granted > 0 ? start_helpers(job, helpers, granted) : 0;
  if (running > 0) share_job(w, job, rest, helpers, running);
  else if (alone) run_alone(w, job, rest);
  threads_give(granted);
  return running > 0 || alone;
}

uint64_t keying_helpers_started() { return helpers_started.load(); }
