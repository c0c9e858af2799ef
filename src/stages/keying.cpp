#include "stages/keying.h"

#include <cstring>

#include "reading/batch_read.h"
#include "reading/readahead.h"

read_outcome read_range(member& x, unsigned char* out, const range& r, uint64_t size) {
  // A member whose length is not checked yet reads the part that ends at
  // its recorded size first: that read checks the length by itself.
  bool last_first = x.unchecked && r.len[1] > 0 && r.offset[1] + r.len[1] == size;
  int first = last_first ? 1 : 0;
  unsigned char* at[2] = {out, out + r.len[0]};
  read_outcome got = read_member(x, at[first], size_t(r.len[first]), r.offset[first], size);
  int second = 1 - first;
  if (got == READ_OK && r.len[second] > 0)
    got = read_member(x, at[second], size_t(r.len[second]), r.offset[second], size);
  return got;
}

void key_bytes(member& x, const unsigned char* bytes, uint64_t len) {
  if (len <= sizeof x.hash) {  // the bytes themselves: an exact key
    unsigned char exact[sizeof x.hash] = {};
    memcpy(exact, bytes, size_t(len));
    memcpy(x.hash, exact, sizeof x.hash);
    return;
  }
  hash_bytes(bytes, size_t(len), x.hash);
}

bool reads_in_batches(const range& r, uint64_t size, descriptor_use use) {
  bool one_ends = r.offset[0] + r.len[0] == size || r.offset[1] + r.len[1] == size;
  return use == DESCRIPTOR_DONE && r.len[0] > 0 && r.total() <= PIECE && r.offset[0] + r.len[0] <= size &&
         r.offset[1] + r.len[1] <= size && (r.len[1] == 0 || one_ends) && size < LARGE_FILE;
}

read_outcome key_member(member& x, const range& r, uint64_t size, unsigned char* piece) {
  if (r.total() <= PIECE) {  // both parts in the piece, in whichever order read_range reads them
    read_outcome got = read_range(x, piece, r, size);
    if (got == READ_OK) key_bytes(x, piece, r.total());
    return got;
  }
  hash128 h;
  hash_start(h);
  read_outcome got = hash_member(x, h, r.offset[0], r.len[0], size, piece, PIECE);
  if (got == READ_OK && r.len[1] > 0) got = hash_member(x, h, r.offset[1], r.len[1], size, piece, PIECE);
  hash_end(h, x.hash);
  return got;
}

namespace {

void key_one(uint32_t k, const keying_job& job, unsigned char* piece, member_source& source) {
  member& x = job.members[k];
  if (open_member(x, job.size, source) != READ_OK) return;
  read_outcome got = job.slots != nullptr ? read_range(x, job.slots + (k - job.first) * job.stride, job.r, job.size)
                                          : key_member(x, job.r, job.size, piece);
  if (got != READ_OK) {
    close_member(x);
    return;
  }
  let_go(x, job.use);
}

}  // namespace

uint32_t batch_members(const keying_job& job) {
  if (job.slots != nullptr) return RING_FILES;
  uint32_t fit = uint32_t(PIECE / job.r.total());
  return fit < 1 ? 1 : fit < RING_FILES ? fit : RING_FILES;
}

namespace {

// Members [first, last) of a batched job: a batch of the ring, then those
// it left read one by one.
void key_batch(uint32_t first, uint32_t last, const keying_job& job, helper& h) {
  uint8_t settled[RING_FILES] = {};
  bool keys = job.slots == nullptr;
  size_t stride = keys ? size_t(job.r.total()) : job.stride;
  unsigned char* slots = keys ? h.piece : job.slots + (first - job.first) * job.stride;
  read_batch(*h.files, job.members + first, last - first, job.r, job.size, slots, stride, h.source, settled);
  if (keys)  // before the piece serves the reads left over
    for (uint32_t k = first; k < last; k++)
      if (settled[k - first] && job.members[k].outcome == READ_OK)
        key_bytes(job.members[k], slots + (k - first) * stride, job.r.total());
  for (uint32_t k = first; k < last; k++)
    if (!settled[k - first]) key_one(k, job, h.piece, h.source);
}

}  // namespace

void key_members(uint32_t first, uint32_t last, const keying_job& job, helper& h) {
  if (job.batched && h.files != nullptr && h.files->fd >= 0) {  // a ring that failed is gone
    key_batch(first, last, job, h);
    return;
  }
  for (uint32_t k = first; k < last; k++) {
    // Bytes that had to come from the disk for the last member: the
    // next one's are on their way while this one is read.
    if (k > first && k + 1 < last && job.members[k - 1].missed)
      read_ahead_of(job.members[k + 1], job.r.offset[0], job.r.len[0]);
    key_one(k, job, h.piece, h.source);
  }
}
