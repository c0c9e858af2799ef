// Buckets matched with the cache (cache/store.h, --cache): every member
// is looked up by its status (cache/identity.h), and what the cache knows
// stands in for reads. Members unchanged since their entry were made are
// told apart by their stored keys (different keys are certain), members
// stored in one class of one run stay one class and members in different
// classes of one run stay apart, all without a read; new or changed
// members are keyed, and those whose key could join a stored class are
// matched by the stage loop against one unchanged member of each such
// class. Every member is still opened, so that a file that cannot be
// opened is found as without the cache: the bucket then goes to the stage
// loop whole, as does any bucket a read of the cache's finds changed. The
// classes handed on are those the stage loop would find; what was read
// and matched is written back to the store. A bucket of a size the store
// holds nothing of goes to new_bucket.h instead.
#pragma once

#include <cstdint>

#include "stages/worker.h"

// Whether buckets are matched with the cache (the store is open).
void set_engine_cache(int on);
int engine_cache_on();

// Matches the bucket as match_bucket does (worker_end_bucket included),
// its state (about 110 bytes a member) taken from the memory budget, and
// the stage loop's for the members it reads: 1, or 0 when memory ran out; -1 when the cache is off
// and the bucket is left to the caller.
int cached_match_bucket(worker_state& w, uint32_t* records, uint32_t count, uint64_t size);

// Members of the last buckets matched with the cache, since the start
// of the process: read or keyed by the cache, and settled without a read.
uint64_t cache_members_read();
uint64_t cache_members_spared();

// For tests: called on the bucket's thread after its members were opened
// and keyed and before the stage loop reads those the store cannot
// settle (null: nothing).
void set_cache_before_stage_loop(void (*hook)());
