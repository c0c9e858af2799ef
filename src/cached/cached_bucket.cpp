#include "cached/cached_bucket.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "budget/budget.h"
#include "cache/identity.h"
#include "cache/store.h"
#include "cached/cached_groups.h"
#include "cached/cached_statuses.h"
#include "cached/new_bucket.h"
#include "reading/ring.h"
#include "listfile/list_file.h"
#include "reading/reader.h"
#include "stages/keying.h"
#include "stages/stages.h"

namespace {

int cache_on = 0;
void (*before_stage_loop)() = nullptr;
std::atomic<uint64_t> members_read{0};
std::atomic<uint64_t> members_spared{0};

// The bucket whose stage loop runs on this thread: the sink has no other
// way to reach it.
thread_local bucket_state* current = nullptr;

uint32_t index_of(const bucket_state& b, uint32_t record) {
  uint32_t lo = 0, hi = b.count;
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    if (b.m[mid].record < record) lo = mid + 1;
    else hi = mid;
  }
  return lo < b.count && b.m[lo].record == record ? lo : NO_LABEL;
}

void note_key(void* owner, uint32_t record, const uint64_t key[2]) {
  bucket_state& b = *static_cast<bucket_state*>(owner);
  uint32_t k = index_of(b, record);
  if (k == NO_LABEL) return;
  memcpy(b.m[k].key, key, sizeof b.m[k].key);
  b.m[k].keyed = 1;
}

void take_class(const uint32_t* records, uint32_t count) {
  bucket_state& b = *current;
  uint32_t label = index_of(b, records[0]);
  for (uint32_t i = 0; i < count; i++) b.m[index_of(b, records[i])].label = label;
  if (b.forward) b.sink->on_class(records, count);
}

void take_failure(uint32_t record, int error) {
  bucket_state& b = *current;
  uint32_t k = index_of(b, record);
  if (k != NO_LABEL) b.m[k].read = b.m[k].storable = 0;  // no entry of it
  b.failures = true;
  if (b.forward) b.sink->on_failure(record, error);
}

void take_unsettled(const uint32_t* records, uint32_t count) {
  bucket_state& b = *current;
  b.unsettled = true;
  if (b.forward) b.sink->on_unsettled(records, count);
}

watched_member* watched(void* owner, uint32_t record) {
  bucket_state& b = *static_cast<bucket_state*>(owner);
  uint32_t k = index_of(b, record);
  return k == NO_LABEL ? nullptr : &b.m[k].seen;
}

// The stage loop over `records` (of the bucket, in record order), its
// results taken by the bucket's state, its keys noted and its reads
// watched.
int run_stage_loop(worker_state& w, bucket_state& b, uint32_t* records, uint32_t count) {
  static const engine_sink taking{take_class, take_failure, take_unsettled};
  key_notes notes{note_key, &b};
  read_watch watch{watched, &b, b.size};
  const engine_sink* real = w.sink;
  w.sink = &taking;
  w.notes = &notes;
  // A pass whose results are held back is matched again whole when it
  // meets a failure: the "failed" lines are that pass's to write.
  w.hold_failed_lines = !b.forward;
  current = &b;
  set_read_watch(&watch);
  int settled = match_bucket(w, records, count, b.size);
  worker_end_bucket(w);  // which closes the descriptors still open
  set_read_watch(nullptr);
  w.sink = real;
  w.notes = nullptr;
  w.hold_failed_lines = false;
  current = nullptr;
  return settled;
}

int plain_match(worker_state& w, uint32_t* records, uint32_t count, uint64_t size) {
  int settled = match_bucket(w, records, count, size);
  worker_end_bucket(w);
  return settled;
}

const char* path_of(bucket_state& b, uint32_t k) { return find_path(*b.source, b.m[k].record); }

// Looks member k up: 1 when the cache knows it unchanged.
int known_unchanged(cached_member& x) {
  cache_entry e;
  if (x.before.fs == 0 || !store_lookup(x.before.fs, x.before.size, x.before.ino, &e) || !identity_matches(x.before, e)) return 0;
  x.known = x.keyed = 1;
  memcpy(x.key, e.key, sizeof x.key);
  x.gen = e.gen;
  x.cls = e.cls;
  return 1;
}

