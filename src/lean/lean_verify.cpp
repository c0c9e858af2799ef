#include "lean/lean_verify.h"

#include <algorithm>
#include <cstring>

#include "lean/lean_members.h"
#include "stages/keying.h"

namespace {

// 1 when member x holds the bytes of the first member, whose descriptor is
// open in `first` (and whose bytes are in w.piece_b when they fit there).
int same_as_first(worker_state& w, member& first, member& x, uint64_t size) {
  for (uint64_t done = 0; done < size;) {
    size_t want = size_t(size - done < PIECE ? size - done : PIECE);
    if (size > PIECE && read_member(first, w.piece_b, want, done, size) != READ_OK) return 0;
    if (read_member(x, w.piece_a, want, done, size) != READ_OK) return 0;
    if (memcmp(w.piece_a, w.piece_b, want) != 0) return 0;
    done += want;
  }
  return 1;
}

// Moves the sorted `a` (na) and `b` (nb) to the end of records[0, count),
// merged in record order; `a` lies at the front of `records`.
void merge_to_end(uint32_t* records, uint32_t count, const uint32_t* a, uint32_t na, const uint32_t* b, uint32_t nb) {
  for (uint32_t d = count; na + nb > 0;) {
    bool from_a = nb == 0 || (na > 0 && a[na - 1] > b[nb - 1]);
    records[--d] = from_a ? a[--na] : b[--nb];
  }
}

// How a member compares with the first of its run.
enum verdict : uint8_t { VERDICT_EQUAL, VERDICT_OTHER, VERDICT_LEFT };

// The verdict on one member, read by itself; one that fails leaves.
uint8_t verdict_on(worker_state& w, member& first, uint32_t record, uint64_t size) {
  member x = lean_member(record);
  uint8_t v = open_lean(w, x, size) == READ_OK && same_as_first(w, first, x, size) ? VERDICT_EQUAL
              : x.outcome == READ_OK                                             ? VERDICT_OTHER
                                                                                 : VERDICT_LEFT;
  if (v == VERDICT_LEFT) hand_back(w, x);
  close_member(x);
  return v;
}

// The verdicts on the n members of `records` (at most batch_of(size)),
// read whole in one batch of the ring into the piece, against the first's
// bytes in w.piece_b; those the ring cannot settle alone are read by
// themselves, once the bytes read together are compared.
void verdicts_in_batch(worker_state& w, ring& files, member& first, const uint32_t* records, uint32_t n,
                       uint64_t size, uint8_t* verdicts) {
  member batch[RING_FILES];
  uint8_t settled[RING_FILES] = {};
  read_lean_batch(w, files, records, n, range{{0, 0}, {size, 0}}, size, batch, settled);
  for (uint32_t k = 0; k < n; k++) {
    if (!settled[k]) continue;
    if (batch[k].outcome != READ_OK) hand_back(w, batch[k]);
    verdicts[k] = batch[k].outcome != READ_OK                             ? VERDICT_LEFT
                  : memcmp(w.piece_a + k * size, w.piece_b, size_t(size)) ? VERDICT_OTHER
                                                                          : VERDICT_EQUAL;
  }
  for (uint32_t k = 0; k < n; k++)
    if (!settled[k]) verdicts[k] = verdict_on(w, first, records[k], size);
}

// Compares records[1, count) with the first, open in `first`: the equal
// ones to records[1, *equal), the others to spare[0, *other), in record
// order; those that fail leave. Files that fit the piece whole are read in
// batches of the ring, where the thread has one.
void compare_with_first(worker_state& w, member& first, uint32_t* records, uint32_t* spare, uint32_t count,
                        uint64_t size, uint32_t* equal, uint32_t* other) {
  range whole{{0, 0}, {size, 0}};
  ring* files = reads_in_batches(whole, size, DESCRIPTOR_DONE) ? worker_ring(w) : nullptr;
  uint32_t step = files != nullptr ? batch_of(size) : 1;
  uint8_t verdicts[RING_FILES];
  for (uint32_t i = 1, n; i < count; i += n) {
    n = std::min(step, count - i);
    if (files != nullptr && files->fd >= 0) {  // a ring that failed is gone
      verdicts_in_batch(w, *files, first, records + i, n, size, verdicts);
    } else {
      for (uint32_t k = 0; k < n; k++) verdicts[k] = verdict_on(w, first, records[i + k], size);
    }
    for (uint32_t k = 0; k < n; k++) {
      if (verdicts[k] == VERDICT_EQUAL) records[(*equal)++] = records[i + k];
      if (verdicts[k] == VERDICT_OTHER) spare[(*other)++] = records[i + k];
    }
  }
}

}  // namespace

uint32_t verify_round(worker_state& w, uint32_t* records, uint32_t* spare, uint32_t count, uint64_t size) {
  member first = lean_member(records[0]);
  read_outcome got = open_lean(w, first, size);
  if (got == READ_OK && size <= PIECE) got = read_member(first, w.piece_b, size_t(size), 0, size);
  uint32_t equal = 1, other = 0;
  if (got == READ_OK) compare_with_first(w, first, records, spare, count, size, &equal, &other);
  close_member(first);
  if (got != READ_OK || first.outcome != READ_OK) {
    hand_back(w, first);
    if (got != READ_OK) return 1;  // nothing else was read
    merge_to_end(records, count, records + 1, equal - 1, spare, other);
    return count - (equal - 1) - other;
  }
  if (equal > 1) w.sink->on_class(records, equal);
  memcpy(records + count - other, spare, other * sizeof(uint32_t));
  return count - other;
}
