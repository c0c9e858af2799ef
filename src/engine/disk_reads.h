// Whether this process's reads come from the disk or from memory, as the
// kernel counts what it fetched from storage for the process
// (/proc/self/io, read_bytes) beside the bytes the reader asked for.
#pragma once

#include <cstdint>

// What the process has fetched from storage so far, in bytes; 0 when the
// kernel does not say.
uint64_t disk_bytes_fetched();

// 1 when at least half the `bytes_read` since a count of `fetched_then`
// (disk_bytes_fetched) were fetched from storage since then, else 0.
int reads_came_from_disk(uint64_t fetched_then, uint64_t bytes_read);