// Looks members [first, count) up, by file system, then inode: the store
// keeps them so, and a bucket that spans two file systems steps through
// each in turn. Returns how many the cache knows unchanged.
uint32_t look_up_rest(bucket_state& b, uint32_t first) {
  for (uint32_t k = 0; k < b.count; k++) b.order[k] = k;
  std::sort(b.order + first, b.order + b.count, [&b](uint32_t i, uint32_t j) {
    const file_identity &x = b.m[i].before, &y = b.m[j].before;
    return x.fs != y.fs ? x.fs < y.fs : x.ino < y.ino;
  });
  uint32_t known = 0;
  store_hold();
  for (uint32_t t = first; t < b.count; t++) known += known_unchanged(b.m[b.order[t]]);
  store_release();
  return known;
}

// Opens and closes member k by itself, its path from `source`; 0 when it
// cannot be opened.
int open_alone(bucket_state& b, uint32_t k, member_source& source) {
  const char* path = find_path(source, b.m[k].record);
  int fd = path != nullptr ? open_member_file(path) : -1;
  if (fd < 0) return 0;
  close(fd);
  return 1;
}

// Open failures that any open of the file would meet; the ring's other
// ones (a kernel short of something for a moment) are left to an open of
// our own, which settles them.
bool final_open_error(int error) {
  return error == EACCES || error == EPERM || error == ENOENT || error == ENOTDIR || error == ELOOP;
}

// Opens and closes the `count` members of `which` through the ring, in
// one batch, each by its path in `opens`: a final open error rules the
// bucket out, any other (or a ring that failed) is settled by an open of
// our own; each member opened is marked so. 0 when one cannot be opened.
int open_through_ring(ring& files, bucket_state& b, ring_open* opens, const uint32_t* which, uint32_t count,
                      member_source& source) {
  if (count > 0 && !ring_open_files(files, opens, count))
    for (uint32_t i = 0; i < count; i++) opens[i].opened = -ECANCELED;
  for (uint32_t i = 0; i < count; i++) {
    int error = -opens[i].opened;
    if (error == 0 || final_open_error(error)) count_open();
    if (error != 0 && (final_open_error(error) || !open_alone(b, which[i], source))) return 0;
    b.m[which[i]].opened = 1;
  }
  return 1;
}

// open_through_ring of the members of `which`, their paths from `source`.
int open_batch(ring& files, bucket_state& b, const uint32_t* which, uint32_t count, member_source& source) {
  ring_open opens[RING_FILES];
  char copies[RING_FILES][NAME_SIZE];  // the window of records moves on
  for (uint32_t i = 0; i < count; i++) {
    const char* path = find_path(source, b.m[which[i]].record);
    if (path == nullptr) return 0;
    opens[i].path = strcpy(copies[i], path);
  }
  return open_through_ring(files, b, opens, which, count, source);
}

// The statuses of members [first, last) as listed, and their files opened
// and closed in one batch of `files` while their paths are at hand: a
// large bucket whose names the memory does not hold reads each record
// once. 0 when one is no regular file of the bucket's size or cannot be
// opened.
int listed_and_opened(void* ctx, member_source& source, uint32_t first, uint32_t last, ring* files) {
  bucket_state& b = *static_cast<bucket_state*>(ctx);
  ring_open opens[RING_FILES];
  uint32_t which[RING_FILES], n = 0;
  char copies[RING_FILES][NAME_SIZE];  // the window of records moves on
  for (uint32_t k = first; k < last; k++) {
    if (!ask_listed(b, source, k)) return 0;
    if (b.m[k].opened) continue;
    const char* path = find_path(source, b.m[k].record);
    if (path == nullptr) return 0;
    if (files == nullptr || files->fd < 0) {
      if (!open_alone(b, k, source)) return 0;
      b.m[k].opened = 1;
      continue;
    }
    opens[n].path = strcpy(copies[n], path);
    which[n++] = k;
  }
  return n == 0 || open_through_ring(*files, b, opens, which, n, source);
}

