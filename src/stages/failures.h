// A bucket's failures: each member that could not be opened or read is
// handed to the sink, and while the bucket holds one that cannot be
// opened, the "failed" lines that the literal scan (every file checksummed
// and compared with each later one) would write are counted from the
// members' checksums and classes and written on standard error.
#pragma once

#include <cstddef>
#include <cstdint>

#include "stages/worker.h"

// While a bucket holds a member that cannot be opened, the literal scan
// needs the checksums of the others: small files have them at hand when
// read whole, the survivors [set.begin, set.begin + kept) in slots of
// `stride` bytes of w.lockstep, `len` bytes each.
void note_checksums(worker_state& w, const set_work& set, uint32_t kept, uint64_t len, size_t stride);

// Hands the failures of the bucket, once matched, to the sink, and writes
// its "failed" lines (but in a pass that holds them back, worker.h); the
// members end in record order. 1, or 0 when memory for the count ran out.
int hand_back_failures(worker_state& w, uint64_t size);
