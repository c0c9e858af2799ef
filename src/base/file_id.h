// A file's or a directory's identity on this machine: its device and
// inode, as a status gives them.
#pragma once

#include <cstdint>

struct file_id {
  uint64_t dev, ino;
};

inline bool same_id(const file_id& a, const file_id& b) { return a.dev == b.dev && a.ino == b.ino; }

// A well-mixed hash of an identity, for open-addressed tables.
inline uint64_t hash_id(const file_id& id) { return (id.ino * 0x9e3779b97f4a7c15ull) ^ (id.dev * 0xc2b2ae3d27d4eb4full); }
