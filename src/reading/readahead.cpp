#include "reading/readahead.h"

#include <fcntl.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>

namespace {

// How far a member read within its ranges is read ahead of its reads.
constexpr uint64_t READ_AHEAD = 4 << 20;

}  // namespace

void read_ahead_by_hand(member& x, bool on) {
  // Only a member whose readahead is still off (open_member) is read
  // ahead by hand; one the system streams already is left to it.
  if (on && x.windowed && x.readahead == READAHEAD_PENDING) x.readahead = READAHEAD_BY_HAND;
  if (!on && x.readahead == READAHEAD_BY_HAND) x.readahead = READAHEAD_PENDING;
}

void read_ahead_of(member& x, uint64_t offset, uint64_t len) {
  if (x.readahead == READAHEAD_BY_HAND && x.fd >= 0)
    posix_fadvise(x.fd, off_t(offset), off_t(std::min(len, READ_AHEAD)), POSIX_FADV_WILLNEED);
}

namespace {

// Reads len bytes at offset of member x, read ahead by hand within a range
// that ends at `end`: from the page cache alone while it holds them, with
// no advice; otherwise after advising the system to read from here up to
// READ_AHEAD on, no further than `end`. *ahead is where advice ends.
read_outcome read_by_hand(member& x, unsigned char* out, size_t len, uint64_t offset, uint64_t end, uint64_t size,
                          uint64_t* ahead) {
  if (x.unchecked) return read_member(x, out, len, offset, size);  // its first read checks its length
  if (*ahead <= offset) {
    struct iovec v{out, len};
    ssize_t got = preadv2(x.fd, &v, 1, off_t(offset), RWF_NOWAIT);
    if (got == ssize_t(len)) {
      count_bytes_read(len);
      return READ_OK;
    }
    if (got < 0 && errno != EAGAIN) {  // cannot tell (or failed): the system reads ahead itself
      x.readahead = READAHEAD_PENDING;
      return read_member(x, out, len, offset, size);
    }
  }
  x.missed = 1;
  if (*ahead < end && *ahead < offset + READ_AHEAD / 2) {
    uint64_t from = std::max(*ahead, offset), to = std::min(end, offset + READ_AHEAD);
    posix_fadvise(x.fd, off_t(from), off_t(to - from), POSIX_FADV_WILLNEED);
    *ahead = to;
  }
  return read_member(x, out, len, offset, size);
}

}  // namespace

read_outcome hash_member(member& x, hash128& h, uint64_t offset, uint64_t len, uint64_t size, unsigned char* piece,
                         size_t piece_len) {
  uint64_t ahead = 0;
  for (uint64_t done = 0; done < len;) {
    size_t want = size_t(len - done < piece_len ? len - done : piece_len);
    read_outcome got = x.readahead == READAHEAD_BY_HAND
                           ? read_by_hand(x, piece, want, offset + done, offset + len, size, &ahead)
                           : read_member(x, piece, want, offset + done, size);
    if (got != READ_OK) return got;
    hash_add(h, piece, want);
    done += want;
  }
  return READ_OK;
}
