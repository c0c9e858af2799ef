// Telling contents apart in memory, without files: a 128-bit hash of
// bytes, whole or fed in pieces, and the split of equal-length buffers
// into classes of equal bytes.
#pragma once

#include <cstddef>
#include <cstdint>

// The hash of contents is XXH3-128 with seed 0, as the xxHash library
// defines and publishes it, so that a hash kept on disk stays comparable
// from one build to the next: out[0] is its low 64 bits, out[1] its high
// 64 (under the default mask, below). Equal bytes give equal hashes however they are cut into pieces and
// whichever way they are fed; unequal hashes prove the bytes differ.
//
// The state of a hash fed in pieces: XXH3's streaming state, 576 bytes
// aligned to 64. It is meant for the stack of the call that feeds it.
struct hash128 {
  alignas(64) unsigned char state[576];
};
void hash_start(hash128& h);
void hash_add(hash128& h, const void* data, size_t len);
// The 128 bits of everything fed since hash_start.
void hash_end(const hash128& h, uint64_t out[2]);
// The same 128 bits of bytes held whole, in one call.
void hash_bytes(const void* data, size_t len, uint64_t out[2]);

// The 64-bit key split_buffers sorts buffers by: out[0] of hash_bytes.
uint64_t buffer_key(const void* data, size_t len);

// Keeps only the bits of `mask` of every hash (all ones by default), so
// that tests can make different contents collide.
void set_hash_mask(uint64_t mask);
uint64_t hash_mask();

// The hash is built twice: for any processor of the architecture, and on
// x86-64 for processors with AVX2, which is taken where the processor has
// it (chosen at start). The two give the same hashes. Tests pick one: 0
// for the first, 1 for AVX2, which returns 0 and changes nothing where
// the processor lacks it.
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
