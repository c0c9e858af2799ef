#include "stages/stages.h"

#include <algorithm>
#include <cstring>

#include "budget/budget.h"
#include "reading/readahead.h"
#include "stages/failures.h"
#include "stages/keying.h"
#include "stages/set_splits.h"

namespace {

// Middle chunks of one member: large sequential reads, and all members'
// chunks together about LOCKSTEP_TARGET.
constexpr uint64_t CHUNK_LEAST = 256 << 10;
// Chunks this short still when the budget has no room for longer ones
// beside the other threads' buffers: a set read in lockstep is read once,
// where streaming it reads equal members once more to verify them.
constexpr uint64_t CHUNK_SHORT = 64 << 10;
constexpr uint64_t CHUNK_MOST = 1 << 20;
constexpr uint64_t LOCKSTEP_TARGET = 2 << 20;
// The middle of a set too large for lockstep is hashed a window at a
// time while its members keep their descriptors, each window at least
// WINDOW_LEAST and half as long as what was read before it: files that
// differ early are read about that far and no more than half again as
// much, in a few windows a file, and none is opened again for a window.
constexpr uint64_t WINDOW_LEAST = 1 << 20;
// Windows up to this long, and not the last of their stage, are read
// ahead by hand (readahead.h). Longer ones are left to the system's
// readahead, which costs less processor time and reads on past a window
// by no more than its own reach, little beside such a window.
constexpr uint64_t BY_HAND_MOST = 2 << 20;


// Where a set's current stage ends.
uint64_t stage_stop(const set_work& set, uint64_t size) {
  return set.stage == STAGE_VERIFY ? size : size - EDGE;
}

int give_back_one(void* owner) {
  worker_state& w = *static_cast<worker_state*>(owner);
  for (uint32_t k = 0; k < w.member_count; k++) {
    if (k >= w.busy_begin && k < w.busy_end) continue;
    if (w.members[k].fd >= 0) {
      close_member(w.members[k]);
      return 1;
    }
  }
  return 0;
}

// The keys of the survivors [begin, begin + kept), their edges in slots.
void note_slot_keys(worker_state& w, uint32_t begin, uint32_t kept, uint64_t size, size_t stride) {
  uint64_t len = key_range(size).total();
  for (uint32_t j = 0; j < kept; j++) {
    member keyed{};
    key_bytes(keyed, w.lockstep + j * stride, len);
    w.notes->note(w.notes->owner, w.members[begin + j].record, keyed.hash);
  }
}

// The edges of a set (offset 0), or the rest of small files once a set
// too large for lockstep was split by their first EDGE bytes alone
// (offset EDGE): most files that differ do so there, and reading only
// those is the least a file can cost. Larger files are split by both
// edges at once, which costs them no second opening.
int step_edges(worker_state& w, const set_work& set, uint64_t size) {
  range r = edges_of(size, set.offset);
  uint64_t len = r.total();
  size_t stride = stride_for(len);
  uint32_t m = set.end - set.begin;
  bool whole = size <= WHOLE_LIMIT;
  set_work next{EDGE, 0, 0, STAGE_MIDDLE, set.exact};
  // Middles of more than a window in a set too large for lockstep are
  // read a window at a time: their files are opened for that.
  if (set.offset == 0 && m > lockstep_most() && size > WINDOW_LEAST + 2 * EDGE)
    for (uint32_t k = set.begin; k < set.end; k++) w.members[k].windowed = 1;
  // Files with a middle keep their descriptors for it while there is room.
  descriptor_use use = whole ? DESCRIPTOR_DONE : DESCRIPTOR_KEEP;
  if (!worker_reserve_lockstep(w, m * stride)) {
    // Batches of a ring open, read and close the files of a large set for
    // less than their own calls would, even when the few alike there are
    // opened again for the rest.
    bool batches = size < LARGE_FILE && worker_ring(w) != nullptr;
    if (set.offset == 0 && whole && size > EDGE) {
      range head{{0, 0}, {EDGE, 0}};
      return split_by_hashes(w, set, size, head, set_work{EDGE, 0, 0, STAGE_EDGES, 0}, false,
                             batches ? DESCRIPTOR_DONE : DESCRIPTOR_KEEP);
    }
    return split_by_hashes(w, set, size, r, next, whole, batches ? DESCRIPTOR_DONE : use);
  }
  uint32_t kept = read_side_by_side(w, set, size, r, stride, use);
  if (whole && set.offset == 0) note_checksums(w, set, kept, len, stride);
  if (set.offset == 0 && w.notes != nullptr) note_slot_keys(w, set.begin, kept, size, stride);
  return split_side_by_side(w, set.begin, kept, len, stride, next, whole);
}

// The chunk of a lockstep step at the set's offset, 0 when the budgets
// allow none.
uint64_t lockstep_chunk(worker_state& w, const set_work& set, uint64_t size) {
  uint32_t m = set.end - set.begin;
  uint64_t left = stage_stop(set, size) - set.offset;
  if (m > lockstep_most()) return 0;
  uint64_t want = std::clamp(LOCKSTEP_TARGET / m / 4096 * 4096, CHUNK_LEAST, CHUNK_MOST);
  for (uint64_t chunk : {std::min(want, left), std::min(CHUNK_LEAST, left), std::min(CHUNK_SHORT, left)})
    if (worker_reserve_lockstep(w, m * stride_for(chunk))) return chunk;
  return 0;
}

// 1 when every member of the set has a hole over the chunk: equal zeros.
int all_holes(worker_state& w, const set_work& set, uint64_t size, uint64_t chunk) {
  for (uint32_t k = set.begin; k < set.end; k++) {
    if (open_for_read(w, k, size) != READ_OK) return 0;
    if (!is_hole(w.members[k], set.offset, chunk, size)) return 0;
  }
  return 1;
}

// Members read ahead by hand within a window, or by the system again for
// every other read (readahead.h).
void read_ahead_by_hand(worker_state& w, const set_work& set, bool on) {
  for (uint32_t k = set.begin; k < set.end; k++) read_ahead_by_hand(w.members[k], on);
}

bool all_open(const worker_state& w, const set_work& set) {
  for (uint32_t k = set.begin; k < set.end; k++)
    if (w.members[k].fd < 0) return false;
  return true;
}

// One chunk of the middle (or of a verification) for all members at once.
int step_lockstep(worker_state& w, const set_work& set, uint64_t size, uint64_t chunk) {
  set_work next = set;
  next.offset = set.offset + chunk;
  if (set.stage == STAGE_VERIFY) next.exact = 1;
  bool done = next.offset == stage_stop(set, size);
  if (all_holes(w, set, size, chunk)) {
    return done ? finish_set(w, next) : worker_push_set(w, next);
  }
  size_t stride = stride_for(chunk);
  range r{{set.offset, 0}, {chunk, 0}};
  // At most lockstep_most() members stay open from chunk to chunk.
  uint32_t kept = read_side_by_side(w, set, size, r, stride, DESCRIPTOR_HOLD);
  return split_side_by_side(w, set.begin, kept, chunk, stride, next, done);
}

int step_middle(worker_state& w, const set_work& set, uint64_t size) {
  uint64_t chunk = lockstep_chunk(w, set, size);
  if (chunk > 0) return step_lockstep(w, set, size, chunk);
  // Too many members or too little memory for lockstep: the middle a
  // window at a time, one stream per member, verified afterwards.
  uint64_t stop = stage_stop(set, size);
  uint64_t window = stop - set.offset;
  if (all_open(w, set)) window = std::min(std::max(WINDOW_LEAST, set.offset / 2), window);
  range r{{set.offset, 0}, {window, 0}};
  set_work next = set;
  next.offset = set.offset + window;
  // By hand for this window only: the splits keep the members in the set's place.
  read_ahead_by_hand(w, set, window < stop - set.offset && window <= BY_HAND_MOST);
  int split = split_by_hashes(w, set, size, r, next, next.offset == stop, DESCRIPTOR_KEEP);
  read_ahead_by_hand(w, set, false);
  return split;
}

// 1 when members a and b hold the same `size` bytes, 0 when not (a member
// that fails is ruled out).
int same_bytes(worker_state& w, uint32_t a, uint32_t b, uint64_t size) {
  for (uint64_t done = 0; done < size;) {
    size_t want = size_t(std::min<uint64_t>(PIECE, size - done));
    if (read_member(w.members[a], w.piece_a, want, done, size) != READ_OK) return 0;
    if (read_member(w.members[b], w.piece_b, want, done, size) != READ_OK) return 0;
    if (memcmp(w.piece_a, w.piece_b, want) != 0) return 0;
    done += want;
  }
  return 1;
}

// Verifies a set too large for lockstep against its first member: those
// equal to it are its class, the others are verified among themselves.
int verify_against_first(worker_state& w, const set_work& set, uint64_t size) {
  uint32_t first = set.begin;
  w.busy_begin = first;
  w.busy_end = first + 1;
  if (open_for_read(w, first, size) != READ_OK)  // ruled out: the others without it
    return worker_push_set(w, set_work{0, set.begin + 1, set.end, STAGE_VERIFY, 0});
  w.members[first].part = 0;
  for (uint32_t k = first + 1; k < set.end && w.members[first].outcome == READ_OK; k++) {
    member& x = w.members[k];
    x.part = 2;  // ruled out
    if (open_for_read(w, k, size) != READ_OK) continue;
    x.part = same_bytes(w, first, k, size) ? 0 : 1;
    if (x.outcome != READ_OK) {
      x.part = 2;
      close_member(x);
    } else {
      let_go(x, DESCRIPTOR_KEEP);
    }
  }
  w.busy_begin = w.busy_end = 0;
  if (w.members[first].outcome != READ_OK) {  // the first failed: start again without it
    close_member(w.members[first]);
    return worker_push_set(w, set_work{0, set.begin + 1, set.end, STAGE_VERIFY, 0});
  }
  sort_by_part(w, set.begin, set.end);
  uint32_t equal = set.begin;
  while (equal < set.end && w.members[equal].part == 0) equal++;
  uint32_t other = equal;
  while (other < set.end && w.members[other].part <= 1) other++;
  if (equal - set.begin > 1) emit_class(w, set.begin, equal);
  else close_member(w.members[first]);
  if (other - equal > 1) return worker_push_set(w, set_work{0, equal, other, STAGE_VERIFY, 0});
  if (other - equal == 1) close_member(w.members[equal]);
  return 1;
}

int step_verify(worker_state& w, const set_work& set, uint64_t size) {
  uint64_t chunk = set.offset < size ? lockstep_chunk(w, set, size) : 0;
  if (chunk > 0) return step_lockstep(w, set, size, chunk);
  if (set.offset >= size) return finish_set(w, set);  // empty files
  return verify_against_first(w, set, size);
}

int run_sets(worker_state& w, uint64_t size) {
  while (w.set_count > 0) {
    set_work set = w.sets[--w.set_count];
    int ok = set.stage == STAGE_EDGES    ? step_edges(w, set, size)
             : set.stage == STAGE_MIDDLE ? step_middle(w, set, size)
                                         : step_verify(w, set, size);
    if (!ok) return 0;
  }
  return 1;
}

}  // namespace

