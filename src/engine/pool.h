// The reading threads: the buckets shared out among a few threads, each
// with its own worker_state, the calling thread among them. A bucket is
// matched by one thread (which may take helpers to read one large set,
// keying.h), so its results do not depend on which. Reads that come
// from the disk get more threads taking buckets.
#pragma once

#include <cstdint>

#include "stages/sink.h"

// Matches every bucket of `records` (as engine_match) on `threads` threads,
// up to `cold_threads` once the first reads are seen to have come from the
// disk rather than from memory.
void run_pool(uint32_t* records, uint32_t count, uint64_t (*size_of)(uint32_t record), const engine_sink& sink,
              int threads, int cold_threads);

// Threads that took buckets in all runs so far, the callers included.
uint64_t pool_threads_started();
