#include "groups/matching.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "content/content.h"
#include "engine/engine.h"
#include "listfile/list_file.h"
#include "base/progress.h"
#include "base/settings.h"

file_node* node_list = nullptr;
uint32_t node_count = 0;
int match_engine = MATCH_AUTO;

namespace {

// One step of the literal scan: a against the later files of its size in
// record order, up to the first identical one. The nodes skipped between
// them are exactly those whose size differs.
void scan_later(uint32_t a) {
  file_node& na = node_list[a];
  for (uint32_t b = na.same_size; b != NO_NODE; b = node_list[b].same_size) {
    file_node& nb = node_list[b];
    if (na.crc == 0) na.crc = record_crc(a);
    if (nb.crc == 0) nb.crc = record_crc(b);
    if (na.crc != nb.crc) continue;
    if (compare_records(a, b)) {
      na.twin = b;
      return;
    }
  }
}

// Gives the progress counts the files that share their size with another
// and their bytes; `by_size` holds the n node indices in size order.
void count_candidates(const file_node* nodes, const uint32_t* by_size, uint32_t n) {
  uint64_t files = 0, bytes = 0;
  for (uint32_t i = 0; i < n;) {
    uint32_t j = i + 1;
    while (j < n && nodes[by_size[j]].size == nodes[by_size[i]].size) j++;
    if (j - i > 1) {
      files += j - i;
      bytes += uint64_t(j - i) * nodes[by_size[i]].size;
    }
    i = j;
  }
  progress.candidates.store(files);
  progress.bytes_total.store(bytes);
}

void scan_all() {
  for (uint32_t a = 0; a < node_count; a++) scan_later(a);
}

// What the reading engine hands back, from its threads: each call is
// about the nodes of one bucket, which no other thread touches.
uint64_t node_size(uint32_t record) { return node_list[record].size; }

void link_class(const uint32_t* records, uint32_t count) {
  for (uint32_t k = 0; k + 1 < count; k++) node_list[records[k]].twin = records[k + 1];
}

// Keeps the errno of a file's own failure in its node (the first one met).
void note_failure(uint32_t index, int err) {
  if (err != 0 && index < node_count && node_list[index].failure == 0)
    node_list[index].failure = uint16_t(err > 0xFFFF ? EIO : err);
}

void leave_to_literal(const uint32_t* records, uint32_t count) {
  for (uint32_t k = 0; k < count; k++) node_list[records[k]] = file_node{node_list[records[k]].size, 0, NO_NODE,
                                                                        node_list[records[k]].same_size, 0, 1, 0};
}

}  // namespace

namespace {

// Phase 1: one node per record, in record order; the indices of the nodes
// whose records were read go to `readable`, and their count is returned.
// A record that cannot be read back (read_record has said so) gets a node
// in no size bucket, so the rest of the list is still matched.
// With references, one bit a record tells a reference file: a bucket
// without one, or without a file that is none, cannot give a group that
// is reported, and is not read.
uint8_t* reference_bits = nullptr;

bool is_reference_record(uint32_t i) { return reference_bits[i / 8] >> (i % 8) & 1; }

uint32_t build_nodes(uint32_t* readable) {
  uint32_t n = 0;
  for (uint32_t i = 0; i < node_count; i++) {
    list_record r;
    int ok = read_record(i, &r) != nullptr;
    node_list[i] = file_node{ok ? record_size(r) : 0, 0, NO_NODE, NO_NODE, 0, 0, 0};
    if (ok) readable[n++] = i;
    listed_place place;
    if (ok && reference_bits != nullptr && place_of_record(i, r, &place) && (place.flags & PLACE_REFERENCE))
      reference_bits[i / 8] |= uint8_t(1 << (i % 8));
  }
  return n;
}

}  // namespace

int list_nodes() {
  uint32_t count = list_record_count();
  free(node_list);
  node_list = nullptr;
  node_count = 0;
  if (count == 0) return 1;
  node_list = static_cast<file_node*>(malloc(size_t(count) * sizeof(file_node)));
  auto* readable = static_cast<uint32_t*>(malloc(size_t(count) * sizeof(uint32_t)));
  if (node_list == nullptr || readable == nullptr) {
    free(node_list);
    free(readable);
    node_list = nullptr;
    return 0;
  }
  node_count = count;
  build_nodes(readable);
  free(readable);
  return 1;
}

