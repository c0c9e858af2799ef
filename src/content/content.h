// Content checks: the CRC-32 of a whole file and the byte-by-byte
// comparison of two files. Both open the files themselves and close them
// before returning; under `verbose` both write their diagnostic lines.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t COMPARE_CHUNK = 49152;

// CRC-32 (ISO-HDLC: reflected polynomial 0xEDB88320, initial value and
// final complement all ones) over `len` bytes, continuing from `crc`
// (0 for a fresh checksum).
uint32_t crc32_update(uint32_t crc, const void* data, size_t len);

// The same, one table lookup per byte: the reference for tests and benchmarks.
uint32_t crc32_bytewise(uint32_t crc, const void* data, size_t len);

// Checksum of the file's contents; 0 when it cannot be opened (nothing is
// written then). A read error ends the data like the end of the file.
// Under `verbose` writes "%10lu %s\n" with the checksum and the path.
uint32_t file_crc32(const char* path);

// 1 when the two files have the same length and bytes, 0 when they differ,
// a read fails, or either cannot be opened; in that last case "failed\n"
// is written whether or not `verbose` is set. Under `verbose` the line is
// "comparing %s / %s ... " followed by "identical\n", "differs\n" or "failed\n".
int compare_files(const char* path_a, const char* path_b);

// Opens `path` for reading as a regular file (a FIFO or device put in a
// listed file's place is refused rather than blocking). Returns the
// descriptor or -1; stores the file's current size in *size when asked.
int open_regular(const char* path, uint64_t* size = nullptr);

// A 64-bit hash of `len` bytes for splitting sets of candidates. Equal
// bytes give equal hashes; unequal hashes prove the bytes differ.
uint64_t block_hash(const void* data, size_t len, uint64_t seed);

