#include "cached/new_bucket.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "cache/identity.h"
#include "cache/store.h"
#include "budget/budget.h"
#include "cached/cached_groups.h"
#include "reading/read_watch.h"
#include "stages/stages.h"
#include "listfile/list_file.h"

namespace {

struct new_member {
  uint64_t key[2];
  watched_member seen;  // its listed status, and what its reads saw
  uint32_t label;  // the first member of its class; NO_LABEL: in none
  uint8_t keyed;
  uint8_t failed;
};

struct new_bucket {
  new_member* m;
  const uint32_t* records;
  uint32_t count;
  uint64_t size;
  int64_t start;  // before the first read
  uint64_t gen, first_class;
  const engine_sink* sink;
  bool unsettled;
};

// The bucket whose stage loop runs on this thread: the sink has no other
// way to reach it.
thread_local new_bucket* current = nullptr;

uint32_t index_of(const new_bucket& b, uint32_t record) {
  const uint32_t* at = std::lower_bound(b.records, b.records + b.count, record);
  return at != b.records + b.count && *at == record ? uint32_t(at - b.records) : NO_LABEL;
}

void note_key(void* owner, uint32_t record, const uint64_t key[2]) {
  new_bucket& b = *static_cast<new_bucket*>(owner);
  uint32_t k = index_of(b, record);
  if (k == NO_LABEL) return;
  memcpy(b.m[k].key, key, sizeof b.m[k].key);
  b.m[k].keyed = 1;
}

void take_class(const uint32_t* records, uint32_t count) {
  new_bucket& b = *current;
  uint32_t label = index_of(b, records[0]);
  for (uint32_t i = 0; i < count; i++) b.m[index_of(b, records[i])].label = label;
  b.sink->on_class(records, count);
}

void take_failure(uint32_t record, int error) {
  new_bucket& b = *current;
  uint32_t k = index_of(b, record);
  if (k != NO_LABEL) b.m[k].failed = 1;
  b.sink->on_failure(record, error);
}

void take_unsettled(const uint32_t* records, uint32_t count) {
  current->unsettled = true;
  current->sink->on_unsettled(records, count);
}

watched_member* watched(void* owner, uint32_t record) {
  new_bucket& b = *static_cast<new_bucket*>(owner);
  uint32_t k = index_of(b, record);
  return k == NO_LABEL ? nullptr : &b.m[k].seen;
}

// Stores each member whose reads all saw its listed status, settled.
void store_settled(const new_bucket& b) {
  for (uint32_t k = 0; k < b.count; k++) {
    const new_member& x = b.m[k];
    if (!x.keyed || x.failed || !watch_settled(x.seen)) continue;
    file_identity before = watched_identity(x.seen, b.size), after = before;
    if (!identity_settled(before, after, b.start)) continue;
    uint32_t label = x.label == NO_LABEL ? k : x.label;
    store_put(cache_entry{before.fs, before.ino, before.btime, before.mtime, before.ctime, before.size,
                          {x.key[0], x.key[1]}, b.gen, b.first_class + label});
  }
}

}  // namespace

int new_match_bucket(worker_state& w, const uint32_t* records, uint32_t count, uint64_t size) {
  // Taken with the stage loop's state, at once: the thread never waits
  // for the one while it holds the other.
  uint64_t bytes = uint64_t(count) * sizeof(new_member);
  new_member* m = nullptr;
  if (worker_start_bucket(w, count, bytes)) m = static_cast<new_member*>(calloc(count, sizeof(new_member)));
  if (m == nullptr) {
    worker_end_bucket(w);
    memory_give(bytes);
    return 0;
  }
  for (uint32_t k = 0; k < count; k++) {
    m[k].label = NO_LABEL;
    watch_unlisted(m[k].seen);
  }
  new_bucket b{m, records, count, size, cache_clock_ns(), store_run(), store_next_classes(count), w.sink, false};
  static const engine_sink taking{take_class, take_failure, take_unsettled};
  key_notes notes{note_key, &b};
  read_watch watch{watched, &b, size};
  const engine_sink* real = w.sink;
  w.sink = &taking;
  w.notes = &notes;
  current = &b;
  set_read_watch(&watch);
  int settled = match_bucket(w, records, count, size);
  worker_end_bucket(w);  // which closes the descriptors still open
  set_read_watch(nullptr);
  w.sink = real;
  w.notes = nullptr;
  current = nullptr;
  if (settled && !b.unsettled) store_settled(b);
  free(m);
  memory_give(bytes);
  return settled;
}