range edges_of(uint64_t size, uint64_t from) {
  if (size <= WHOLE_LIMIT) return range{{from, 0}, {size - from, 0}};
  return range{{0, size - EDGE}, {EDGE, EDGE}};
}

range key_range(uint64_t size) {
  if (size <= EDGE) return range{{0, 0}, {size, 0}};
  if (size <= WHOLE_LIMIT) return range{{0, 0}, {EDGE, 0}};
  return edges_of(size, 0);
}

int match_bucket(worker_state& w, const uint32_t* records, uint32_t count, uint64_t size) {
  if (!worker_start_bucket(w, count)) return 0;
  w.member_count = count;
  w.source.first = w.source.count = 0;
  w.source.give_back = give_back_one;
  w.source.owner = &w;
  w.next_class = 0;
  w.set_count = 0;
  for (uint32_t k = 0; k < count; k++)
    w.members[k] = member{{0, 0}, records[k], -1, 0, 0, NO_CLASS, 0, READ_OK, 0, 0, 0, 0, 0, 0, 0};
  int settled = worker_push_set(w, set_work{0, 0, count, STAGE_EDGES, 1}) && run_sets(w, size);
  for (uint32_t k = 0; k < count; k++) close_member(w.members[k]);
  settled = settled && hand_back_failures(w, size);
  w.member_count = 0;
  return settled;
}
