// The reading engine: tells apart the files of same-size buckets by
// reading them, and hands back the classes of identical files and the
// files that failed. It knows files only by record index and recorded
// size; paths are read back from the list file: for as many candidates as
// fit in NAMES_MOST bytes (names.h), all at once before matching, in
// large sequential reads; for the others when the member is opened.
//
// Promises, for files that do not change while they are read:
// - a class holds exactly the members whose bytes are all equal;
// - a member that cannot be opened or read costs only itself: it is
//   handed back as a failure and the others are split without it;
// - each file is opened a small bounded number of times (the edges once,
//   the middle once, at most once more to verify a hash or to checksum
//   a bucket that holds a file that cannot be opened; a file of at most
//   16 KiB in a set too large to read side by side has its first 4 KiB
//   read first, and the rest once more only when those are equal), and
//   read in large pieces, whatever the number of same-size files;
// - buffers and per-member state (72 bytes a member) of all threads
//   together stay within ENGINE_MEMORY_BUDGET; a bucket whose members'
//   state would take more than half of it is matched with 4 bytes a
//   member beside the buffers instead (lean.h), and one that also holds a
//   file that cannot be opened is still matched, with no other bucket
//   beside it;
// - every descriptor it opens (members, rings, helpers) comes out of
//   those free under the open-file limit when it starts (budget.h): with
//   two free, none of its opens runs out;
// - the only thing written is "failed\n" on standard error, once for each
//   pair the literal scan would have found unopenable, and the line of a
//   shortfall (base/shortfall.h) when the program runs out of descriptors
//   all the same (fewer than two free), and the cache's one line when it
//   cannot be used (cache/store.h);
// - with the cache on (cached_bucket.h), the same classes and failures.
#pragma once

#include <cstdint>

#include "stages/sink.h"

// Buffers and member state. With the candidates' names (NAMES_MOST, 4 MiB,
// held beside this budget, not in it), the matching's 28 bytes a file (its
// node and sort index), the 4 bytes a member of a bucket matched lean and
// the program's own start-up (under 4 MiB), this keeps the whole process
// within 16 MiB plus 32 bytes a listed file.
constexpr uint64_t ENGINE_MEMORY_BUDGET = 8 << 20;

// Matches every bucket of `records`: runs of equal recorded size
// (size_of), each run in record order, each of two or more members. The
// order within a bucket may change.
void engine_match(uint32_t* records, uint32_t count, uint64_t (*size_of)(uint32_t record),
                  const engine_sink& sink);

// For tests and measurements: the number of reading threads (0, the
// default, chooses from the machine and the work: at most 4 take buckets,
// and up to 6 in all read one large set together, past 2 and 4 only over
// 4096 candidates a thread; with the cache 6 and 8;
// under a low open-file limit fewer take buckets, either way), the memory budget (0:
// ENGINE_MEMORY_BUDGET) and the descriptors kept open at most (0: from the
// open-file limit).
void set_engine_threads(int threads);
void set_engine_memory_budget(uint64_t bytes);
void set_engine_descriptors(uint32_t descriptors);
// The most bytes of candidates' names held (0: NAMES_MOST).
void set_engine_names_most(uint64_t bytes);
// 0: small files are read one call at a time, never in batches of a ring.
void set_engine_rings(int on);

// The most bytes of buffers and member state held at once during the last
// engine_match, and the counts of bytes read and files opened since the
// start of the process.
uint64_t engine_peak_memory();
// Of the last engine_match: the bytes set aside for candidates' names
// (not in engine_peak_memory), and the number of names held.
uint64_t engine_names_bytes();
uint32_t engine_names_held();
uint64_t engine_bytes_read();
uint64_t engine_opens();
// Threads that took buckets, the caller included, since the start of the
// process: more of them in a run whose reads come from the disk.
uint64_t engine_bucket_threads();
// Threads started beside a bucket's own to read one large set, since the
// start of the process.
uint64_t engine_helper_threads();
// Batches of small files read through rings since the start of the process.
uint64_t engine_ring_batches();
// Buffers mapped for reading (side by side, pieces) since the start of the
// process: a reading thread maps its own a few times a run, not for each set.
uint64_t engine_buffers_mapped();
