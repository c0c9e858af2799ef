#include "stages/failures.h"

#include <algorithm>
#include <cstdlib>

#include "base/trace.h"
#include "budget/budget.h"
#include "content/content.h"

namespace {

// Whether the literal scan opens the member's file for its checksum: a
// file that changed length or failed a read is still read, up to the
// recorded size or the error, as the literal checksum reads it.
bool checksummed(const member& x) {
  return x.outcome == READ_OK || x.outcome == READ_DIFFERS || x.outcome == READ_FAILED;
}

// The checksums the literal scan would compute of the members it can
// open, for the count of its "failed" lines.
void checksum_readable(worker_state& w, uint64_t size) {
  for (uint32_t k = 0; k < w.member_count; k++) {
    member& x = w.members[k];
    if (!checksummed(x) || x.crc_known) continue;
    member probe = x;  // opened apart: x keeps its outcome
    probe.fd = -1;
    if (open_member_as_is(probe, w.source) != READ_OK) continue;
    crc_member(probe, size, w.piece_a, PIECE);
    close_member(probe);
    x.crc = probe.crc;
    x.crc_known = 1;
  }
}

// Whether the literal scan's checksum of the member is 0 as far as the
// count goes: it is for a file it cannot open, and for one whose first
// `size` bytes (or those before a read error) have the checksum 0.
bool checksum_zero(const member& x) {
  if (x.outcome == READ_UNOPENABLE) return true;
  if (x.outcome == READ_OK) return !x.crc_known || x.crc == 0;
  return checksummed(x) && x.crc_known && x.crc == 0;
}

// Whether the literal scan compares the member's files at all: without its
// record it gives up on the pair silently.
bool takes_part(const member& x) { return x.outcome != READ_NO_RECORD && x.outcome != READ_NO_ROOM; }

// The literal scan writes "failed" for each pair (a, b), b later than a,
// that a's scan reaches (it stops at a's first identical b) with both
// checksums 0 and one of the two unopenable. Members in record order.
uint64_t count_failed_lines(const member* x, uint32_t m, uint32_t* unopenable_before, uint32_t* next_in_class,
                            uint32_t* last_of_class) {
  uint32_t unopenable = 0;
  for (uint32_t i = 0; i < m; i++) {
    unopenable_before[i] = unopenable;
    unopenable += x[i].outcome == READ_UNOPENABLE;
  }
  for (uint32_t i = 0; i < m; i++) last_of_class[i] = m;
  uint64_t lines = 0, zeros_after = 0;
  for (uint32_t i = m; i-- > 0;) {
    bool in_class = x[i].class_id != NO_CLASS;
    next_in_class[i] = in_class ? last_of_class[x[i].class_id] : m;
    if (in_class) last_of_class[x[i].class_id] = i;
    if (!takes_part(x[i]) || !checksum_zero(x[i])) continue;
    if (x[i].outcome == READ_UNOPENABLE) {
      lines += zeros_after;
    } else {
      uint32_t stop = next_in_class[i];
      lines += (stop == m ? unopenable : unopenable_before[stop]) - unopenable_before[i];
    }
    zeros_after++;
  }
  return lines;
}

void write_failed_lines(uint64_t lines) { trace_repeated("failed\n", lines); }

// The "failed" lines of a bucket that holds a member that cannot be opened.
int write_bucket_failures(worker_state& w, uint64_t size) {
  uint32_t m = w.member_count;
  checksum_readable(w, size);
  std::sort(w.members, w.members + m, [](const member& a, const member& b) { return a.record < b.record; });
  uint64_t bytes = 3 * uint64_t(m) * sizeof(uint32_t);
  memory_take(bytes);
  uint32_t* counts = static_cast<uint32_t*>(malloc(bytes));
  if (counts != nullptr)
    write_failed_lines(count_failed_lines(w.members, m, counts, counts + m, counts + 2 * m));
  free(counts);
  memory_give(bytes);
  return counts != nullptr;
}

}  // namespace

void note_checksums(worker_state& w, const set_work& set, uint32_t kept, uint64_t len, size_t stride) {
  bool unopenable = false;
  for (uint32_t k = set.begin + kept; k < set.end && !unopenable; k++)
    unopenable = w.members[k].outcome == READ_UNOPENABLE;
  if (!unopenable) return;
  for (uint32_t j = 0; j < kept; j++) {
    w.members[set.begin + j].crc = crc32_update(0, w.lockstep + j * stride, size_t(len));
    w.members[set.begin + j].crc_known = 1;
  }
}

int hand_back_failures(worker_state& w, uint64_t size) {
  bool unopenable = false;
  for (uint32_t k = 0; k < w.member_count; k++) {
    const member& x = w.members[k];
    unopenable = unopenable || x.outcome == READ_UNOPENABLE;
    if (x.outcome == READ_UNOPENABLE || x.outcome == READ_FAILED || x.outcome == READ_NO_RECORD)
      w.sink->on_failure(x.record, x.error);
  }
  return unopenable && !w.hold_failed_lines ? write_bucket_failures(w, size) : 1;
}
