#include "engine/split.h"

#include <algorithm>
#include <cstring>

#include "content/content.h"

namespace {

constexpr uint64_t K1 = 0x9E3779B97F4A7C15u, K2 = 0xC2B2AE3D27D4EB4Fu;
constexpr uint64_t K3 = 0x165667B19E3779F9u, K4 = 0x85EBCA77C2B2AE63u;
uint64_t mask_bits = ~uint64_t(0);

uint64_t rotate(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

uint64_t mix_lane(uint64_t acc, uint64_t word) {
  acc ^= word * K2;
  return rotate(acc, 31) * K1;
}

uint64_t finish(uint64_t x) {
  x ^= x >> 33;
  x *= 0xFF51AFD7ED558CCDu;
  x ^= x >> 33;
  x *= 0xC4CEB9FE1A85EC53u;
  return x ^ (x >> 33);
}

// Hashes of the buffers, then the buffers of equal hash told apart by
// their bytes: each gets the class of the first equal one before it.
uint32_t classify(const unsigned char* base, size_t stride, size_t len, uint32_t count, uint32_t* class_of,
                  split_entry* e) {
  for (uint32_t k = 0; k < count; k++) e[k] = split_entry{block_hash(base + k * stride, len, 0) & mask_bits, k, 0};
  std::sort(e, e + count, [](const split_entry& x, const split_entry& y) {
    return x.hash != y.hash ? x.hash < y.hash : x.pos < y.pos;
  });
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
  h = hash128{{K1, K2, K3, K4, ~K1, ~K2, ~K3, ~K4}, 0};
}

// Each 64-byte stripe goes into eight independent lanes with one
// 32x32-bit multiply a word, its words keyed by the stripe's place (a word
// moved elsewhere changes the hash); every 16 stripes the lanes are
// scrambled, so that the bits spread across the whole state. About as
// fast as the copy out of the page cache.
void hash_add(hash128& h, const void* data, size_t len) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  uint64_t stripes = h.stripes;  // a local: the bytes cannot alias it
  for (; len >= 64; p += 64, len -= 64) {
    uint64_t w[8];
    memcpy(w, p, 64);
    uint64_t key = K3 * (stripes + 1);
    for (int i = 0; i < 8; i++) {
      uint64_t k = w[i] ^ (key + uint64_t(i) * K4);
      h.lane[i] += w[i ^ 1] + (k & 0xFFFFFFFFu) * (k >> 32);
    }
    if (++stripes % 16 == 0)
      for (int i = 0; i < 8; i++) h.lane[i] = (h.lane[i] ^ (h.lane[i] >> 47) ^ K2) * 0x9E3779B1u;
  }
  h.stripes = stripes;
  if (len == 0) return;
  uint64_t tail[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  memcpy(tail, p, len);
  for (int i = 0; i < 8; i++) h.lane[i] = mix_lane(h.lane[i], tail[i] ^ len);
  h.stripes++;
}

void hash_end(const hash128& h, uint64_t length, uint64_t out[2]) {
  uint64_t a = length * K1, b = ~length * K2;
  for (int i = 0; i < 8; i++) {
    a = mix_lane(a, h.lane[i]);
    b = mix_lane(b, h.lane[7 - i] + uint64_t(i));
  }
  out[0] = finish(a) & mask_bits;
  out[1] = finish(b ^ a) & mask_bits;
}

void set_hash_mask(uint64_t mask) { mask_bits = mask; }

uint64_t hash_mask() { return mask_bits; }

uint32_t split_buffers(const unsigned char* base, size_t stride, size_t len, uint32_t count, uint32_t* class_of,
                       split_entry* scratch) {
  bool all_equal = true;
  for (uint32_t k = 1; k < count && all_equal; k++) all_equal = memcmp(base, base + k * stride, len) == 0;
  if (all_equal) {
    for (uint32_t k = 0; k < count; k++) class_of[k] = 0;
    return count > 0 ? 1 : 0;
  }
  return classify(base, stride, len, count, class_of, scratch);
}
