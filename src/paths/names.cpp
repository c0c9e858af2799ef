#include "paths/names.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "listfile/list_file.h"

namespace {

// Records read at once while the names are gathered: 128 KiB, held only
// during names_build.
constexpr uint32_t GATHER_RECORDS = 256;

// The block: offsets[0, limit) at its start, the names packed downwards
// from its end. An offset of 0 marks a record not held (a name never
// starts there, the offsets come first).
char* block = nullptr;
uint32_t limit = 0;
uint64_t block_bytes = 0;
uint32_t held = 0;

struct gathering {
  const uint64_t* marks;  // one bit a record index below span: a candidate
  uint32_t span;
  uint64_t high;  // where the names held so far begin
};

bool marked(const uint64_t* marks, uint32_t record) { return (marks[record / 64] >> (record % 64)) & 1; }

// The first candidate at or after `record`, or span.
uint32_t next_candidate(const gathering& g, uint32_t record) {
  while (record < g.span) {
    uint64_t word = g.marks[record / 64] >> (record % 64);
    if (word != 0) return std::min(g.span, record + uint32_t(__builtin_ctzll(word)));
    record = (record / 64 + 1) * 64;
  }
  return g.span;
}

// Holds the name of `record`, the candidates below it all held or not: 0
// when it does not fit beside the offsets it needs.
int hold_name(gathering& g, uint32_t record, const list_record& r) {
  size_t len = strnlen(r.name, MAX_PATH_LEN);
  // Where records keep statuses, a byte after the terminator says whether
  // the listed status follows, as in the record (names_find_listed).
  listed_status listed;
  size_t tail = !list_keeps_statuses()                                    ? 0
                : listed_status_of(r.name, &listed)                         ? LISTED_STATUS_BYTES
                                                                          : 1;
  uint64_t low = uint64_t(record + 1) * sizeof(uint32_t);
  if (low + len + 1 + tail > g.high) return 0;
  uint32_t* offsets = reinterpret_cast<uint32_t*>(block);
  std::fill(offsets + limit, offsets + record, 0u);
  g.high -= len + 1 + tail;
  memcpy(block + g.high, r.name, len);
  block[g.high + len] = '\0';
  if (tail == LISTED_STATUS_BYTES) memcpy(block + g.high + len + 1, r.name + len + 1, tail);
  else if (tail == 1) block[g.high + len + 1] = 0;
  offsets[record] = uint32_t(g.high);
  limit = record + 1;
  held++;
  return 1;
}

// Reads the candidates' records in runs of GATHER_RECORDS from the lowest
// on, until one does not fit or cannot be read.
void gather(gathering& g, list_record* window) {
  for (uint32_t first = next_candidate(g, 0); first < g.span;) {
    uint32_t want = std::min(GATHER_RECORDS, g.span - first);
    uint32_t got = read_records_unsaid(first, want, window);
    for (uint32_t k = 0; k < got; k++)
      if (marked(g.marks, first + k) && !hold_name(g, first + k, window[k])) return;
    if (got < want) return;
    first = next_candidate(g, first + want);
  }
}

}  // namespace

void names_build(const uint32_t* records, uint32_t count, uint64_t most) {
  names_free();
  held = 0;
  block_bytes = 0;
  if (count == 0) return;
  uint32_t span = *std::max_element(records, records + count) + 1;
  uint64_t* marks = static_cast<uint64_t*>(calloc(span / 64 + 1, sizeof(uint64_t)));
  // Room for every offset and the longest name for each candidate, within
  // `most` and what 32-bit offsets reach. Pages not written to cost nothing.
  uint64_t bytes = std::min({most, uint64_t(span) * sizeof(uint32_t) + uint64_t(count) * NAME_SIZE, uint64_t(UINT32_MAX)});
  block = static_cast<char*>(malloc(bytes));
  list_record* window = static_cast<list_record*>(malloc(GATHER_RECORDS * sizeof(list_record)));
  if (marks != nullptr && block != nullptr && window != nullptr) {
    for (uint32_t i = 0; i < count; i++) marks[records[i] / 64] |= uint64_t(1) << (records[i] % 64);
    block_bytes = bytes;
    gathering g{marks, span, bytes};
    gather(g, window);
  } else {
    names_free();
  }
  free(window);
  free(marks);
}

const char* names_find(uint32_t record) {
  if (record >= limit) return nullptr;
  uint32_t offset = reinterpret_cast<const uint32_t*>(block)[record];
  return offset != 0 ? block + offset : nullptr;
}

const char* names_find_listed(uint32_t record) {
  const char* name = names_find(record);
  return name != nullptr && list_keeps_statuses() && name[strlen(name) + 1] != 0 ? name : nullptr;
}

void names_free() {
  free(block);
  block = nullptr;
  limit = 0;
}

uint64_t names_bytes() { return block_bytes; }

uint32_t names_held() { return held; }
