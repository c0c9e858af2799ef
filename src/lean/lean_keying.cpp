#include "lean/lean_keying.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>

#include "base/processors.h"
#include "budget/budget.h"
#include "stages/keying.h"
#include "lean/lean_members.h"
#include "stages/stages.h"
#include "reading/read_watch.h"

namespace {

// Keying is shared with helper threads, one for every KEYS_PER_HELPER
// members beyond the first ones, claimed KEY_CLAIM at a time.
constexpr uint32_t KEYS_PER_HELPER = 512;
constexpr uint32_t KEY_CLAIM = 16;
constexpr int KEY_HELPERS_MOST = 15;

std::atomic<uint64_t> key_helpers_started{0};

uint32_t fold(const uint64_t h[2], int depth) {
  uint64_t x = h[0] ^ (h[1] * (0x9E3779B97F4A7C15u + 2 * uint64_t(depth)));
  uint32_t key = uint32_t(x >> 32) ^ uint32_t(x);
  return key == RULED_OUT ? key - 1 : key;
}

// What a member's key covers: its edges at depth 0 (all its bytes when it
// is small), all its bytes deeper.
range key_range(uint64_t size, int depth) { return depth == 0 ? edges_of(size, 0) : range{{0, 0}, {size, 0}}; }

// The key of member x, read and hashed.
uint32_t key_value(const member& x, uint64_t size, int depth) {
  if (size <= EXACT_MOST) {  // key_member kept the bytes themselves
    unsigned char bytes[sizeof x.hash];
    memcpy(bytes, x.hash, sizeof bytes);
    return uint32_t(bytes[0]) << 16 | uint32_t(bytes[1]) << 8 | bytes[2];
  }
  return fold(x.hash, depth);
}

// The key of one member, RULED_OUT when it fails; *outcome tells how.
uint32_t key_of(worker_state& w, uint32_t record, uint64_t size, int depth, read_outcome* outcome) {
  member x = lean_member(record);
  read_outcome got = open_lean(w, x, size);
  if (got == READ_OK) got = key_member(x, key_range(size, depth), size, w.piece_a);
  close_member(x);
  *outcome = got;
  if (got != READ_OK) {
    hand_back(w, x);
    return RULED_OUT;
  }
  return key_value(x, size, depth);
}

// Sorts the records and their keys together by (key, record), in place.
void sift_down(uint32_t* keys, uint32_t* records, uint32_t root, uint32_t n) {
  auto less = [&](uint32_t a, uint32_t b) {
    return keys[a] != keys[b] ? keys[a] < keys[b] : records[a] < records[b];
  };
  for (uint32_t child; (child = 2 * root + 1) < n; root = child) {
    if (child + 1 < n && less(child, child + 1)) child++;
    if (!less(root, child)) return;
    std::swap(keys[root], keys[child]);
    std::swap(records[root], records[child]);
  }
}

}  // namespace

void sort_by_key(uint32_t* keys, uint32_t* records, uint32_t n) {
  for (uint32_t i = n / 2; i-- > 0;) sift_down(keys, records, i, n);
  for (uint32_t end = n; end-- > 1;) {
    std::swap(keys[0], keys[end]);
    std::swap(records[0], records[end]);
    sift_down(keys, records, 0, end);
  }
}

