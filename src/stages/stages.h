// The stage loop: one bucket of same-size members told apart set by set.
// A set is read in lockstep (its members' ranges side by side in memory)
// while the memory and descriptor budgets allow it: first and last bytes
// (small files whole), then the middle in large chunks. A set too large
// for that streams each member once into a 128-bit hash instead and then
// verifies the members of equal hash byte by byte, against the set's
// first member when even the verification cannot go in lockstep. How a
// set is split is set_splits.h's; a bucket's failures, failures.h's.
#pragma once

#include <cstdint>

#include "stages/worker.h"

// Same-size files mostly differ in their first or last bytes (headers,
// trailers, appended data): those are read first, in one opening of the
// file, and the middle after. Files up to WHOLE_LIMIT are read whole.
constexpr uint64_t EDGE = 4096;
constexpr uint64_t WHOLE_LIMIT = 4 * EDGE;

// The edges still to read once the first `from` bytes (0, or EDGE of a
// file of at most WHOLE_LIMIT) are known equal: such a file whole, else
// its first and last EDGE bytes.
range edges_of(uint64_t size, uint64_t from);

// The range a member's key is noted for (worker.h's key_notes) when its
// edges are read: a file of at most EDGE whole, one of at most
// WHOLE_LIMIT its first EDGE bytes, a larger one its edges. Every member
// of a bucket has it read first, whichever way its set is read.
range key_range(uint64_t size);

// Members of a set read in lockstep through the middle at most, each with
// its descriptor open throughout: beyond the descriptors members keep, a
// thread holds at most this many descriptors and two more. Under a low
// open-file limit the budget allows fewer (lockstep_most, budget.h).
constexpr uint32_t LOCKSTEP_MOST = 32;

// Matches the bucket of `count` members (record indices in record order,
// all of recorded size `size`): hands its classes and failures to the
// worker's sink and writes the literal scan's "failed" lines. Returns 1,
// or 0 when memory ran out; the bucket's results are then incomplete.
int match_bucket(worker_state& w, const uint32_t* records, uint32_t count, uint64_t size);
