// The engine's shared budgets: bytes of buffers, descriptors and reading
// threads, one of each for the whole process.
// Memory is taken before it is allocated and given back after it is
// freed, so the count (and its peak) is what the engine holds at most.
// Descriptors are those free when the engine starts, shared out once
// (descriptor_plan): no open of the engine's needs one beyond them.
#pragma once

#include <cstdint>

// How the free descriptors are shared out. Each thread that takes buckets
// holds `lockstep` members open side by side at most and two more: its
// own, outside the counts below. The others come from two counts: `spare`
// for the threads' rings and the helpers' opens, one each, and `kept` for
// members that keep their descriptors between two reads.
struct descriptor_plan {
  uint32_t kept;
  uint32_t spare;
  uint32_t lockstep;
};

// Makes a fresh budget of `memory_bytes`, `descriptors` and `threads`;
// the peak starts again from 0.
void budget_start(uint64_t memory_bytes, const descriptor_plan& descriptors, int threads);

// The memory budget in force.
uint64_t memory_budget();

// Takes `bytes` when they fit in what is left; 1 when taken, else 0.
int memory_try_take(uint64_t bytes);

// Takes `bytes` for a piece of work (a bucket) that the caller starts:
// waits while they do not fit and other threads are at work, then counts
// the caller at work until work_done. With no other thread at work, the
// caller always gets what it asks for: work never stops for the budget,
// and a thread at work never waits for one that is not.
void memory_take_to_work(uint64_t bytes);
void work_done();

// Takes `bytes` at once, for a caller at work.
void memory_take(uint64_t bytes);

void memory_give(uint64_t bytes);

// 1 while a thread waits in memory_take_to_work: a thread at work that
// keeps memory it does not need now gives it back.
int memory_wanted();

// The most bytes held at once since budget_start.
uint64_t memory_peak();

// One descriptor to keep open: 1 when the budget has one left, else 0.
int descriptor_try_take();
void descriptor_give();

// One descriptor for a ring or a helper's opens: 1 when there is one, else 0.
int spare_descriptor_try_take();
void spare_descriptor_give();

// The most members a thread that takes buckets holds open side by side.
uint32_t lockstep_most();

// Reading threads: each thread counts itself while it works, so that the
// pool's threads and the helpers of one large set stay within `threads`.
// threads_try_take takes up to `most` and returns how many it took.
int threads_try_take(int most);
void threads_give(int count);

// Raises the soft limit on open files to the hard one; returns the soft
// limit in force afterwards.
uint64_t raise_open_file_limit();
