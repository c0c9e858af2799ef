// The ring's batched reads of members: a batch of small files that are
// not open, each opened, read (its range and the check of its length) and
// closed by the kernel in one call of the thread's ring (ring.h), with the
// same outcomes as one open and one read a member would give.
#pragma once

#include <cstddef>
#include <cstdint>

#include "reading/reader.h"
#include "reading/ring.h"

// Reads the range `r` of each member of members[0, count) (at most
// RING_FILES) that is closed and still a candidate into its slot, at
// slots + k * stride, through the thread's ring `files` (ring.h): the
// kernel opens, reads and closes each file. The part that ends at `size`
// is read first, with a byte more; a range that does not reach `size` is
// followed by a read of the file's last byte and one more: either checks
// the length. Sets settled[k] to 1 for a member it read as read_member
// would, or ruled out as open_member would for a file that cannot be
// opened; 0 for the others (open already, out of the running, or whose
// open or reads the ring cannot settle alone), which are the caller's to
// read. `size` is below LARGE_FILE, r.len[0] at least 1, both parts end at
// or before `size` and one ends there when there are two. 0, with nothing
// settled, when the ring failed. On a thread whose reads are watched
// (read_watch.h) the files are opened into descriptors of the process's
// own, as many at once as the descriptor budget lends, and each is asked
// its status before it is closed.
int read_batch(ring& files, member* members, uint32_t count, const range& r, uint64_t size, unsigned char* slots,
               size_t stride, member_source& source, uint8_t* settled);
