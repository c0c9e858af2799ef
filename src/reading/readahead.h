// Readahead by hand: a large member opened with the kernel's readahead
// off (its middle read a window at a time) is read ahead within the range
// it streams and no further, where the kernel would read on to its end
// however early it differs. hash_member streams a range into a hash that
// way, or plainly for any other member.
#pragma once

#include <cstddef>
#include <cstdint>

#include "content/split.h"
#include "reading/reader.h"

// With `on`, a large member opened `windowed` is read ahead only within
// the ranges that hash_member streams, by hand: for ranges that may be the
// last read of the file well before its end, where the system would read
// on to it. Without, it is read ahead by the system once it is streamed.
void read_ahead_by_hand(member& x, bool on);

// Starts reading ahead the first bytes of the range of len bytes at
// offset of member x, when it is open and read ahead by hand: for the
// member read after one whose bytes were not in memory (`missed`).
void read_ahead_of(member& x, uint64_t offset, uint64_t len);

// Feeds `len` bytes at `offset` to `h`, read in pieces of `piece_len`
// through `piece`; a member read ahead by hand is read ahead no further
// than offset + len.
read_outcome hash_member(member& x, hash128& h, uint64_t offset, uint64_t len, uint64_t size, unsigned char* piece,
                         size_t piece_len);
