// Reading of candidates: the members of a size bucket, opened by record
// index and read by offset. A member keeps its descriptor while it holds
// a place in the descriptor budget (budget.h); other opens last one use.
// Every outcome of an open or a read is one read_outcome (member.h), kept
// in the member once it is out of the running. Small files read in
// batches of a ring are batch_read.h's; large ones read ahead by hand,
// readahead.h's.
#pragma once

#include <cstddef>
#include <cstdint>

#include "reading/member.h"
#include "paths/member_source.h"

// Opens the member's file (nothing to do when it is open) for reading at
// `size`, its recorded length. READ_OK, or the outcome that rules it out;
// the outcome is stored in the member unless it is READ_OK. A member
// already ruled out gives its outcome again. That the file is still a
// regular file of length `size` is checked by its first read: a read that
// ends at `size` asks for a byte more, which saves a status call for each
// file; any other first read asks for the status first.
read_outcome open_member(member& x, uint64_t size, member_source& source);

// Opens the member's file whatever its length now, for its checksum:
// READ_OK, or the outcome of the failed open (not stored in the member).
read_outcome open_member_as_is(member& x, member_source& source);

// What becomes of a member's descriptor after a use.
enum descriptor_use : uint8_t {
  DESCRIPTOR_DONE,  // closed unless it holds a place in the budget
  DESCRIPTOR_KEEP,  // kept when it holds or can take a place, else closed
  DESCRIPTOR_HOLD,  // kept open whatever the budget: the caller bounds these
};

// Ends one use of the member's descriptor as `use` says.
void let_go(member& x, descriptor_use use);

// Closes the member's descriptor, if open, and gives back its place.
void close_member(member& x);

// Reads `len` bytes at `offset` from the open member of recorded length
// `size` into `out`. READ_OK; READ_DIFFERS when the file ends early or
// its length is no longer `size`; READ_UNOPENABLE (EINVAL) when it is no
// longer a regular file; READ_FAILED on an error.
read_outcome read_member(member& x, void* out, size_t len, uint64_t offset, uint64_t size);

// The CRC-32 of the first `size` bytes into x.crc (crc_known set), read
// the same way.
read_outcome crc_member(member& x, uint64_t size, unsigned char* piece, size_t piece_len);

// 1 when the open member, of recorded size `size`, holds no data in
// [offset, offset + len) (a hole, which reads as zeros), 0 when it may. A
// large file's status says whether it has holes at all: asked for the
// first time it is needed, unless a read asked for it before.
int is_hole(member& x, uint64_t offset, uint64_t len, uint64_t size);

// Files this large are told to the kernel as read in sequence, and their
// holes are looked for (is_hole).
constexpr uint64_t LARGE_FILE = 1 << 20;

// Counts since the start of the process, for tests and measurements.
uint64_t reader_bytes_read();
uint64_t reader_opens();

// For the reader's other files (batch_read.h, readahead.h): rules the
// member out with `outcome` and `error`, and returns the outcome; counts
// bytes read and files opened.
read_outcome rule_out(member& x, read_outcome outcome, int error);
void count_bytes_read(uint64_t bytes);
void count_open();
