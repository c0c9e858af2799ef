// Telling contents apart in memory, without files: a 128-bit hash of a
// stream of bytes, and the split of equal-length buffers into classes of
// equal bytes.
#pragma once

#include <cstddef>
#include <cstdint>

// A hash of bytes fed in pieces. Equal streams fed in equal pieces give
// equal hashes; unequal hashes prove the bytes differ.
struct hash128 {
  uint64_t lane[8];
  uint64_t stripes;  // 64-byte stripes taken so far
};
void hash_start(hash128& h);
void hash_add(hash128& h, const void* data, size_t len);
// The final 128 bits, folded from the lanes and the length.
void hash_end(const hash128& h, uint64_t length, uint64_t out[2]);

// The 64-bit key split_buffers sorts buffers by: the first half of what
// hash_end gives for the bytes.
uint64_t buffer_key(const void* data, size_t len);

// Keeps only the bits of `mask` of every hash (all ones by default), so
// that tests can make different contents collide.
void set_hash_mask(uint64_t mask);
uint64_t hash_mask();

// hash_add takes whole stripes with AVX2 where the processor has it
// (chosen at start), else with portable code; the two give the same
// hashes. Tests pick one: 0 for the portable code, 1 for AVX2, which
// returns 0 and changes nothing where the processor lacks it.
int set_hash_avx2(int on);

// Scratch for split_buffers: one entry per buffer.
struct split_entry {
  uint64_t hash;
  uint32_t pos;
  uint32_t class_id;
};

// Sorts the `count` buffers (`len` bytes each, `stride` apart from `base`)
// into classes of equal bytes: class_of[k] is the class of buffer k,
// numbered from 0. Returns the number of classes. `scratch` holds
// `count` entries.
uint32_t split_buffers(const unsigned char* base, size_t stride, size_t len, uint32_t count,
                       uint32_t* class_of, split_entry* scratch);
