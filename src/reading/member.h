// A member: one candidate file of the bucket being matched, as a reading
// thread holds it, known by its record index: its descriptor, its hash or
// checksum, its part of its set and its class, and the one read_outcome
// that says whether it is still a candidate. The ranges its reads take.
#pragma once

#include <cstdint>

// The bytes of a range as one or two parts, read to one buffer one after
// the other.
struct range {
  uint64_t offset[2];
  uint64_t len[2];
  uint64_t total() const { return len[0] + len[1]; }
};

enum read_outcome : uint8_t {
  READ_OK,          // still a candidate: read as asked
  READ_UNOPENABLE,  // cannot be opened, or is no regular file now; `error` says why
  READ_DIFFERS,     // its length is no longer the recorded size, or it ended early
  READ_FAILED,      // a read failed after it was opened; `error` says why
  READ_NO_RECORD,   // its record cannot be read back from the list file
  READ_NO_ROOM,     // the program had no descriptor for it (said as a shortfall)
};

constexpr uint32_t NO_CLASS = UINT32_MAX;
constexpr uint8_t SPARSE_UNKNOWN = 2;  // a large file whose status was not asked for yet

// How the system reads ahead of an open member.
enum readahead_mode : uint8_t {
  READAHEAD_SYSTEM,   // as it does by itself (small files; large ones once streamed)
  READAHEAD_PENDING,  // large: sequential from its first long read on
  READAHEAD_BY_HAND,  // off: hash_member reads ahead within the ranges it streams
};

struct member {
  uint64_t hash[2];   // 128-bit hash of the last range hashed
  uint32_t record;    // record index in the list file
  int32_t fd;         // open descriptor, or -1
  uint32_t crc;       // CRC-32 of its first `size` bytes, once crc_known
  uint32_t part;      // its part of its set in the latest split
  uint32_t class_id;  // its class of identical members once settled, else NO_CLASS
  int32_t error;      // errno behind READ_UNOPENABLE or READ_FAILED, else 0
  uint8_t outcome;    // a read_outcome
  uint8_t crc_known;
  uint8_t sparse;     // the file has holes (fewer blocks than its length needs), or SPARSE_UNKNOWN
  uint8_t counted;    // fd holds a place in the descriptor budget
  uint8_t unchecked;  // open, its length not yet checked: its first read does
  uint8_t readahead;  // a readahead_mode
  uint8_t missed;     // read ahead by hand, its reads found bytes not in memory yet
  uint8_t windowed;   // its middle is read a window at a time: opened with readahead off
};