// Takes every member's status and looks it up. Where records keep the
// listed status, that is each member's status before the reading (a
// record without one asked by its path), and a large bucket's members are
// opened as their statuses are taken; else the first member's is asked
// by its path, and when the cache knows it, the others' of the files
// opened. 0 when one is no regular file of the bucket's size now: the
// stage loop then finds what it is.
int look_up(bucket_state& b, uint32_t* known, ring* files) {
  if (list_keeps_statuses()) {
    bool listed = members_shared(b.count) ? share_claims(0, b.count, *b.source, listed_and_opened, &b, files)
                                          : ask_statuses(b, 0, b.count, STATUS_LISTED);
    if (!listed) return 0;
    *known = look_up_rest(b, 0);
    return 1;
  }
  if (!ask_statuses(b, 0, 1, STATUS_BY_PATH)) return 0;
  *known = known_unchanged(b.m[0]);
  if (!ask_statuses(b, 1, b.count, *known > 0 ? STATUS_OPENED : STATUS_BY_PATH)) return 0;
  *known += look_up_rest(b, 1);
  return 1;
}

// Reads member k's key_range and keys it, as the stage loop would. 0
// when it cannot be opened or read whole.
int read_key(bucket_state& b, uint32_t k) {
  const char* path = path_of(b, k);
  int fd = path != nullptr ? open_member_file(path) : -1;
  if (fd < 0) return 0;
  watched_member& seen = b.m[k].seen;
  watch_member_opened(seen, fd, path, b.size);
  range r = key_range(b.size);
  uint64_t at = 0;
  for (int part = 0; part < 2; part++)
    for (uint64_t done = 0; done < r.len[part];) {
      ssize_t got = pread(fd, b.bytes + at, size_t(r.len[part] - done), off_t(r.offset[part] + done));
      if (got <= 0) return watch_member_closing(seen, fd, b.size), close(fd), 0;
      count_bytes_read(uint64_t(got));
      done += uint64_t(got);
      at += uint64_t(got);
    }
  watch_member_closing(seen, fd, b.size);
  close(fd);
  member keyed{};
  key_bytes(keyed, b.bytes, r.total());
  memcpy(b.m[k].key, keyed.hash, sizeof keyed.hash);
  b.m[k].keyed = b.m[k].read = 1;
  return 1;
}

// Opens and closes each member of [first, last) the cache knows and the
// look-up did not open: in batches through `files` where there is one
// (a ring that failed is stopped: the rest by themselves).
int open_known_range(bucket_state& b, uint32_t first, uint32_t last, member_source& source, ring* files) {
  uint32_t batch[RING_FILES], n = 0;
  for (uint32_t k = first; k < last; k++) {
    if (!b.m[k].known || b.m[k].opened) continue;
    if (files == nullptr || files->fd < 0) {
      if (!open_alone(b, k, source)) return 0;
      continue;
    }
    batch[n++] = k;
    if (n == RING_FILES && !open_batch(*files, b, batch, n, source)) return 0;
    if (n == RING_FILES) n = 0;
  }
  if (n == 0) return 1;
  if (files->fd >= 0) return open_batch(*files, b, batch, n, source);
  for (uint32_t i = 0; i < n; i++)
    if (!open_alone(b, batch[i], source)) return 0;
  return 1;
}

int open_claim(void* ctx, member_source& source, uint32_t first, uint32_t last, ring* files) {
  return open_known_range(*static_cast<bucket_state*>(ctx), first, last, source, files);
}

// Opens and closes each member the cache knows and the look-up did not
// open, in batches of the thread's ring where it has one; a bucket large
// enough to share among threads on helpers too, each with a ring of its
// own, as opens one thread makes side by side take less time.
int open_known(worker_state& w, bucket_state& b) {
  ring* files = worker_ring(w);
  if (members_shared(b.count)) return share_claims(0, b.count, *b.source, open_claim, &b, files);
  return open_known_range(b, 0, b.count, *b.source, files);
}

// Opens each member the cache knows (and reads none of them), keys the
// others. 0 when one cannot be opened or read.
int open_and_key(worker_state& w, bucket_state& b) {
  if (!open_known(w, b)) return 0;
  for (uint32_t k = 0; k < b.count; k++)
    if (!b.m[k].known && !read_key(b, k)) return 0;
  return 1;
}

// No member known: the stage loop over the whole bucket, its results
// handed on as they come; then what it found is stored.
int first_match(worker_state& w, bucket_state& b, uint32_t* records) {
  b.forward = true;
  for (uint32_t k = 0; k < b.count; k++) b.m[k].read = b.m[k].storable = 1;
  int settled = run_stage_loop(w, b, records, b.count);
  if (!settled || b.unsettled) return settled;
  ask_statuses(b, 0, b.count, STATUS_AFTER);
  for (uint32_t k = 0; k < b.count; k++)
    if (b.m[k].label == NO_LABEL) b.m[k].label = k;
  store_classes(b);
  members_read.fetch_add(b.count, std::memory_order_relaxed);
  return settled;
}