namespace {

// The keying of a run, shared among the threads that take part.
struct key_job {
  uint32_t* records;
  uint32_t* keys;
  uint32_t count;
  uint64_t size;
  int depth;
  bool batched;  // its members are read in batches of rings where a thread has one (worker_ring)
  std::atomic<uint32_t> next;
  std::atomic<bool> unopenable;  // a member at depth 0 cannot be opened
};

struct key_helper {
  key_job* job;
  worker_state w;  // its own piece, window of records and ring, the caller's sink
  const read_watch* watch;  // the caller's
  pthread_t id;
};

void key_one(worker_state& w, key_job& job, uint32_t i) {
  read_outcome outcome;
  job.keys[i] = key_of(w, job.records[i], job.size, job.depth, &outcome);
  if (outcome == READ_UNOPENABLE && job.depth == 0) job.unopenable = true;
}

// Keys members [first, last) of the job (at most batch_of their bytes) in one
// batch of the ring: the kernel opens, reads and closes each file. Those
// the ring cannot settle alone are keyed one by one, once the bytes read
// together are keyed (the piece serves both).
void key_batch(worker_state& w, ring& files, key_job& job, uint32_t first, uint32_t last) {
  member batch[RING_FILES];
  uint8_t settled[RING_FILES] = {};
  uint32_t n = last - first;
  range r = key_range(job.size, job.depth);
  read_lean_batch(w, files, job.records + first, n, r, job.size, batch, settled);
  for (uint32_t k = 0; k < n; k++) {
    member& x = batch[k];
    if (!settled[k]) continue;
    if (x.outcome == READ_OK) key_bytes(x, w.piece_a + k * r.total(), r.total());
    job.keys[first + k] = x.outcome == READ_OK ? key_value(x, job.size, job.depth) : RULED_OUT;
    if (x.outcome == READ_UNOPENABLE && job.depth == 0) job.unopenable = true;
    hand_back(w, x);
  }
  for (uint32_t k = 0; k < n; k++)
    if (!settled[k]) key_one(w, job, first + k);
}

void key_claimed(worker_state& w, key_job& job) {
  ring* files = job.batched ? worker_ring(w) : nullptr;
  uint32_t claim = files != nullptr ? batch_of(key_range(job.size, job.depth).total()) : KEY_CLAIM;
  for (uint32_t first; !job.unopenable && (first = job.next.fetch_add(claim)) < job.count;) {
    uint32_t last = std::min(job.count, first + claim);
    if (files != nullptr && files->fd >= 0) {  // a ring that failed is gone
      key_batch(w, *files, job, first, last);
      continue;
    }
    for (uint32_t i = first; i < last; i++) key_one(w, job, i);
  }
}

void* help_key(void* arg) {
  key_helper& h = *static_cast<key_helper*>(arg);
  set_read_watch(h.watch);
  key_claimed(h.w, *h.job);
  set_read_watch(nullptr);
  return nullptr;
}

void free_key_helper(key_helper& h) {
  ring_stop(h.w.files_ring);
  helper_unequip(h.w.piece_a, h.w.source);
}

// Starts up to `want` helpers on the job; returns how many run.
int start_key_helpers(const worker_state& owner, key_job& job, key_helper* helpers, int want) {
  int started = 0;
  for (; started < want; started++) {
    key_helper& h = helpers[started];
    h.job = &job;
    h.w = worker_state{};
    h.w.sink = owner.sink;
    h.watch = current_read_watch();
    if (!helper_equip(&h.w.piece_a, &h.w.source)) break;
    if (!start_thread(&h.id, help_key, &h)) {
      free_key_helper(h);
      break;
    }
  }
  key_helpers_started.fetch_add(uint64_t(started), std::memory_order_relaxed);
  return started;
}

}  // namespace

int key_run(worker_state& w, uint32_t* records, uint32_t* keys, uint32_t count, uint64_t size, int depth) {
  bool batched = reads_in_batches(key_range(size, depth), size, DESCRIPTOR_DONE);  // where worker_ring gives a ring
  key_job job{records, keys, count, size, depth, batched, {0}, {false}};
  key_helper helpers[KEY_HELPERS_MOST];
  int granted = threads_try_take(std::min(int(count / KEYS_PER_HELPER) - 1, KEY_HELPERS_MOST));
  int running = granted > 0 ? start_key_helpers(w, job, helpers, granted) : 0;
  key_claimed(w, job);
  for (int i = 0; i < running; i++) {
    pthread_join(helpers[i].id, nullptr);
    free_key_helper(helpers[i]);
  }
  threads_give(granted);
  return !job.unopenable;
}

uint64_t lean_helpers_started() { return key_helpers_started.load(); }
