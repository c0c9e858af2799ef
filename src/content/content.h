// Content checks: the CRC-32 of a whole file and the byte-by-byte
// comparison of two files. Both open the files themselves and close them
// before returning; under `verbose` both write their diagnostic lines.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

constexpr size_t COMPARE_CHUNK = 49152;

// CRC-32 (ISO-HDLC: reflected polynomial 0xEDB88320, initial value and
// final complement all ones) over `len` bytes, continuing from `crc`
// (0 for a fresh checksum).
uint32_t crc32_update(uint32_t crc, const void* data, size_t len);

// The same, one table lookup per byte: the reference for tests and benchmarks.
uint32_t crc32_bytewise(uint32_t crc, const void* data, size_t len);

// Files are never read past `size`, the size recorded for them when they
// were listed: a file of size 0 is opened but not read. A file that cannot
// be opened for a reason of its own (missing, not readable, not a regular
// file, a read error) has its errno kept for content_failure; when the
// program itself is short of descriptors or memory (EMFILE, ENFILE,
// ENOMEM) that is said as a shortfall ("cannot open %s: %s") instead, under
// `verbose` each time, else the first time only.

// Checksum of the first `size` bytes of the file; 0 when it cannot be
// opened (nothing else is written then). A read error ends the data like
// the end of the file. Under `verbose` writes "%10lu %s\n".
uint32_t file_crc32(const char* path, uint64_t size);

// 1 when both files are `size` bytes long and hold the same bytes; 0 when
// they differ (a length other than `size` is a change: "differs"), a read
// fails, or either cannot be opened. When a file's own failure stops the
// comparison, "failed\n" is written whether or not `verbose` is set. Under
// `verbose` the line is "comparing %s / %s ... " followed by
// "identical\n", "differs\n" or "failed\n".
int compare_files(const char* path_a, const char* path_b, uint64_t size);

// The errno of a file's own failure in the last file_crc32 (`which` 0) or
// compare_files (0 for path_a, 1 for path_b); 0 when it had none.
int content_failure(int which);

// Opens `path` for reading as a regular file (a FIFO or device put in a
// listed file's place is refused rather than blocking). Returns the
// descriptor or -1 with errno set (EINVAL for a file that is not a
// regular one); stores the file's current size in *size when asked.
int open_regular(const char* path, uint64_t* size = nullptr);

// The same, storing the file's whole status through `st`.
int open_regular_stat(const char* path, struct stat* st);

// 1 when an open failed for the program's own lack of descriptors or
// memory (EMFILE, ENFILE, ENOMEM): no property of the file.
bool is_shortage(int err);
