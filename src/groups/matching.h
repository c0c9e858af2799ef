// Duplicate matching. Every record of the list file gets a file_node; each
// file is tested against the later files of its size in list order, by
// CRC-32 and then byte by byte, and linked (`twin`) to the first one found
// identical, so that a group of identical files forms one chain in list
// order. Paths are never held here: they are read back by record index.
#pragma once

#include <cstdint>

// One node per record, held in record order in one array, so that a
// node's record index is its place in node_list and the next node in
// record order is the one after it. Links are record indices.
constexpr uint32_t NO_NODE = UINT32_MAX;

struct file_node {
  uint64_t size;       // size copied from the record
  uint32_t crc;        // CRC-32; 0 = not computed yet
  uint32_t twin;       // first later node found identical; NO_NODE if none
  uint32_t same_size;  // next node of the same size in record order; NO_NODE at the end
  uint8_t reported;    // set by the report once printed
  uint8_t unsettled;   // the reading engine left its bucket to the literal scan
  uint16_t failure;    // errno of a failed open or read of the file; 0 when none
};
static_assert(sizeof(file_node) == 24);

// The nodes in record order (node_count of them); null before matching.
extern file_node* node_list;
extern uint32_t node_count;

inline uint32_t node_index(const file_node* node) { return uint32_t(node - node_list); }

// How phase 2 is run. MATCH_AUTO takes the literal scan under `verbose`,
// whose lines show its order, and otherwise the reading engine
// (engine/engine.h); both set the same links and write the same "failed"
// lines. Tests choose one.
enum { MATCH_AUTO, MATCH_LITERAL, MATCH_READING };
extern int match_engine;

// Builds node_list from the list file and sets `twin`. The literal scan
// checks pairs in exactly the order of a scan over all pairs (a, b), b
// after a, stopping a's scan at its first identical b, and sets `crc`;
// the reading engine gives the same links and "failed" lines, sets
// `failure` and leaves `crc` at 0. Pairs of different sizes are never visited. Returns
// 1, or 0 when the nodes cannot be allocated (no link is set then).
int find_duplicates();

// Builds node_list from the list file without matching it: every node
// alone, for groups that come from elsewhere (a report read back).
// Returns 0 when the nodes cannot be allocated.
int list_nodes();

// CRC-32 of the file named by record `index`; 0 when the record cannot be read.
uint32_t record_crc(uint32_t index);

// 1 when the files named by the two records are identical, else 0.
int compare_records(uint32_t index_a, uint32_t index_b);
