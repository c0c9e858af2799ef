// XXH3-128 built for processors with AVX2 (split_avx2.cpp alone is
// compiled for them): split.cpp calls these only where the processor has
// it. `state` is a hash128's state; the functions are the library's
// streaming and one-call ones.
#pragma once

#include <cstddef>
#include <cstdint>

void xxh3_start_avx2(void* state);
void xxh3_add_avx2(void* state, const void* data, size_t len);
void xxh3_end_avx2(const void* state, uint64_t out[2]);
void xxh3_bytes_avx2(const void* data, size_t len, uint64_t out[2]);
