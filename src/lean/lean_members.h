// A member of a bucket matched lean (lean.h): its state lives only while
// it is read, made from its record index; it is read by itself or with
// others in one batch of the thread's ring, into the worker's piece, and
// its failure is handed to the sink the moment it is ruled out.
#pragma once

#include <cstdint>

#include "reading/ring.h"
#include "stages/worker.h"

// A member of `record`, closed and still a candidate.
member lean_member(uint32_t record);

// Opens the member; an empty file, which is never read, is checked now.
read_outcome open_lean(worker_state& w, member& x, uint64_t size);

// Hands a member ruled out by a failure to the sink (one that differs is
// no failure).
void hand_back(worker_state& w, const member& x);

// Members read in one batch of a ring: their `bytes` each side by side in
// the piece.
uint32_t batch_of(uint64_t bytes);

// Reads `r` of each of the n members of `records` (at most batch_of its
// bytes) in one batch of the ring into the piece, side by side, as
// read_batch says: settled[k] tells which the ring settled alone.
void read_lean_batch(worker_state& w, ring& files, const uint32_t* records, uint32_t n, const range& r, uint64_t size,
                     member* batch, uint8_t* settled);
