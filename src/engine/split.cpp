#include "engine/split.h"

#include <algorithm>
#include <cstring>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

// Each 64-byte stripe goes into eight independent lanes with one
// 32x32-bit multiply a word, its words keyed by the stripe's place (a word
// moved elsewhere changes the hash); every 16 stripes the lanes are
// scrambled, so that the bits spread across the whole state. A stripe's
// key is K3 times its number from 1, plus K4 times the lane.
//
// Adds `count` stripes from `p` to the lanes, the first being stripe
// number `stripes` of the stream. Plain code, for any processor.
void add_stripes_portable(uint64_t lane[8], const unsigned char* p, size_t count, uint64_t stripes) {
  uint64_t acc[8];  // a local: the bytes cannot alias it
  memcpy(acc, lane, sizeof acc);
  uint64_t key = K3 * (stripes + 1);
  while (count > 0) {
    // The stripes up to the next scramble, then the scramble if reached.
    size_t run = 16 - size_t(stripes % 16);
    if (run > count) run = count;
    for (size_t s = 0; s < run; s++, p += 64, key += K3) {
      uint64_t w[8];
      memcpy(w, p, 64);
      for (int i = 0; i < 8; i++) {
        uint64_t k = w[i] ^ (key + uint64_t(i) * K4);
        acc[i] += w[i ^ 1] + (k & 0xFFFFFFFFu) * (k >> 32);
      }
    }
    stripes += run;
    count -= run;
    if (stripes % 16 == 0)
      for (int i = 0; i < 8; i++) acc[i] = (acc[i] ^ (acc[i] >> 47) ^ K2) * 0x9E3779B1u;
  }
  memcpy(lane, acc, sizeof acc);
}

#if defined(__x86_64__)
// The same sums as add_stripes_portable, four lanes to a register: the
// multiply is _mm256_mul_epu32, and w[i ^ 1] a swap of the 64-bit halves
// of each 128 bits.
__attribute__((target("avx2"))) void add_stripes_avx2(uint64_t lane[8], const unsigned char* p, size_t count,
                                                      uint64_t stripes) {
  __m256i acc0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lane));
  __m256i acc1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lane + 4));
  const __m256i start = _mm256_set1_epi64x(int64_t(K3 * (stripes + 1)));
  __m256i key0 = _mm256_add_epi64(start, _mm256_set_epi64x(int64_t(3 * K4), int64_t(2 * K4), int64_t(K4), 0));
  __m256i key1 = _mm256_add_epi64(
      start, _mm256_set_epi64x(int64_t(7 * K4), int64_t(6 * K4), int64_t(5 * K4), int64_t(4 * K4)));
  const __m256i step = _mm256_set1_epi64x(int64_t(K3));
  const __m256i k2 = _mm256_set1_epi64x(int64_t(K2)), prime = _mm256_set1_epi64x(0x9E3779B1);
  for (size_t s = 0; s < count; s++, p += 64) {
    __m256i w0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    __m256i w1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    __m256i k0 = _mm256_xor_si256(w0, key0), k1 = _mm256_xor_si256(w1, key1);
    __m256i m0 = _mm256_mul_epu32(k0, _mm256_srli_epi64(k0, 32));
    __m256i m1 = _mm256_mul_epu32(k1, _mm256_srli_epi64(k1, 32));
    acc0 = _mm256_add_epi64(acc0, _mm256_add_epi64(_mm256_shuffle_epi32(w0, 0x4E), m0));
    acc1 = _mm256_add_epi64(acc1, _mm256_add_epi64(_mm256_shuffle_epi32(w1, 0x4E), m1));
    key0 = _mm256_add_epi64(key0, step);
    key1 = _mm256_add_epi64(key1, step);
    if ((stripes + s + 1) % 16 != 0) continue;
    // x * 0x9E3779B1 in 64 bits: the low half's product plus the high
    // half's shifted up.
    __m256i x0 = _mm256_xor_si256(_mm256_xor_si256(acc0, _mm256_srli_epi64(acc0, 47)), k2);
    __m256i x1 = _mm256_xor_si256(_mm256_xor_si256(acc1, _mm256_srli_epi64(acc1, 47)), k2);
    acc0 = _mm256_add_epi64(_mm256_mul_epu32(x0, prime),
                            _mm256_slli_epi64(_mm256_mul_epu32(_mm256_srli_epi64(x0, 32), prime), 32));
    acc1 = _mm256_add_epi64(_mm256_mul_epu32(x1, prime),
                            _mm256_slli_epi64(_mm256_mul_epu32(_mm256_srli_epi64(x1, 32), prime), 32));
  }
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(lane), acc0);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(lane + 4), acc1);
}
#endif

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

uint64_t buffer_key(const void* data, size_t len) {
  hash128 h;
  hash_start(h);
  hash_add(h, data, len);
  uint64_t a = len * K1;  // the first half of hash_end's, alone
  for (int i = 0; i < 8; i++) a = mix_lane(a, h.lane[i]);
  return finish(a) & mask_bits;
}

void hash_start(hash128& h) {
  h = hash128{{K1, K2, K3, K4, ~K1, ~K2, ~K3, ~K4}, 0};
}

void hash_add(hash128& h, const void* data, size_t len) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  size_t count = len / 64;
  if (count > 0) {
#if defined(__x86_64__)
    if (use_avx2)
      add_stripes_avx2(h.lane, p, count, h.stripes);
    else
#endif
      add_stripes_portable(h.lane, p, count, h.stripes);
    h.stripes += count;
    p += count * 64;
    len -= count * 64;
  }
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

int set_hash_avx2(int on) {
  if (on && !avx2_present()) return 0;
  use_avx2 = on;
  return 1;
}

uint64_t hash_mask() { return mask_bits; }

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
