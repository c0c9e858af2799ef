// Keying the members of a set: each member's range read into its 128-bit
// hash field (or into a slot of its own), one member after the other, and
// for a set large enough to be worth it by spare reading threads
// (budget.h) beside the caller's. A set of many large files whose ranges
// are too short to be worth it is shared too once its first members'
// reads are seen to wait for the disk.
#pragma once

#include <cstdint>

#include "engine/worker.h"

// Reads the range of the open member x, of recorded size `size`, to `out`:
// the part that ends at `size` first while the member's length is not
// checked yet, so that its read checks it (reader.h).
read_outcome read_range(member& x, unsigned char* out, const range& r, uint64_t size);

// Reads the range of the open member x, of recorded size `size`, into its
// hash field: a range of at most the hash's 16 bytes as it is, an exact
// key; a longer one hashed, read whole into `piece` (PIECE bytes) when it
// fits, else streamed through it.
read_outcome key_member(member& x, const range& r, uint64_t size, unsigned char* piece);

// The key of `len` bytes read whole, as key_member makes it.
void key_bytes(member& x, const unsigned char* bytes, uint64_t len);

// Keys every member of the set, which are of recorded size `size`, as
// key_member does, in batches of rings where reads_in_batches says so.
// Afterwards each member is either still READ_OK, with its key and its
// descriptor let go as `use` says, or ruled out with its descriptor closed.
void key_set(worker_state& w, const set_work& set, uint64_t size, const range& r, descriptor_use use);

// Whether members read for `use` are read in batches of rings (ring.h):
// a range of at most PIECE bytes of a file under LARGE_FILE (whole, its
// first bytes, its rest or its edges), with its descriptor not kept.
bool reads_in_batches(const range& r, uint64_t size, descriptor_use use);

// Reads the range of every member k of the set into its slot, at
// slots + (k - set.begin) * stride, on spare reading threads beside the
// caller's when the set is large enough to share, and in batches of rings
// where reads_in_batches says so; afterwards each member is as after
// key_set. Returns 0, having read nothing, when neither applies (nor was
// the set's start read to see whether it waits for the disk).
int read_slots(worker_state& w, const set_work& set, uint64_t size, const range& r, unsigned char* slots,
               size_t stride, descriptor_use use);

// Helper threads started since the start of the process, for tests.
uint64_t keying_helpers_started();
