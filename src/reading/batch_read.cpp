#include "reading/batch_read.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "budget/budget.h"
#include "paths/member_source.h"
#include "reading/read_watch.h"

namespace {

// Open failures that say the file cannot be opened whoever tries; any
// other is left for an open of the caller's own, which settles it.
bool final_open_error(int error) {
  return error == EACCES || error == EPERM || error == ENOENT || error == ENOTDIR || error == ELOOP;
}

// What the ring gave member x, settled or not: 1 when it did. A first read
// that ends before the recorded size gets its byte more from a file as
// long as the list says; then the second read, of the last byte and one
// more, gets only the last.
int settle_from_ring(member& x, const ring_read& f, bool ends) {
  if (f.opened < 0) {
    if (!final_open_error(-f.opened)) return 0;
    count_open();
    rule_out(x, READ_UNOPENABLE, -f.opened);
    return 1;
  }
  count_open();
  // Short, long or failed: the caller reads it alone.
  if (f.got != int32_t(ends ? f.len : f.len + 1) || f.got2 != int32_t(ends ? f.len2 : 1)) return 0;
  count_bytes_read(f.len + (ends ? f.len2 : 0));
  return 1;
}

// Sets f to the ring's read of the range into the slot `out`, laid out as
// read_range lays it out. The part that ends at `size`, if one does, is
// read first and checks the length by its byte more; a range of one part
// that ends before is checked by a second read, of the file's last byte
// and one more, which a device or a file of another length fails (its
// status is not asked for).
void set_ring_read(ring_read& f, const char* path, unsigned char* out, const range& r, uint64_t size) {
  int first = r.len[1] > 0 && r.offset[1] + r.len[1] == size ? 1 : 0;
  int second = 1 - first;
  unsigned char* at[2] = {out, out + r.len[0]};
  f = ring_read{};
  f.path = path;
  f.out = at[first];
  f.len = uint32_t(r.len[first]);
  f.offset = r.offset[first];
  f.out2 = at[second];
  f.len2 = uint32_t(r.len[second]);
  f.offset2 = r.offset[second];
  if (f.offset + f.len != size) {
    f.out2 = f.last;
    f.len2 = sizeof f.last;
    f.offset2 = size - 1;
  }
}

// A watched thread's batch (read_watch.h): each descriptor is opened into
// the process's table, so that it can take a lease and be asked its
// status, as open_member and close_member have a watch do.
struct watched_batch {
  const uint32_t* records;  // of each file of the batch
  const char* const* paths;
};

void batch_opened(void* ctx, uint32_t i, int fd) {
  const watched_batch& b = *static_cast<const watched_batch*>(ctx);
  watch_opened(b.records[i], fd, b.paths[i]);
}

void batch_closing(void* ctx, uint32_t i, int fd) {
  watch_closing(static_cast<const watched_batch*>(ctx)->records[i], fd);
}

// Reads the batch by descriptors of the process's own, as many at once as
// the budget lends (taken from the kept ones and given back after): none
// when it lends fewer than two, and 0 when the ring failed.
int read_watched(ring& files, ring_read* reads, const uint32_t* records, const char* const* paths, uint32_t n) {
  uint32_t lent = 0;
  while (lent < n && descriptor_try_take()) lent++;
  int read = 1;
  if (lent < 2) {  // nothing read: the caller reads them one by one
    for (uint32_t i = 0; i < n; i++) reads[i].opened = -ECANCELED;
    n = 0;
  }
  ring_hooks hooks{batch_opened, batch_closing, nullptr};
  for (uint32_t first = 0; first < n && read; first += lent) {
    uint32_t some = n - first < lent ? n - first : lent;
    watched_batch part{records + first, paths + first};
    hooks.ctx = &part;
    read = ring_read_files_open(files, reads + first, some, hooks);
  }
  for (uint32_t i = 0; i < lent; i++) descriptor_give();
  return read;
}

}  // namespace

int read_batch(ring& files, member* members, uint32_t count, const range& r, uint64_t size, unsigned char* slots,
               size_t stride, member_source& source, uint8_t* settled) {
  ring_read reads[RING_FILES];
  uint32_t which[RING_FILES], records[RING_FILES], n = 0;
  const char* paths[RING_FILES];
  char copies[RING_FILES][NAME_SIZE];  // the window of records moves on
  bool watched = current_read_watch() != nullptr;
  for (uint32_t k = 0; k < count; k++) {
    settled[k] = 0;
    member& x = members[k];
    if (x.outcome != READ_OK || x.fd >= 0) continue;
    const char* path = find_path(source, x.record);
    if (path == nullptr) continue;  // open_member rules it out
    // With the listed status after the name, which a watch reads.
    size_t len = strlen(path);
    memcpy(copies[n], path, len + 1 + (watched ? std::min(LISTED_STATUS_BYTES, NAME_SIZE - len - 1) : 0));
    set_ring_read(reads[n], copies[n], slots + k * stride, r, size);
    paths[n] = copies[n];
    records[n] = x.record;
    which[n++] = k;
  }
  if (n == 0) return 1;
  if (!(watched ? read_watched(files, reads, records, paths, n) : ring_read_files(files, reads, n))) return 0;
  for (uint32_t i = 0; i < n; i++) {
    bool ends = reads[i].offset + reads[i].len == size;
    settled[which[i]] = uint8_t(settle_from_ring(members[which[i]], reads[i], ends));
  }
  return 1;
}
