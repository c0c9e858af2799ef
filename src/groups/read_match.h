// The single-read matching of one size bucket. The candidates are read in
// lockstep, range by range (the first KiB, the last KiB, then the middle
// in growing chunks), and their set is split wherever the ranges differ,
// so that a group of n identical files costs about n times their size in
// reads and most different files cost a few KiB. The links it sets are
// those of the literal all-pairs scan for files that can be opened and
// stay unchanged during the run; it writes nothing.
#pragma once

#include <cstdint>

#include "groups/matching.h"

// Links the identical files of the bucket that starts at `first` and goes
// on through `same_size` (`count` nodes of recorded size `size`): each to
// the next identical one in record order. A file that fails to read is left out. Returns 1 when the links
// are set, or 0, with no link set, when the bucket must take the literal
// sequence instead: a member cannot be opened, its length is no longer
// `size`, or memory runs out.
int match_bucket_by_reading(file_node* first, uint32_t count, uint64_t size);

// One bucket for match_buckets_by_reading; `settled` is its result.
struct bucket_job {
  file_node* first;
  uint32_t count;
  uint64_t size;
  int settled;
};

// match_bucket_by_reading for every job, the jobs shared among several
// threads (each bucket's links are its own, so the outcome does not depend
// on which thread took it). Nothing is written.
void match_buckets_by_reading(bucket_job* jobs, uint32_t count);

// The number of reading threads (0, the default: one per processor up to
// 8, one for fewer than 2048 files).
void set_read_threads(int threads);

// Bytes of file data read by match_bucket_by_reading since the start of
// the run, and the buckets it left to the literal scan (for tests and
// measurements).
uint64_t read_match_bytes_read();
uint64_t read_match_fallbacks();

// Sets the most bytes of one range held for a set at once (0: the default,
// 32 MiB). Larger sets are split by hashes and verified at the end.
void set_split_budget(uint64_t bytes);

// Keeps only the bits of `mask` of every hash (all ones by default), so
// that tests can make different ranges collide.
void set_hash_mask(uint64_t mask);
