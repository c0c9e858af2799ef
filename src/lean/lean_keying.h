// The lean keying: the members of a run of a lean bucket (lean.h) keyed
// one by one, each opened, read and closed, into a 32-bit key beside its
// record: at depth 0 by its edges (all its bytes when it is small),
// deeper by all its bytes with another fold of the hash. A large run is
// keyed by spare reading threads (budget.h) beside the caller's, each
// claiming a few members at a time; files whose keyed bytes fit a piece
// are read in batches of the thread's ring (ring.h) where it has one.
#pragma once

#include <cstdint>

#include "stages/worker.h"

// The key of a member that is out of the running; a real key that would
// equal it is moved off it.
constexpr uint32_t RULED_OUT = UINT32_MAX;
// Files this small are their own key, which is never RULED_OUT: equal
// keys need no verification.
constexpr uint64_t EXACT_MOST = 3;

// Sorts the records and their keys together by (key, record), in place.
void sort_by_key(uint32_t* keys, uint32_t* records, uint32_t n);

// Keys every member of the run at `depth`, on helpers too when the run
// is large and threads are spare. 0 when a member at depth 0 cannot be
// opened.
int key_run(worker_state& w, uint32_t* records, uint32_t* keys, uint32_t count, uint64_t size, int depth);

// Helper threads started to key lean buckets since the process started.
uint64_t lean_helpers_started();
