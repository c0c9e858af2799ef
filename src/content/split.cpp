#include "content/split.h"

#include <algorithm>
#include <cstring>

#include "content/split_avx2.h"

// The library inlined, built for any processor of the architecture (on
// x86-64, SSE2); split_avx2.cpp holds the AVX2 build.
#define XXH_INLINE_ALL
#include <xxhash.h>

namespace {

uint64_t mask_bits = ~uint64_t(0);

static_assert(sizeof(XXH3_state_t) <= sizeof(hash128::state) && alignof(XXH3_state_t) <= alignof(hash128),
              "hash128 holds an XXH3 streaming state");

XXH3_state_t* xxh3_state(hash128& h) { return reinterpret_cast<XXH3_state_t*>(h.state); }
const XXH3_state_t* xxh3_state(const hash128& h) { return reinterpret_cast<const XXH3_state_t*>(h.state); }

void store(XXH128_hash_t h, uint64_t out[2]) {
  out[0] = h.low64;
  out[1] = h.high64;
}

void keep_mask(uint64_t out[2]) {
  out[0] &= mask_bits;
  out[1] &= mask_bits;
}

int avx2_present() {
#if defined(__x86_64__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") ? 1 : 0;
#else
  return 0;
#endif
}

// Chosen once, before main: the engine's threads only read it.
int use_avx2 = avx2_present();

// Buffers that differ mostly do so in their first bytes: they are hashed
// by their first PREFIX bytes, and only those that agree there whole.
constexpr size_t PREFIX = 256;

void sort_entries(split_entry* begin, split_entry* end) {
  std::sort(begin, end, [](const split_entry& x, const split_entry& y) {
    return x.hash != y.hash ? x.hash < y.hash : x.pos < y.pos;
  });
}

// Each run of entries of equal hash is given the hashes of its buffers
// whole and sorted again.
void hash_runs_whole(const unsigned char* base, size_t stride, size_t len, uint32_t count, split_entry* e) {
  for (uint32_t i = 0; i < count;) {
    uint32_t j = i + 1;
    while (j < count && e[j].hash == e[i].hash) j++;
    if (j - i > 1) {
      for (uint32_t k = i; k < j; k++) e[k].hash = buffer_key(base + e[k].pos * stride, len);
      sort_entries(e + i, e + j);
    }
    i = j;
  }
}

// Hashes of the buffers, then the buffers of equal hash told apart by
// their bytes: each gets the class of the first equal one before it.
uint32_t classify(const unsigned char* base, size_t stride, size_t len, uint32_t count, uint32_t* class_of,
                  split_entry* e) {
  size_t first = std::min(len, PREFIX);
  for (uint32_t k = 0; k < count; k++) e[k] = split_entry{buffer_key(base + k * stride, first), k, 0};
  sort_entries(e, e + count);
  if (len > first) hash_runs_whole(base, stride, len, count, e);
  uint32_t classes = 0;
  for (uint32_t i = 0; i < count;) {
    uint32_t j = i + 1;
    while (j < count && e[j].hash == e[i].hash) j++;
    uint32_t first_class = classes;
    for (uint32_t k = i; k < j; k++) {
      const unsigned char* bytes = base + e[k].pos * stride;
      // The heads of this run's classes come in the order of their numbers.
      uint32_t c = classes, head = first_class;
      for (uint32_t h = i; h < k && head < classes; h++) {
        if (e[h].class_id != head) continue;
        if (memcmp(base + e[h].pos * stride, bytes, len) == 0) {
          c = head;
          break;
        }
        head++;
      }
      e[k].class_id = c;
      class_of[e[k].pos] = c;
      if (c == classes) classes++;
    }
    i = j;
  }
  return classes;
}

}  // namespace

void hash_start(hash128& h) {
  if (use_avx2)
    xxh3_start_avx2(h.state);
  else
    XXH3_128bits_reset(xxh3_state(h));
}

void hash_add(hash128& h, const void* data, size_t len) {
  if (use_avx2)
    xxh3_add_avx2(h.state, data, len);
  else
    XXH3_128bits_update(xxh3_state(h), data, len);
}

void hash_end(const hash128& h, uint64_t out[2]) {
  if (use_avx2)
    xxh3_end_avx2(h.state, out);
  else
    store(XXH3_128bits_digest(xxh3_state(h)), out);
  keep_mask(out);
}

void hash_bytes(const void* data, size_t len, uint64_t out[2]) {
  if (use_avx2)
    xxh3_bytes_avx2(data, len, out);
  else
    store(XXH3_128bits(data, len), out);
  keep_mask(out);
}

uint64_t buffer_key(const void* data, size_t len) {
  uint64_t out[2];
  hash_bytes(data, len, out);
  return out[0];
}

void set_hash_mask(uint64_t mask) { mask_bits = mask; }

uint64_t hash_mask() { return mask_bits; }

int set_hash_avx2(int on) {
  if (on && !avx2_present()) return 0;
  use_avx2 = on;
  return 1;
}

uint32_t split_buffers(const unsigned char* base, size_t stride, size_t len, uint32_t count, uint32_t* class_of,
                       split_entry* scratch) {
  // Block by block, so that the first member's block is compared with
  // every other's while it is still in the nearest cache.
  constexpr size_t BLOCK = 16 << 10;
  bool all_equal = true;
  for (size_t at = 0; at < len && all_equal; at += BLOCK) {
    size_t n = std::min(BLOCK, len - at);
    for (uint32_t k = 1; k < count && all_equal; k++) all_equal = memcmp(base + at, base + k * stride + at, n) == 0;
  }
  if (all_equal) {
    for (uint32_t k = 0; k < count; k++) class_of[k] = 0;
    return count > 0 ? 1 : 0;
  }
  return classify(base, stride, len, count, class_of, scratch);
}
