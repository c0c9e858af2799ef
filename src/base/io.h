// Whole reads and writes on descriptors: the one place that retries a
// call cut short by a signal or a partial transfer.
#pragma once

#include <cstddef>
#include <cstdint>

// Reads until `len` bytes, the end of the file or an error. Returns the
// count read; *err is set to the errno of a failed read, else left alone.
size_t read_full(int fd, void* buf, size_t len, int* err);

// The same at `offset`, without moving the file position.
size_t pread_full(int fd, void* buf, size_t len, uint64_t offset, int* err);

// Reads `len` bytes at `offset` into `buf` and, in the same call, one
// more into *beyond, to learn whether the file ends there: returns len + 1
// when it goes on, len when it ends there (a read that stops at `len` is
// taken for the end), less when it ends earlier or on an error. `len`
// is at least 1.
size_t pread_full_and_one(int fd, void* buf, size_t len, unsigned char* beyond, uint64_t offset, int* err);

// Writes `len` bytes (at `offset` when it is not NO_OFFSET). Returns the
// count written; *err is set to the errno of a failed write.
constexpr uint64_t NO_OFFSET = UINT64_MAX;
size_t write_full(int fd, const void* buf, size_t len, uint64_t offset, int* err);
