// Keying a set's members: by the caller's thread alone, or for a set
// large enough to be worth it by spare reading threads (budget.h) beside
// the caller's, sharing its keying_job (keying.h). A set of many large
// files whose ranges are too short to be worth it is shared too once its
// first members' reads are seen to wait for the disk.
#pragma once

#include <cstdint>

#include "stages/keying.h"

// Keys every member of the set, which are of recorded size `size`, as
// key_member does, in batches of rings where reads_in_batches says so.
// Afterwards each member is either still READ_OK, with its key and its
// descriptor let go as `use` says, or ruled out with its descriptor closed.
void key_set(worker_state& w, const set_work& set, uint64_t size, const range& r, descriptor_use use);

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
