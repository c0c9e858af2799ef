#include "stages/set_splits.h"

#include <algorithm>
#include <cstring>

#include "stages/keying.h"
#include "stages/shared_keying.h"

namespace {

bool same_part(const member& a, const member& b) { return a.part == b.part; }

bool same_hash(const member& a, const member& b) { return a.hash[0] == b.hash[0] && a.hash[1] == b.hash[1]; }

// The runs of [begin, end) whose members are `same`: each of two or more
// goes on as `next` (finished when its stage is done), a lone member is
// out of the running.
int push_runs(worker_state& w, uint32_t begin, uint32_t end, const set_work& next, bool done,
              bool (*same)(const member&, const member&)) {
  for (uint32_t i = begin; i < end;) {
    uint32_t j = i + 1;
    while (j < end && same(w.members[i], w.members[j])) j++;
    if (j - i == 1) {
      close_member(w.members[i]);
    } else {
      set_work part = next;
      part.begin = i;
      part.end = j;
      if (!(done ? finish_set(w, part) : worker_push_set(w, part))) return 0;
    }
    i = j;
  }
  return 1;
}

void sort_by_hash(worker_state& w, uint32_t begin, uint32_t end) {
  std::sort(w.members + begin, w.members + end, [](const member& a, const member& b) {
    if (a.hash[0] != b.hash[0]) return a.hash[0] < b.hash[0];
    if (a.hash[1] != b.hash[1]) return a.hash[1] < b.hash[1];
    return a.record < b.record;
  });
}

// Moves member k to the end of the survivors [begin, begin + *kept): the
// survivors keep their record order, the others gather behind them.
void keep_survivor(worker_state& w, uint32_t begin, uint32_t k, uint32_t* kept) {
  std::swap(w.members[begin + *kept], w.members[k]);
  (*kept)++;
}

// Gathers the members read into their own slots (read_slots) as
// read_side_by_side leaves them.
uint32_t gather_slots(worker_state& w, const set_work& set, size_t stride) {
  uint32_t kept = 0;
  for (uint32_t k = set.begin; k < set.end; k++) {
    if (w.members[k].outcome != READ_OK) continue;
    if (k - set.begin != kept) memcpy(w.lockstep + kept * stride, w.lockstep + (k - set.begin) * stride, stride);
    keep_survivor(w, set.begin, k, &kept);
  }
  return kept;
}

}  // namespace

read_outcome open_for_read(worker_state& w, uint32_t k, uint64_t size) {
  return open_member(w.members[k], size, w.source);
}

void emit_class(worker_state& w, uint32_t begin, uint32_t end) {
  for (uint32_t k = begin; k < end; k++) {
    w.class_records[k - begin] = w.members[k].record;
    w.members[k].class_id = w.next_class;
    close_member(w.members[k]);
  }
  w.next_class++;
  w.sink->on_class(w.class_records, end - begin);
}

int finish_set(worker_state& w, const set_work& set) {
  if (set.exact || set.stage == STAGE_VERIFY) {
    emit_class(w, set.begin, set.end);
    return 1;
  }
  return worker_push_set(w, set_work{0, set.begin, set.end, STAGE_VERIFY, 0});
}

void sort_by_part(worker_state& w, uint32_t begin, uint32_t end) {
  std::sort(w.members + begin, w.members + end, [](const member& a, const member& b) {
    return a.part != b.part ? a.part < b.part : a.record < b.record;
  });
}

size_t stride_for(uint64_t len) {
  // Slots on page boundaries: copies out of the page cache into unaligned
  // memory run several times slower. Tiny files are packed.
  size_t align = len >= 4096 ? 4096 : len >= 64 ? 64 : 1;
  return (size_t(len) + align - 1) / align * align;
}

uint32_t read_side_by_side(worker_state& w, const set_work& set, uint64_t size, const range& r, size_t stride,
                           descriptor_use use) {
  if (use != DESCRIPTOR_HOLD && read_slots(w, set, size, r, w.lockstep, stride, use))
    return gather_slots(w, set, stride);
  uint32_t kept = 0;
  w.busy_begin = set.begin;
  for (uint32_t k = set.begin; k < set.end; k++) {
    w.busy_end = set.begin + kept;  // the survivors so far stay open
    member& x = w.members[k];
    if (open_for_read(w, k, size) != READ_OK) continue;
    if (read_range(x, w.lockstep + kept * stride, r, size) != READ_OK) {
      close_member(x);
      continue;
    }
    let_go(x, use);
    keep_survivor(w, set.begin, k, &kept);
  }
  w.busy_begin = w.busy_end = 0;
  return kept;
}

int split_side_by_side(worker_state& w, uint32_t begin, uint32_t kept, uint64_t len, size_t stride,
                       const set_work& next, bool done) {
  uint32_t classes = split_buffers(w.lockstep, stride, size_t(len), kept, w.class_of, w.scratch);
  for (uint32_t j = 0; j < kept; j++) w.members[begin + j].part = classes == 1 ? 0 : w.class_of[j];
  if (classes > 1) sort_by_part(w, begin, begin + kept);
  return push_runs(w, begin, begin + kept, next, done, same_part);
}

int split_by_hashes(worker_state& w, const set_work& set, uint64_t size, const range& r, set_work next, bool done,
                    descriptor_use use) {
  key_set(w, set, size, r, use);
  uint32_t kept = 0;
  for (uint32_t k = set.begin; k < set.end; k++)
    if (w.members[k].outcome == READ_OK) keep_survivor(w, set.begin, k, &kept);
  // A bucket's first keys are of its members' key_range (stages.h).
  if (w.notes != nullptr && set.stage == STAGE_EDGES && set.offset == 0)
    for (uint32_t k = set.begin; k < set.begin + kept; k++)
      w.notes->note(w.notes->owner, w.members[k].record, w.members[k].hash);
  sort_by_hash(w, set.begin, set.begin + kept);
  if (r.total() > sizeof(member::hash)) next.exact = 0;
  return push_runs(w, set.begin, set.begin + kept, next, done, same_hash);
}
