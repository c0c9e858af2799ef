/*
 * Gathers output in one unlocked static buffer, written out when more bytes arrive and find it
 * full, or at an explicit out_flush, which the last partial buffer needs.
 */
#include "groups/report_out.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "base/io.h"

namespace {

char out_buffer[1 << 16];
unsigned long out_used = 0;
int out_errno = 0;

}  // namespace

int out_flush() {
  if (out_errno == 0 && out_used > 0) {
    int err = 0;
    // A short write that reports no errno becomes EIO, since zero means no failure.
    if (write_full(STDOUT_FILENO, out_buffer, out_used, NO_OFFSET, &err) < out_used) out_errno = err ? err : EIO;
  }
  out_used = 0;
  return out_errno == 0;
}

void out_write(const char* data, unsigned long len) {
  while (len > 0 && out_errno == 0) {
    if (out_used == sizeof out_buffer && !out_flush()) return;
    unsigned long n = sizeof out_buffer - out_used;
    if (n > len) n = len;
    memcpy(out_buffer + out_used, data, n);
    out_used += n;
    data += n;
    len -= n;
  }
}

int out_error() { return out_errno; }
