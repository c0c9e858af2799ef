/*
 * Builds short-lived members from record indexes, opens them singly or reads them in batches, and
 * passes failures to the worker's sink.
 */
#include "lean/lean_members.h"

#include <algorithm>

#include "reading/batch_read.h"

read_outcome open_lean(worker_state& w, member& x, uint64_t size) {
  read_outcome got = open_member(x, size, w.source);
  if (got == READ_OK && size == 0) got = read_member(x, nullptr, 0, 0, 0);
  return got;
}

void hand_back(worker_state& w, const member& x) {
  if (x.outcome == READ_UNOPENABLE || x.outcome == READ_FAILED || x.outcome == READ_NO_RECORD)
    w.sink->on_failure(x.record, x.error);
}

member lean_member(uint32_t record) {
  member x{};
  x.record = record;
  x.fd = -1;
  x.class_id = NO_CLASS;
  return x;
}

// `bytes` must be 1 to PIECE: zero would divide by zero, and more gives 0, a step with which
// compare_with_first would never advance.
uint32_t batch_of(uint64_t bytes) { return uint32_t(std::min<uint64_t>(PIECE / bytes, RING_FILES)); }

void read_lean_batch(worker_state& w, ring& files, const uint32_t* records, uint32_t n, const range& r, uint64_t size,
                     member* batch, uint8_t* settled) {
  for (uint32_t k = 0; k < n; k++) batch[k] = lean_member(records[k]);
  // Member k's bytes start at w.piece_a + k * r.total(), where key_batch and verdicts_in_batch
  // look for them.
  read_batch(files, batch, n, r, size, w.piece_a, size_t(r.total()), w.source, settled);
}
