// Keying the members of a set: each member's range read into its 128-bit
// hash field (or into a slot of its own), one member after the other, by
// each thread that takes members of the set's keying_job
// (shared_keying.h shares a job among threads).
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "reading/read_watch.h"
#include "stages/worker.h"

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

// Whether members read for `use` are read in batches of rings (ring.h):
// a range of at most PIECE bytes of a file under LARGE_FILE (whole, its
// first bytes, its rest or its edges), with its descriptor not kept.
bool reads_in_batches(const range& r, uint64_t size, descriptor_use use);

// A set's members [next, end) still to be keyed, and how: threads take
// them from `next` a claim at a time.
struct keying_job {
  member* members;
  uint32_t end;
  std::atomic<uint32_t> next;
  uint64_t size;
  range r;
  descriptor_use use;
  unsigned char* slots;  // null: each member's range into its hash field
  size_t stride;
  uint32_t first;  // the member whose slot is the first
  bool batched;    // whole small files into slots: read in batches of rings
};

// A thread's part in a job, a helper's or the caller's: its piece to
// read through and its window of records; and the ring of the thread, the
// caller's own or (make_ring) one the helper thread makes, since a ring
// serves the thread that made it.
struct helper {
  keying_job* job;
  unsigned char* piece;
  member_source source;
  pthread_t id;
  ring* files;
  bool make_ring;
  const read_watch* watch;  // the caller's (read_watch.h)
};

// Members in a batch of a batched job: into their slots, or as many as
// fit into the piece to be keyed.
uint32_t batch_members(const keying_job& job);

// Keys members [first, last) of the job, by the helper's ring where it has
// one and the job is batched. Afterwards each member is either still
// READ_OK, keyed or in its slot, with its descriptor let go as the job's
// `use` says, or ruled out with its descriptor closed.
void key_members(uint32_t first, uint32_t last, const keying_job& job, helper& h);
