/*
 * Buffers a descriptor's bytes and tracks the place of the next one, in one set of globals that
 * input_start resets for each report. Peeking and looking ahead refill through fill; taking and
 * skipping advance the place through pass. A failed read ends the input just as its real end does,
 * so only input_failed tells the two apart.
 */
#include "from/report_input.h"

#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace {

int input_fd = -1;
unsigned char buffer[1 << 16];
size_t at = 0, used = 0;  // the next byte, the end of what is buffered
int ended = 0;            // the input ended, or a read failed
report_place next_place;

char* where_text = nullptr;
size_t where_room = 0;
int failed = 0;

// Moves what is left to the start of the buffer and reads more after it,
// until `want` bytes are there or the input ends.
void fill(size_t want) {
  if (at > 0) {
    // Pointers that input_ahead gave earlier no longer match their bytes after this move.
    memmove(buffer, buffer + at, used - at);
    used -= at;
    at = 0;
  }
  while (used < want && !ended) {
    ssize_t n = read(input_fd, buffer + used, sizeof buffer - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      if (!failed) snprintf(where_text, where_room, "%s", strerror(err));
      failed = 1;
    }
    if (n <= 0) {
      ended = 1;
      break;
    }
    used += size_t(n);
  }
}

void pass(unsigned char c) {
  next_place.offset++;
  if (c == '\n') {
    next_place.line++;
    next_place.column = 1;
  } else {
    next_place.column++;
  }
}

}  // namespace

void input_start(int fd, char* where, size_t where_size) {
  input_fd = fd;
  at = used = 0;
  ended = 0;
  next_place = {0, 1, 1};
  where_text = where;
  where_room = where_size;
  failed = 0;
  if (where_size > 0) where[0] = '\0';
}

const unsigned char* input_ahead(size_t want, size_t* have) {
  // Without this cap fill could ask read for zero bytes once the buffer is full, and take the 0
  // returned for the input's end.
  if (want > sizeof buffer) want = sizeof buffer;
  if (used - at < want) fill(want);
  *have = used - at;
  return buffer + at;
}

int input_peek() {
  if (at == used) fill(1);
  return at < used ? buffer[at] : INPUT_END;
}

int input_take() {
  int c = input_peek();
  if (c != INPUT_END) pass(buffer[at++]);
  return c;
}

void input_skip(size_t n) {
  // Nothing here refills or checks, so `n` must not exceed the count input_ahead gave.
  for (size_t i = 0; i < n; i++) pass(buffer[at + i]);
  at += n;
}

report_place input_place() { return next_place; }

void input_fail_at_line(const report_place& place, const char* what) {
  if (!failed)
    snprintf(where_text, where_room, "line %" PRIu64 ", column %" PRIu64 ": %s", place.line, place.column, what);
  failed = 1;
}

void input_fail_at_byte(uint64_t offset, const char* what) {
  if (!failed) snprintf(where_text, where_room, "byte %" PRIu64 ": %s", offset, what);
  failed = 1;
}

int input_failed() { return failed; }
