// Buckets of a size the store holds no entry of (every bucket of a first
// run with --cache, and sizes new to the store): no member can be known,
// so the stage loop matches the bucket as without the cache, its results
// handed on as they come, and notes each member's key and what its reads
// saw in 64 bytes a member, beside the stage loop's own state
// (cached_bucket.h's state takes more than twice that, and fewer buckets
// would be read at once). Each descriptor a member is read through is
// asked its status as it is closed (reading/read_watch.h), which must be
// the status it was listed with (list_file.h); an entry is made of each
// member whose reads all saw it, settled (identity.h), in its class of
// this run.
#pragma once

#include <cstdint>

#include "stages/worker.h"

// Matches the bucket (record indices in record order) as match_bucket
// does, worker_end_bucket included, and stores what it found: 1, or 0
// when memory ran out (then nothing is stored).
int new_match_bucket(worker_state& w, const uint32_t* records, uint32_t count, uint64_t size);
