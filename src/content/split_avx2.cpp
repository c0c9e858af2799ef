#include "content/split_avx2.h"

#if defined(__x86_64__)
#if !defined(__AVX2__)
#error "split_avx2.cpp is compiled for processors with AVX2 (-mavx2)"
#endif

// The library builds its AVX2 code at -O2 under GCC (GCC's -O3 unrolls
// it too far), and GCC inlines nothing across a change of level: these
// callers take the same level, or the library's short paths become calls
// and run at half speed.
#if defined(__GNUC__) && !defined(__clang__) && defined(__OPTIMIZE__) && !defined(__OPTIMIZE_SIZE__)
#pragma GCC optimize("-O2")
#endif

// The whole library inlined here, its functions static to this file, so
// that its AVX2 code is never taken for the build of split.cpp; nothing
// else is included after the pragma for the same reason.
#define XXH_INLINE_ALL
#include <xxhash.h>

void xxh3_start_avx2(void* state) { XXH3_128bits_reset(static_cast<XXH3_state_t*>(state)); }

void xxh3_add_avx2(void* state, const void* data, size_t len) {
  XXH3_128bits_update(static_cast<XXH3_state_t*>(state), data, len);
}

void xxh3_end_avx2(const void* state, uint64_t out[2]) {
  XXH128_hash_t h = XXH3_128bits_digest(static_cast<const XXH3_state_t*>(state));
  out[0] = h.low64;
  out[1] = h.high64;
}

void xxh3_bytes_avx2(const void* data, size_t len, uint64_t out[2]) {
  XXH128_hash_t h = XXH3_128bits(data, len);
  out[0] = h.low64;
  out[1] = h.high64;
}
#else
// No AVX2 build elsewhere: split.cpp never takes it.
void xxh3_start_avx2(void*) { __builtin_trap(); }
void xxh3_add_avx2(void*, const void*, size_t) { __builtin_trap(); }
void xxh3_end_avx2(const void*, uint64_t[2]) { __builtin_trap(); }
void xxh3_bytes_avx2(const void*, size_t, uint64_t[2]) { __builtin_trap(); }
#endif
