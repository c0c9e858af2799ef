// Buckets too large for the per-member state of the stage loop (72 bytes
// a member): a bucket of hundreds of thousands of same-size files (empty
// files, one file listed a million times) is first split by a 32-bit key
// of each member's edges, kept in 4 bytes a member beside the records,
// which the program's 32 bytes a listed file allow for. The runs of equal
// key small enough go through the stage loop; a larger run is keyed again
// by its members' whole bytes, and what is still too large is verified
// against its first member, one member after the other. A large run is
// keyed by spare reading threads (budget.h) beside the caller's. Files
// under LARGE_FILE whose keyed bytes, or whole bytes when verified, fit a
// piece are opened, read and closed in batches of the thread's ring
// (ring.h) where it has one, else one call at a time.
// lean.cpp leads a bucket through these steps; the keying is lean_keying.h's,
// the verification lean_verify.h's.
#pragma once

#include <cstdint>

#include "stages/worker.h"

// Whether a bucket of `count` members goes this way.
bool lean_wanted(uint32_t count);

// Matches the bucket as match_bucket does, reordering its `records`. 1 when
// settled; 0 when memory ran out (the bucket's results are incomplete);
// -1, with nothing handed to the sink but failures, when the bucket holds
// a member that cannot be opened: the literal scan's "failed" lines need
// the whole bucket in the stage loop.
int lean_match(worker_state& w, uint32_t* records, uint32_t count, uint64_t size);

// For tests: buckets of more than `members` go this way (0: as many as
// half the memory budget holds in per-member state).
void set_lean_least(uint32_t members);
