#include "content/content.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/io.h"
#include "base/settings.h"

namespace {

// Slicing-by-8 tables: crc_table[0] is the classic byte table; table k
// advances a byte that lies k positions further on.
struct crc_tables {
  uint32_t t[8][256];
  constexpr crc_tables() : t() {
    for (uint32_t n = 0; n < 256; n++) {
      uint32_t c = n;
      for (int k = 0; k < 8; k++) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[0][n] = c;
    }
    for (uint32_t n = 0; n < 256; n++)
      for (int k = 1; k < 8; k++) t[k][n] = t[0][t[k - 1][n] & 0xFF] ^ (t[k - 1][n] >> 8);
  }
};
constexpr crc_tables crc_table;
static_assert(crc_table.t[0][1] == 0x77073096u);

// Files are read in large blocks; a multiple of COMPARE_CHUNK so that the
// pass structure of the comparison keeps its end-of-file rules.
constexpr size_t READ_BLOCK = 8 * COMPARE_CHUNK;
alignas(4096) unsigned char buffer_a[READ_BLOCK];
alignas(4096) unsigned char buffer_b[READ_BLOCK];

}  // namespace

uint32_t crc32_bytewise(uint32_t crc, const void* data, size_t len) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  crc = ~crc;
  while (len--) crc = crc_table.t[0][(crc ^ *p++) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

uint32_t crc32_update(uint32_t crc, const void* data, size_t len) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  crc = ~crc;
  while (len >= 8) {
    uint32_t lo, hi;
    memcpy(&lo, p, 4);
    memcpy(&hi, p + 4, 4);
    lo ^= crc;  // little-endian host
    crc = crc_table.t[7][lo & 0xFF] ^ crc_table.t[6][(lo >> 8) & 0xFF] ^
          crc_table.t[5][(lo >> 16) & 0xFF] ^ crc_table.t[4][lo >> 24] ^
          crc_table.t[3][hi & 0xFF] ^ crc_table.t[2][(hi >> 8) & 0xFF] ^
          crc_table.t[1][(hi >> 16) & 0xFF] ^ crc_table.t[0][hi >> 24];
    p += 8;
    len -= 8;
  }
  while (len--) crc = crc_table.t[0][(crc ^ *p++) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

int open_regular(const char* path, uint64_t* size) {
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return -1;
  }
  if (size != nullptr) *size = uint64_t(st.st_size);
  return fd;
}

uint64_t block_hash(const void* data, size_t len, uint64_t seed) {
  // Four independent multiply-xor lanes over 32-byte strides, folded at
  // the end; quick to compute and well spread, but not a proof of equality.
  constexpr uint64_t k1 = 0x9E3779B97F4A7C15u, k2 = 0xC2B2AE3D27D4EB4Fu;
  const unsigned char* p = static_cast<const unsigned char*>(data);
  uint64_t h[4] = {seed ^ k1, seed ^ k2, seed + k1, seed - k2};
  auto mix = [](uint64_t acc, uint64_t w) {
    acc ^= w * k2;
    acc = (acc << 31) | (acc >> 33);
    return acc * k1;
  };
  size_t n = len;
  while (n >= 32) {
    uint64_t w[4];
    memcpy(w, p, 32);
    for (int i = 0; i < 4; i++) h[i] = mix(h[i], w[i]);
    p += 32;
    n -= 32;
  }
  uint64_t tail[4] = {0, 0, 0, 0};
  memcpy(tail, p, n);
  for (int i = 0; i < 4; i++) h[i] = mix(h[i], tail[i]);
  uint64_t r = h[0] ^ ((h[1] << 17) | (h[1] >> 47)) ^ ((h[2] << 29) | (h[2] >> 35)) ^
               ((h[3] << 43) | (h[3] >> 21)) ^ uint64_t(len);
  r ^= r >> 33;
  r *= 0xFF51AFD7ED558CCDu;
  r ^= r >> 33;
  return r;
}

uint32_t file_crc32(const char* path) {
  int fd = open_regular(path);
  if (fd < 0) return 0;
  posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  uint32_t crc = 0;
  int failed = 0;
  for (;;) {
    size_t n = read_full(fd, buffer_a, READ_BLOCK, &failed);
    crc = crc32_update(crc, buffer_a, n);
    if (n < READ_BLOCK || failed) break;
  }
  close(fd);
  if (verbose) {
    fprintf(stderr, "%10lu %s\n", static_cast<unsigned long>(crc), path);
    fflush(stderr);
  }
  return crc;
}

int compare_files(const char* path_a, const char* path_b) {
  if (verbose) {
    fprintf(stderr, "comparing %s / %s ... ", path_a, path_b);
    fflush(stderr);
  }
  int fd_a = open_regular(path_a);
  int fd_b = open_regular(path_b);
  if (fd_a < 0 || fd_b < 0) {
    fputs("failed\n", stderr);
    if (fd_a >= 0) close(fd_a);
    if (fd_b >= 0) close(fd_b);
    return 0;
  }
  posix_fadvise(fd_a, 0, 0, POSIX_FADV_SEQUENTIAL);
  posix_fadvise(fd_b, 0, 0, POSIX_FADV_SEQUENTIAL);
  // A pass ends a file when it delivers less than it asked for, as a
  // buffered stream's end-of-file indicator would; the loop stops before
  // the next pass once either file has ended.
  int result = 1;
  int ended_a = 0, ended_b = 0;
  while (!ended_a && !ended_b) {
    int failed_a = 0, failed_b = 0;
    size_t n_a = read_full(fd_a, buffer_a, READ_BLOCK, &failed_a);
    size_t n_b = read_full(fd_b, buffer_b, READ_BLOCK, &failed_b);
    if (failed_a || failed_b || n_a != n_b || memcmp(buffer_a, buffer_b, n_a) != 0) {
      result = 0;
      break;
    }
    ended_a = n_a < READ_BLOCK;
    ended_b = n_b < READ_BLOCK;
  }
  close(fd_a);
  close(fd_b);
  if (verbose) {
    fputs(result ? "identical\n" : "differs\n", stderr);
    fflush(stderr);
  }
  return result;
}
