#include "listfile/make_list.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "dircache/dir_cache.h"
#include "listfile/list_file.h"
#include "main/settings.h"

namespace {

enum { LINE_ERROR = -1, LINE_END = 0, LINE_READ = 1 };

char input[1 << 16];
size_t input_pos = 0;
size_t input_len = 0;

struct line {
  char text[MAX_PATH_LEN + 3];  // the first bytes of the line, zero-terminated
  int too_long;                 // more than MAX_PATH_LEN bytes before the terminator
};

// Reads the next line. Only reads more input when no whole line is buffered.
int read_line(int fd, line* out) {
  size_t stored = 0;
  unsigned long long raw_len = 0;
  char last = 0;
  int terminated = 0;
  for (;;) {
    if (input_pos == input_len) {
      ssize_t n = read(fd, input, sizeof input);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return LINE_ERROR;
      if (n == 0) {
        if (raw_len == 0) return LINE_END;
        break;
      }
      input_pos = 0;
      input_len = size_t(n);
    }
    const char* start = input + input_pos;
    const char* nl = static_cast<const char*>(memchr(start, '\n', input_len - input_pos));
    size_t take = nl ? size_t(nl - start) : input_len - input_pos;
    size_t room = sizeof out->text - 1 - stored;
    memcpy(out->text + stored, start, take < room ? take : room);
    stored += take < room ? take : room;
    if (take > 0) last = start[take - 1];
    raw_len += take;
    input_pos += take;
    if (nl) {
      input_pos++;
      terminated = 1;
      break;
    }
  }
  unsigned long long len = raw_len;
  if (terminated && len > 0 && last == '\r') len--;
  out->too_long = len > MAX_PATH_LEN;
  out->text[out->too_long ? MAX_PATH_LEN : len] = '\0';
  return LINE_READ;
}

}  // namespace

int make_list(int input_fd) {
  if (!open_list()) return 0;
  input_pos = input_len = 0;
  line l;
  list_record record;
  for (;;) {
    int got = read_line(input_fd, &l);
    if (got == LINE_END) break;
    if (got == LINE_ERROR) {
      fputs("cannot read file list\n", stderr);
      flush_list();  // keep what was accepted in the file left behind
      return 0;
    }
    if (l.too_long) {
      fprintf(stderr, "path too long: %s...\n", l.text);
      continue;
    }
    uint64_t size;
    int found = get_file_size(l.text, &size);
    if (found < 0) fprintf(stderr, "cannot look up %s: %s\n", l.text, strerror(errno));
    if (found != 1) continue;
    size_t len = strlen(l.text);
    memcpy(record.name, l.text, len);
    memset(record.name + len, 0, sizeof record.name - len);
    set_record_size(record, size);
    if (verbose) {
      fprintf(stderr, "<%s> siz %lld\n", record.name, static_cast<long long>(size));
      fflush(stderr);
    }
    if (!append_record(record)) {
      fputs("cannot write to list file\n", stderr);
      return 0;
    }
  }
  if (!flush_list()) {
    fputs("cannot write to list file\n", stderr);
    return 0;
  }
  return 1;
}
