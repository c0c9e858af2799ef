#include "engine/stages.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/trace.h"
#include "content/content.h"
#include "engine/budget.h"
#include "engine/keying.h"
#include "engine/readahead.h"

namespace {

// Middle chunks of one member: large sequential reads, and all members'
// chunks together about LOCKSTEP_TARGET.
constexpr uint64_t CHUNK_LEAST = 256 << 10;
constexpr uint64_t CHUNK_MOST = 1 << 20;
constexpr uint64_t LOCKSTEP_TARGET = 2 << 20;
// The middle of a set too large for lockstep is hashed a window at a
// time while its members keep their descriptors, each window at least
// WINDOW_LEAST and half as long as what was read before it: files that
// differ early are read about that far and no more than half again as
// much, in a few windows a file, and none is opened again for a window.
constexpr uint64_t WINDOW_LEAST = 1 << 20;
// Windows up to this long, and not the last of their stage, are read
// ahead by hand (reader.h). Longer ones are left to the system's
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

// Opens member k for reading now; READ_OK or the outcome that rules it out.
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

// A set whose last stage is done: a class when its splits compared bytes,
// else its members are verified next.
int finish_set(worker_state& w, const set_work& set) {
  if (set.exact || set.stage == STAGE_VERIFY) {
    emit_class(w, set.begin, set.end);
    return 1;
  }
  return worker_push_set(w, set_work{0, set.begin, set.end, STAGE_VERIFY, 0});
}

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

void sort_by_part(worker_state& w, uint32_t begin, uint32_t end) {
  std::sort(w.members + begin, w.members + end, [](const member& a, const member& b) {
    return a.part != b.part ? a.part < b.part : a.record < b.record;
  });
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

size_t stride_for(uint64_t len) {
  // Slots on page boundaries: copies out of the page cache into unaligned
  // memory run several times slower. Tiny files are packed.
  size_t align = len >= 4096 ? 4096 : len >= 64 ? 64 : 1;
  return (size_t(len) + align - 1) / align * align;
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

// Reads the range of every member of the set into its slot side by side;
// the members that fail are ruled out. Returns the survivors, which are
// then [begin, begin + count) in record order, survivor j in slot j. The
// edges of a large set may be read by helpers, and small files whole in
// batches of rings (read_slots); the chunks of a lockstep (held
// descriptors, a few members) are read by the caller alone, one by one.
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

// While a bucket holds a member that cannot be opened, the literal scan
// needs the checksums of the others: small files have them at hand here.
void note_checksums(worker_state& w, const set_work& set, uint32_t kept, uint64_t len, size_t stride) {
  bool unopenable = false;
  for (uint32_t k = set.begin + kept; k < set.end && !unopenable; k++)
    unopenable = w.members[k].outcome == READ_UNOPENABLE;
  if (!unopenable) return;
  for (uint32_t j = 0; j < kept; j++) {
    w.members[set.begin + j].crc = crc32_update(0, w.lockstep + j * stride, size_t(len));
    w.members[set.begin + j].crc_known = 1;
  }
}

// Splits the survivors [begin, begin + kept) by their slots' bytes and
// pushes the parts on as `next`.
int split_side_by_side(worker_state& w, uint32_t begin, uint32_t kept, uint64_t len, size_t stride,
                       const set_work& next, bool done) {
  uint32_t classes = split_buffers(w.lockstep, stride, size_t(len), kept, w.class_of, w.scratch);
  for (uint32_t j = 0; j < kept; j++) w.members[begin + j].part = classes == 1 ? 0 : w.class_of[j];
  if (classes > 1) sort_by_part(w, begin, begin + kept);
  return push_runs(w, begin, begin + kept, next, done, same_part);
}

// Keys the range of every member of the set and pushes the runs of equal
// keys on as `next`, no longer exact unless the keys are the bytes
// themselves.
int split_by_hashes(worker_state& w, const set_work& set, uint64_t size, const range& r, set_work next, bool done,
                    descriptor_use use) {
  key_set(w, set, size, r, use);
  uint32_t kept = 0;
  for (uint32_t k = set.begin; k < set.end; k++)
    if (w.members[k].outcome == READ_OK) keep_survivor(w, set.begin, k, &kept);
  sort_by_hash(w, set.begin, set.begin + kept);
  if (r.total() > sizeof(member::hash)) next.exact = 0;
  return push_runs(w, set.begin, set.begin + kept, next, done, same_hash);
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
  if (set.offset == 0 && m > LOCKSTEP_MOST && size > WINDOW_LEAST + 2 * EDGE)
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
  return split_side_by_side(w, set.begin, kept, len, stride, next, whole);
}

// The chunk of a lockstep step at the set's offset, 0 when the budgets
// allow none.
uint64_t lockstep_chunk(worker_state& w, const set_work& set, uint64_t size) {
  uint32_t m = set.end - set.begin;
  uint64_t left = stage_stop(set, size) - set.offset;
  if (m > LOCKSTEP_MOST) return 0;
  uint64_t want = std::clamp(LOCKSTEP_TARGET / m / 4096 * 4096, CHUNK_LEAST, CHUNK_MOST);
  for (uint64_t chunk : {std::min(want, left), std::min(CHUNK_LEAST, left)})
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
// every other read (reader.h).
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
  // At most LOCKSTEP_MOST members stay open from chunk to chunk.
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

// Whether the literal scan opens the member's file for its checksum: a
// file that changed length or failed a read is still read, up to the
// recorded size or the error, as the literal checksum reads it.
bool checksummed(const member& x) {
  return x.outcome == READ_OK || x.outcome == READ_DIFFERS || x.outcome == READ_FAILED;
}

// The checksums the literal scan would compute of the members it can
// open, for the count of its "failed" lines.
void checksum_readable(worker_state& w, uint64_t size) {
  for (uint32_t k = 0; k < w.member_count; k++) {
    member& x = w.members[k];
    if (!checksummed(x) || x.crc_known) continue;
    member probe = x;  // opened apart: x keeps its outcome
    probe.fd = -1;
    if (open_member_as_is(probe, w.source) != READ_OK) continue;
    crc_member(probe, size, w.piece_a, PIECE);
    close_member(probe);
    x.crc = probe.crc;
    x.crc_known = 1;
  }
}

// Whether the literal scan's checksum of the member is 0 as far as the
// count goes: it is for a file it cannot open, and for one whose first
// `size` bytes (or those before a read error) have the checksum 0.
bool checksum_zero(const member& x) {
  if (x.outcome == READ_UNOPENABLE) return true;
  if (x.outcome == READ_OK) return !x.crc_known || x.crc == 0;
  return checksummed(x) && x.crc_known && x.crc == 0;
}

// Whether the literal scan compares the member's files at all: without its
// record it gives up on the pair silently.
bool takes_part(const member& x) { return x.outcome != READ_NO_RECORD && x.outcome != READ_NO_ROOM; }

// The literal scan writes "failed" for each pair (a, b), b later than a,
// that a's scan reaches (it stops at a's first identical b) with both
// checksums 0 and one of the two unopenable. Members in record order.
uint64_t count_failed_lines(const member* x, uint32_t m, uint32_t* unopenable_before, uint32_t* next_in_class,
                            uint32_t* last_of_class) {
  uint32_t unopenable = 0;
  for (uint32_t i = 0; i < m; i++) {
    unopenable_before[i] = unopenable;
    unopenable += x[i].outcome == READ_UNOPENABLE;
  }
  for (uint32_t i = 0; i < m; i++) last_of_class[i] = m;
  uint64_t lines = 0, zeros_after = 0;
  for (uint32_t i = m; i-- > 0;) {
    bool in_class = x[i].class_id != NO_CLASS;
    next_in_class[i] = in_class ? last_of_class[x[i].class_id] : m;
    if (in_class) last_of_class[x[i].class_id] = i;
    if (!takes_part(x[i]) || !checksum_zero(x[i])) continue;
    if (x[i].outcome == READ_UNOPENABLE) {
      lines += zeros_after;
    } else {
      uint32_t stop = next_in_class[i];
      lines += (stop == m ? unopenable : unopenable_before[stop]) - unopenable_before[i];
    }
    zeros_after++;
  }
  return lines;
}

void write_failed_lines(uint64_t lines) { trace_repeated("failed\n", lines); }

// The "failed" lines of a bucket that holds a member that cannot be opened.
int write_bucket_failures(worker_state& w, uint64_t size) {
  uint32_t m = w.member_count;
  checksum_readable(w, size);
  std::sort(w.members, w.members + m, [](const member& a, const member& b) { return a.record < b.record; });
  uint64_t bytes = 3 * uint64_t(m) * sizeof(uint32_t);
  memory_take(bytes);
  uint32_t* counts = static_cast<uint32_t*>(malloc(bytes));
  if (counts != nullptr)
    write_failed_lines(count_failed_lines(w.members, m, counts, counts + m, counts + 2 * m));
  free(counts);
  memory_give(bytes);
  return counts != nullptr;
}

int hand_back_failures(worker_state& w, uint64_t size) {
  bool unopenable = false;
  for (uint32_t k = 0; k < w.member_count; k++) {
    const member& x = w.members[k];
    unopenable = unopenable || x.outcome == READ_UNOPENABLE;
    if (x.outcome == READ_UNOPENABLE || x.outcome == READ_FAILED || x.outcome == READ_NO_RECORD)
      w.sink->on_failure(x.record, x.error);
  }
  return unopenable ? write_bucket_failures(w, size) : 1;
}

}  // namespace

range edges_of(uint64_t size, uint64_t from) {
  if (size <= WHOLE_LIMIT) return range{{from, 0}, {size - from, 0}};
  return range{{0, size - EDGE}, {EDGE, EDGE}};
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
