// The buffers that reads fill, mapped straight from the system rather
// than taken from the allocator: the kernel fills some of them through a
// ring, unseen by the allocator and by memory checkers. Their bytes are
// counted in the budget by whoever maps them.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t HUGE_PAGE = 2 << 20;

// Maps a buffer of `bytes`; null when the system has none. With
// `populate` its pages are put in place at once, on huge pages from a
// huge page on where the system allows.
unsigned char* map_buffer(size_t bytes, bool populate);

// Unmaps a buffer of `bytes` that map_buffer made; null is left alone.
void unmap_buffer(unsigned char* p, size_t bytes);

// Buffers mapped for reading since the start of the process, for tests.
uint64_t buffers_mapped();
