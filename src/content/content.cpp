#include "content/content.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/io.h"
#include "base/settings.h"
#include "base/shortfall.h"
#include "base/trace.h"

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

int open_regular_stat(const char* path, struct stat* st) {
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return -1;
  int err = fstat(fd, st) != 0 ? errno : S_ISREG(st->st_mode) ? 0 : EINVAL;
  if (err != 0) {
    close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

int open_regular(const char* path, uint64_t* size) {
  struct stat st;
  int fd = open_regular_stat(path, &st);
  if (fd >= 0 && size != nullptr) *size = uint64_t(st.st_size);
  return fd;
}

bool is_shortage(int err) { return err == EMFILE || err == ENFILE || err == ENOMEM; }

namespace {

// The errno of each file's own failure in the last check: 0 for the
// checksum's file or the comparison's first, 1 for its second.
int failure[2];
int shortage_said = 0;


// The program's own lack of descriptors or memory is no property of the
// file: it is said (every time under -v, where it ends the trace line,
// else the first time only) and never recorded as the file's failure.
void say_shortage(const char* path, int err) {
  if (verbose || !shortage_said)
    say_shortfall("cannot open %s: %s", path, strerror(err));
  else
    mark_shortfall();
  shortage_said = 1;
}

// Opens the file of a check: its descriptor, or -1 with the failure
// recorded in failure[which] or said as a shortage.
int open_checked(const char* path, int which, uint64_t* length) {
  int fd = open_regular(path, length);
  if (fd >= 0) {
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return fd;
  }
  int err = errno;
  if (is_shortage(err))
    say_shortage(path, err);
  else
    failure[which] = err;
  return -1;
}

size_t next_read(uint64_t done, uint64_t size) { return size_t(std::min<uint64_t>(READ_BLOCK, size - done)); }

// 1 when both descriptors give the same first `size` bytes. A read error
// (recorded as that file's failure) or a file that ends early differs.
int same_bytes(int fd_a, int fd_b, uint64_t size) {
  for (uint64_t done = 0; done < size;) {
    size_t want = next_read(done, size);
    int err_a = 0, err_b = 0;
    size_t n_a = read_full(fd_a, buffer_a, want, &err_a);
    size_t n_b = read_full(fd_b, buffer_b, want, &err_b);
    if (err_a != 0) failure[0] = err_a;
    if (err_b != 0) failure[1] = err_b;
    if (n_a != want || n_b != want || memcmp(buffer_a, buffer_b, want) != 0) return 0;
    done += want;
  }
  return 1;
}

}  // namespace

int content_failure(int which) { return failure[which]; }

uint32_t file_crc32(const char* path, uint64_t size) {
  failure[0] = failure[1] = 0;
  int fd = open_checked(path, 0, nullptr);
  if (fd < 0) return 0;
  // Never past the recorded size: a file that has grown since is cut
  // there, and a file of size 0 is not read at all.
  uint32_t crc = 0;
  for (uint64_t done = 0; done < size;) {
    size_t want = next_read(done, size);
    int err = 0;
    size_t n = read_full(fd, buffer_a, want, &err);
    crc = crc32_update(crc, buffer_a, n);
    done += n;
    if (err != 0) failure[0] = err;
    if (n < want) break;
  }
  close(fd);
  if (verbose) trace("%10lu %s\n", static_cast<unsigned long>(crc), path);
  return crc;
}

int compare_files(const char* path_a, const char* path_b, uint64_t size) {
  failure[0] = failure[1] = 0;
  if (verbose) trace("comparing %s / %s ... ", path_a, path_b);
  uint64_t length_a = 0, length_b = 0;
  int fd_a = open_checked(path_a, 0, &length_a);
  int fd_b = open_checked(path_b, 1, &length_b);
  if (fd_a < 0 || fd_b < 0) {
    if (failure[0] != 0 || failure[1] != 0) trace("failed\n");
    if (fd_a >= 0) close(fd_a);
    if (fd_b >= 0) close(fd_b);
    return 0;
  }
  // A length other than the recorded size means the file changed since it
  // was listed; it is then never read.
  int result = length_a == size && length_b == size && same_bytes(fd_a, fd_b, size);
  close(fd_a);
  close(fd_b);
  if (verbose) trace(result ? "identical\n" : "differs\n");
  return result;
}