uint32_t record_crc(uint32_t index) {
  list_record r;
  if (read_record(index, &r) == nullptr) return 0;
  uint32_t crc = file_crc32(r.name, record_size(r));
  note_failure(index, content_failure(0));
  return crc;
}

int compare_records(uint32_t index_a, uint32_t index_b) {
  list_record a, b;
  list_record* ra = read_record(index_a, &a);
  list_record* rb = read_record(index_b, &b);
  if (ra == nullptr || rb == nullptr) return 0;
  int same = compare_files(a.name, b.name, record_size(a));
  note_failure(index_a, content_failure(0));
  note_failure(index_b, content_failure(1));
  return same;
}

namespace {

// Sorts the n node indices in `by_size` by size, record order within a
// size, and links each node to the next node of its size.
void link_sizes(uint32_t* by_size, uint32_t n) {
  std::sort(by_size, by_size + n, [](uint32_t x, uint32_t y) {
    const file_node& a = node_list[x];
    const file_node& b = node_list[y];
    return a.size != b.size ? a.size < b.size : x < y;
  });
  for (uint32_t i = 0; i + 1 < n; i++) {
    file_node& a = node_list[by_size[i]];
    if (a.size == node_list[by_size[i + 1]].size) a.same_size = by_size[i + 1];
  }
}

// Packs the buckets of two or more in place at the front of the sorted
// indices and returns how many indices they hold.
uint32_t pack_candidates(uint32_t* by_size, uint32_t n) {
  uint32_t candidates = 0;
  for (uint32_t i = 0; i < n;) {
    uint32_t j = i + 1, references = 0;
    while (j < n && node_list[by_size[j]].size == node_list[by_size[i]].size) j++;
    if (reference_bits != nullptr)
      for (uint32_t k = i; k < j; k++) references += is_reference_record(by_size[k]);
    bool wanted = reference_bits == nullptr || (references > 0 && references < j - i);
    if (j - i > 1 && wanted)
      for (uint32_t k = i; k < j; k++) by_size[candidates++] = by_size[k];
    i = j;
  }
  return candidates;
}

}  // namespace

int find_duplicates() {
  uint32_t count = list_record_count();
  free(node_list);
  node_list = nullptr;
  node_count = 0;
  if (count == 0) return 1;

  file_node* node_block = static_cast<file_node*>(malloc(size_t(count) * sizeof(file_node)));
  uint32_t* by_size = static_cast<uint32_t*>(malloc(size_t(count) * sizeof(uint32_t)));
  if (node_block == nullptr || by_size == nullptr) {
    free(node_block);
    free(by_size);
    return 0;
  }

  node_list = node_block;
  node_count = count;
  // Under -v every pair is read and traced as without references.
  bool engine = !(match_engine == MATCH_LITERAL || (match_engine == MATCH_AUTO && verbose));
  if (reference_count > 0 && engine) reference_bits = static_cast<uint8_t*>(calloc(count / 8 + 1, 1));
  uint32_t n = build_nodes(by_size);
  link_sizes(by_size, n);
  count_candidates(node_block, by_size, n);

  if (match_engine == MATCH_LITERAL || (match_engine == MATCH_AUTO && verbose)) {
    // Phase 2 as the literal scan over all pairs, whose order the -v lines
    // show: for each a in record order, the later files of its size.
    free(by_size);
    scan_all();
    return 1;
  }
  // Without -v only the links and the count of "failed" lines show: the
  // engine reads the buckets. One it ran out of memory for takes the
  // literal scan, which needs none.
  engine_match(by_size, pack_candidates(by_size, n), node_size, engine_sink{link_class, note_failure, leave_to_literal});
  free(by_size);
  free(reference_bits);
  reference_bits = nullptr;
  for (uint32_t a = 0; a < count; a++)
    if (node_block[a].unsettled) scan_later(a);
  return 1;
}