// Some members known: settled from the store where it can be, the rest
// through the stage loop; the whole bucket through it as ever when a
// member cannot be opened or read, or changes while it is read.
int match_again(worker_state& w, bucket_state& b, uint32_t* records) {
  if (!open_and_key(w, b)) return plain_match(w, records, b.count, b.size);
  order_by_key(b);
  uint32_t loop = plan_groups(b);
  if (loop > 0) {
    uint32_t* sub = static_cast<uint32_t*>(malloc(loop * sizeof(uint32_t)));
    if (sub == nullptr) return plain_match(w, records, b.count, b.size);
    memcpy(sub, b.out, loop * sizeof(uint32_t));
    if (before_stage_loop != nullptr) before_stage_loop();
    int settled = run_stage_loop(w, b, sub, loop);
    free(sub);
    if (!settled || b.failures || b.unsettled) return plain_match(w, records, b.count, b.size);
  }
  if (!ask_statuses(b, 0, b.count, STATUS_AFTER)) return plain_match(w, records, b.count, b.size);
  spread_labels(b);
  hand_on(b);
  uint32_t read = 0;
  for (uint32_t k = 0; k < b.count; k++) read += b.m[k].read;
  members_read.fetch_add(read, std::memory_order_relaxed);
  members_spared.fetch_add(b.count - read, std::memory_order_relaxed);
  store_classes(b);
  return 1;
}

constexpr uint64_t MEMBER_STATE = sizeof(cached_member) + 2 * sizeof(uint32_t);

}  // namespace

void set_engine_cache(int on) {
  cache_on = on;
  if (!on) return;
  identity_reset();
  // A lease broken by a writer signals its holder, and SIGIO would end
  // the process: the lease is asked after the read instead.
  signal(SIGIO, SIG_IGN);
}

int engine_cache_on() { return cache_on; }

void set_cache_before_stage_loop(void (*hook)()) { before_stage_loop = hook; }

int cached_match_bucket(worker_state& w, uint32_t* records, uint32_t count, uint64_t size) {
  if (!cache_on) return -1;
  // A size the store holds nothing of: no member can be known.
  if (list_keeps_statuses() && !store_holds_size(size)) {
    int settled = new_match_bucket(w, records, count, size);
    members_read.fetch_add(count, std::memory_order_relaxed);
    return settled;
  }
  // Paths come through the thread's window of records, which the start
  // of the bucket makes. The stage loop's state of members is taken only
  // for the members it reads: a bucket the store settles holds this
  // block alone, and threads with buckets of many thousands of members
  // do not wait for each other's memory.
  uint64_t bytes = 2 * EDGE + uint64_t(count) * MEMBER_STATE;
  unsigned char* block = nullptr;
  if (worker_start_bucket(w, 0, bytes, false)) block = static_cast<unsigned char*>(malloc(bytes));
  if (block == nullptr) {
    worker_end_bucket(w);
    memory_give(bytes);
    return 0;
  }
  bucket_state b{};
  b.source = &w.source;
  b.bytes = block;
  b.m = reinterpret_cast<cached_member*>(block + 2 * EDGE);
  b.order = reinterpret_cast<uint32_t*>(b.m + count);
  b.out = b.order + count;
  b.count = count;
  b.size = size;
  b.sink = w.sink;
  for (uint32_t k = 0; k < count; k++) {
    b.m[k] = cached_member{};
    b.m[k].record = records[k];
    b.m[k].label = NO_LABEL;
  }
  b.start = cache_clock_ns();
  uint32_t known = 0;
  bool looked_up = look_up(b, &known, worker_ring(w));
  if (looked_up)
    for (uint32_t k = 0; k < count; k++) watch_listed(b.m[k].seen, b.m[k].before, b.start);
  int settled = !looked_up           ? plain_match(w, records, count, size)
                : known == 0         ? first_match(w, b, records)
                                     : match_again(w, b, records);
  free(block);
  memory_give(bytes);
  return settled;
}

uint64_t cache_members_read() { return members_read.load(); }

uint64_t cache_members_spared() { return members_spared.load(); }
