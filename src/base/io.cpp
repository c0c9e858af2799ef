/*
 * Each loop carries `done` forward until the request is met, restarts after EINTR and stops at a
 * zero return or an error. For the reads, a count below `len` with *err untouched therefore means
 * the end of the file.
 */
#include "base/io.h"

#include <cerrno>
#include <sys/uio.h>
#include <unistd.h>

size_t read_full(int fd, void* buf, size_t len, int* err) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = read(fd, static_cast<char*>(buf) + done, len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) *err = errno;
    if (n <= 0) break;
    done += size_t(n);
  }
  return done;
}

size_t pread_full(int fd, void* buf, size_t len, uint64_t offset, int* err) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = pread(fd, static_cast<char*>(buf) + done, len - done, off_t(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) *err = errno;
    if (n <= 0) break;
    done += size_t(n);
  }
  return done;
}

size_t pread_full_and_one(int fd, void* buf, size_t len, unsigned char* beyond, uint64_t offset, int* err) {
  size_t done = 0;
  while (done < len) {
    // After a partial read only the rest is asked for: with `len` 10 and 4 bytes read, the next
    // call wants 6 at offset + 4, then the extra one.
    iovec parts[2] = {{static_cast<char*>(buf) + done, len - done}, {beyond, 1}};
    ssize_t n = preadv(fd, parts, 2, off_t(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) *err = errno;
    if (n <= 0) break;
    done += size_t(n);
  }
  return done;
}

size_t write_full(int fd, const void* buf, size_t len, uint64_t offset, int* err) {
  size_t done = 0;
  while (done < len) {
    const char* p = static_cast<const char*>(buf) + done;
    // write advances the file position by itself, while pwrite needs `done` added.
    ssize_t n = offset == NO_OFFSET ? write(fd, p, len - done) : pwrite(fd, p, len - done, off_t(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) *err = errno;
    if (n <= 0) break;
    done += size_t(n);
  }
  return done;
}
