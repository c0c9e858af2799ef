// The lean verification: a run of a lean bucket (lean.h) whose keys are
// equal, too large for the stage loop, compared member by member with its
// first, whose bytes are held in a piece when they fit there: those equal
// to it are its class. Files that fit a piece whole are read in batches of
// the thread's ring (ring.h) where it has one, else one by one.
#pragma once

#include <cstdint>

#include "stages/worker.h"

// One round: the members equal to the run's first are its class, at the
// front; those that differ go to the end, in record order, through
// `spare`; those that fail leave. Returns how many are settled. When the
// first fails, it alone is settled and the others all stay.
uint32_t verify_round(worker_state& w, uint32_t* records, uint32_t* spare, uint32_t count, uint64_t size);
