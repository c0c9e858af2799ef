// A reading thread's ring (Linux io_uring, through liburing): a batch of
// files opened, read (one or two ranges each) and closed by the kernel in
// one call, where each file otherwise costs three or four calls of its
// own. The files' descriptors are the ring's own, never in the process's
// table; the ring's own descriptor is, and comes out of the descriptor
// budget (budget.h). Where the kernel gives no ring (an old kernel,
// io_uring turned off, no room for its table of descriptors) or the
// budget has no descriptor for it, ring_start fails and the caller reads
// file by file, as it would have anyway.
#pragma once

#include <liburing.h>

#include <cstdint>

// Files of one batch at most, and the memory a ring maps (its queues).
constexpr uint32_t RING_FILES = 64;
constexpr uint64_t RING_BYTES = 32 << 10;

struct ring {
  int fd = -1;         // the ring's descriptor; -1: none
  uint32_t slots = 0;  // of its table of descriptors: files in flight at once
  bool counted = false;  // holds a descriptor of the budget
  io_uring uring{};
};

// One file of a batch: `len` bytes at `offset` of `path` into `out`, and
// one byte more into `beyond`, to learn whether the file ends there; then,
// unless len2 is 0, len2 bytes at offset2 into out2.
struct ring_read {
  const char* path;  // must stay as it is until ring_read_files returns
  unsigned char* out;
  uint32_t len;
  uint64_t offset;
  unsigned char* out2;
  uint32_t len2;
  uint64_t offset2;
  int32_t opened;  // set: 0 once open, else -errno of the open
  int32_t got;     // set: the bytes read (len + 1 when the file goes on), else -errno
  int32_t got2;    // set: the bytes of the second read, else -errno
  unsigned char beyond;
  unsigned char last[2];  // room for a second read of two bytes, out2 pointing here
};

// Makes a ring; 1, or 0 with r.fd -1 when the kernel or the budget gives
// none. Its table has RING_FILES slots, fewer under an open-file limit
// below that (the kernel holds the table to the limit).
int ring_start(ring& r);

// Closes the ring, if there is one, and gives its descriptor back.
void ring_stop(ring& r);

// Opens, reads and closes each of the `count` files (at most RING_FILES),
// filling in `opened`, `got` and `got2`: as many at once as the ring's
// table holds. Files are opened read-only, non-blocking and without
// becoming a controlling terminal. 1, or 0 when the ring itself failed
// (then no file counts as read and the ring is stopped).
int ring_read_files(ring& r, ring_read* reads, uint32_t count);

// One file of a batch that is only opened and closed: whether it can be
// opened, as an open of the caller's own would find.
struct ring_open {
  const char* path;  // must stay as it is until ring_open_files returns
  int32_t opened;    // set: 0 once open (and closed), else -errno of the open
};

// Opens and closes each of the `count` files (at most RING_FILES), as
// ring_read_files opens them, reading nothing: the open and the close
// linked, as many files at once as the ring's table holds. 1, or 0 when
// the ring itself failed (then no file counts as opened and the ring is
// stopped).
int ring_open_files(ring& r, ring_open* files, uint32_t count);

// The same with descriptors of the process's own, for reads whose
// descriptors are asked their status (the ring's own take none): the
// files are opened in one call, `opened` is called with each descriptor
// opened, all are read in a second, `closing` is called with each, and
// they are closed in a third. At most RING_FILES files; each open one
// holds a descriptor of the caller's until the call returns.
struct ring_hooks {
  void (*opened)(void* ctx, uint32_t i, int fd);
  void (*closing)(void* ctx, uint32_t i, int fd);
  void* ctx;
};
int ring_read_files_open(ring& r, ring_read* reads, uint32_t count, const ring_hooks& hooks);

// Rings are made unless turned off (tests read both ways).
void set_rings_allowed(int on);
int rings_allowed();

// Batches of files read so far, for tests and measurements.
uint64_t ring_batches();
// Batches of files opened and closed so far, likewise.
uint64_t ring_open_batches();
