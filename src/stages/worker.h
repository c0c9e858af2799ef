// The state of one reading thread: everything a thread needs to match
// buckets, in one place, so that threads share nothing but the budgets
// and the counters. Memory here is taken from the shared budget first.
#pragma once

#include <cstddef>
#include <cstdint>

#include "content/split.h"
#include "reading/reader.h"
#include "reading/ring.h"
#include "stages/sink.h"

// A set of members of one bucket still to be told apart: those in
// [begin, end) of `members`, in record order, equal so far.
enum set_stage : uint8_t {
  STAGE_EDGES,   // next: the first and last bytes (small files whole)
  STAGE_MIDDLE,  // next: the bytes between the edges, from `offset`
  STAGE_VERIFY,  // equal by hashes only: next the whole files, from `offset`
};

struct set_work {
  uint64_t offset;
  uint32_t begin, end;
  uint8_t stage;  // a set_stage
  uint8_t exact;  // every split so far compared the bytes themselves
};

enum ring_state : uint8_t {
  RING_NOT_ASKED,  // files_ring not asked of the kernel yet
  RING_NONE,       // none to be had
  RING_MADE,       // made (it may have failed since), in the memory of its thread
};

// Where the keys of a bucket's members go as their first bytes are read
// (the cache keeps them, cached_bucket.h): the key of the range
// cache_key_range names, as key_bytes makes it.
struct key_notes {
  void (*note)(void* owner, uint32_t record, const uint64_t key[2]);
  void* owner;
};

struct worker_state {
  const engine_sink* sink;
  const key_notes* notes;     // null unless the bucket's keys are wanted
  bool hold_failed_lines;     // a trial pass over part of a bucket: its "failed" lines are not written
  member* members;            // the bucket being matched
  uint32_t member_count;      // of the bucket being matched
  uint32_t busy_begin, busy_end;  // members being read now: their descriptors stay
  uint32_t next_class;        // class_id of the bucket's next class
  split_entry* scratch;       // one per member
  uint32_t* class_of;         // one per member
  uint32_t* class_records;    // one per member: a class handed to the sink
  uint32_t member_room;       // entries of each of the four arrays above
  set_work* sets;             // sets waiting, a stack
  uint32_t set_count, set_room;
  unsigned char* lockstep;    // the ranges of a set's members side by side
  size_t lockstep_room;
  unsigned char* piece_a;     // streaming reads, PIECE bytes each
  unsigned char* piece_b;
  member_source source;       // where the members' paths come from (its
                              // records are held with the pieces)
  ring files_ring;            // small files read in batches, once made
  uint8_t ring_state;         // a ring_state: whether files_ring was made
  uint8_t counted;            // counted at work (budget.h): in a bucket, or
                              // between two while it keeps `lockstep`
  uint8_t pieces_held;        // piece_a, piece_b and a ring's maps counted
  uint8_t window_held;        // source.records counted
};

// The thread's ring for reading small files in batches, made at the first
// call; null when the kernel gives none or rings are turned off.
ring* worker_ring(worker_state& w);

// Bytes of one member's entries in the four per-member arrays.
constexpr size_t MEMBER_BYTES = sizeof(member) + sizeof(split_entry) + 2 * sizeof(uint32_t);

// Streaming reads go in pieces of this many bytes.
constexpr size_t PIECE = 256 << 10;

// Starts a bucket of `count` members: makes room for it, and for `extra`
// bytes the caller holds for the bucket beside it (given back by the
// caller), waiting for the memory budget while other threads are at
// work; the pieces too unless `pieces` is false (a caller that only
// opens members by path: the window of records is always made). 1, or 0
// when memory runs out; either way worker_end_bucket follows.
int worker_start_bucket(worker_state& w, uint32_t count, uint64_t extra = 0, bool pieces = true);

// Makes room for `bytes` of ranges side by side when the budget has them:
// 1 when there is, 0 when not (the caller then streams instead). The
// buffer serves the thread's sets from one bucket to the next and is
// mapped again only to grow.
int worker_reserve_lockstep(worker_state& w, size_t bytes);

// One more waiting set; 0 when memory runs out.
int worker_push_set(worker_state& w, const set_work& set);

// Ends a bucket and gives back what it no longer needs when that is
// large. The side-by-side buffer is kept for the next bucket, cut back to
// a quarter of the budget when longer, unless another thread waits for
// memory; while it is kept the thread counts as at work, so that no
// thread takes memory regardless of the budget beside it, and it is given
// back at the next bucket that does not fit beside it, or when another
// thread waits.
void worker_end_bucket(worker_state& w);

// A helper thread's own piece (PIECE bytes), window of records, room for
// a ring and descriptor to open its members with, taken from the budgets
// without waiting; its source gives back none of the caller's
// descriptors. 1, or 0 with nothing held.
constexpr size_t HELPER_BYTES = PIECE + RECORD_WINDOW_BYTES + RING_BYTES;
int helper_equip(unsigned char** piece, member_source* source);
void helper_unequip(unsigned char* piece, member_source& source);

// Frees everything and gives the memory back.
void worker_release(worker_state& w);

// For tests: the per-member arrays of the next `count` buckets that grow
// them are not all made, as when memory runs out.
void set_worker_failed_growths(int count);
// The same for the next `count` growths of a thread's stack of sets.
void set_worker_failed_set_growths(int count);
