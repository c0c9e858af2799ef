#include "engine/keying.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/processors.h"
#include "engine/batch_read.h"
#include "engine/budget.h"
#include "engine/readahead.h"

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

struct keying_job {
  member* members;
  uint32_t end;
  std::atomic<uint32_t> next;
  uint64_t size;
  range r;
  descriptor_use use;
  unsigned char* slots;  // null: each member's range into its hash field
  size_t stride;
  uint32_t first;  // the member whose slot is the first
  bool batched;    // whole small files into slots: read in batches of rings
};

// A helper's own: its piece to read through and its window of records;
// and the ring of the thread, the caller's own or (make_ring) one the
// helper thread makes, since a ring serves the thread that made it.
struct helper {
  keying_job* job;
  unsigned char* piece;
  member_source source;
  pthread_t id;
  ring* files;
  bool make_ring;
};

}  // namespace

read_outcome read_range(member& x, unsigned char* out, const range& r, uint64_t size) {
  // A member whose length is not checked yet reads the part that ends at
  // its recorded size first: that read checks the length by itself.
  bool last_first = x.unchecked && r.len[1] > 0 && r.offset[1] + r.len[1] == size;
  int first = last_first ? 1 : 0;
  unsigned char* at[2] = {out, out + r.len[0]};
  read_outcome got = read_member(x, at[first], size_t(r.len[first]), r.offset[first], size);
  int second = 1 - first;
  if (got == READ_OK && r.len[second] > 0)
    got = read_member(x, at[second], size_t(r.len[second]), r.offset[second], size);
  return got;
}

void key_bytes(member& x, const unsigned char* bytes, uint64_t len) {
  if (len <= sizeof x.hash) {  // the bytes themselves: an exact key
    unsigned char exact[sizeof x.hash] = {};
    memcpy(exact, bytes, size_t(len));
    memcpy(x.hash, exact, sizeof x.hash);
    return;
  }
  hash_bytes(bytes, size_t(len), x.hash);
}

bool reads_in_batches(const range& r, uint64_t size, descriptor_use use) {
  bool one_ends = r.offset[0] + r.len[0] == size || r.offset[1] + r.len[1] == size;
  return use == DESCRIPTOR_DONE && r.len[0] > 0 && r.total() <= PIECE && r.offset[0] + r.len[0] <= size &&
         r.offset[1] + r.len[1] <= size && (r.len[1] == 0 || one_ends) && size < LARGE_FILE;
}

read_outcome key_member(member& x, const range& r, uint64_t size, unsigned char* piece) {
  if (r.total() <= PIECE) {  // both parts in the piece, in whichever order read_range reads them
    read_outcome got = read_range(x, piece, r, size);
    if (got == READ_OK) key_bytes(x, piece, r.total());
    return got;
  }
  hash128 h;
  hash_start(h);
  read_outcome got = hash_member(x, h, r.offset[0], r.len[0], size, piece, PIECE);
  if (got == READ_OK && r.len[1] > 0) got = hash_member(x, h, r.offset[1], r.len[1], size, piece, PIECE);
  hash_end(h, x.hash);
  return got;
}

namespace {

void key_one(uint32_t k, const keying_job& job, unsigned char* piece, member_source& source) {
  member& x = job.members[k];
  if (open_member(x, job.size, source) != READ_OK) return;
  read_outcome got = job.slots != nullptr ? read_range(x, job.slots + (k - job.first) * job.stride, job.r, job.size)
                                          : key_member(x, job.r, job.size, piece);
  if (got != READ_OK) {
    close_member(x);
    return;
  }
  let_go(x, job.use);
}

// Members of a batch: into their slots, or into the piece to be keyed.
uint32_t batch_members(const keying_job& job) {
  if (job.slots != nullptr) return RING_FILES;
  uint32_t fit = uint32_t(PIECE / job.r.total());
  return fit < 1 ? 1 : fit < RING_FILES ? fit : RING_FILES;
}

// Members [first, last) of a batched job: a batch of the ring, then those
// it left read one by one.
void key_batch(uint32_t first, uint32_t last, const keying_job& job, helper& h) {
  uint8_t settled[RING_FILES] = {};
  bool keys = job.slots == nullptr;
  size_t stride = keys ? size_t(job.r.total()) : job.stride;
  unsigned char* slots = keys ? h.piece : job.slots + (first - job.first) * job.stride;
  read_batch(*h.files, job.members + first, last - first, job.r, job.size, slots, stride, h.source, settled);
  if (keys)  // before the piece serves the reads left over
    for (uint32_t k = first; k < last; k++)
      if (settled[k - first] && job.members[k].outcome == READ_OK)
        key_bytes(job.members[k], slots + (k - first) * stride, job.r.total());
  for (uint32_t k = first; k < last; k++)
    if (!settled[k - first]) key_one(k, job, h.piece, h.source);
}

// Members [first, last) of the job, by the helper's ring where it has one.
void key_members(uint32_t first, uint32_t last, const keying_job& job, helper& h) {
  if (job.batched && h.files != nullptr && h.files->fd >= 0) {  // a ring that failed is gone
    key_batch(first, last, job, h);
    return;
  }
  for (uint32_t k = first; k < last; k++) {
    // Bytes that had to come from the disk for the last member: the
    // next one's are on their way while this one is read.
    if (k > first && k + 1 < last && job.members[k - 1].missed)
      read_ahead_of(job.members[k + 1], job.r.offset[0], job.r.len[0]);
    key_one(k, job, h.piece, h.source);
  }
}

void* key_claimed(void* arg) {
  helper& h = *static_cast<helper*>(arg);
  keying_job& job = *h.job;
  ring own;
  if (job.batched && h.make_ring && ring_start(own)) h.files = &own;
  uint32_t claim = job.batched && h.files != nullptr ? batch_members(job) : CLAIM;
  for (uint32_t first; (first = job.next.fetch_add(claim)) < job.end;)
    key_members(first, first + claim < job.end ? first + claim : job.end, job, h);
  ring_stop(own);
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
  return helper{&job, w.piece_a, w.source, {}, job.batched ? worker_ring(w) : nullptr, false};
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
