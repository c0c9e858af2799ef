/*
 * Both writers run the before-line hook, write and flush at once, so that a closed pipe shows up
 * as EPIPE here and reaches the stored action.
 */
#include "base/trace.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/shortfall.h"

namespace {
void (*closed_action)() = nullptr;
}

void trace(const char* format, ...) {
  before_line();
  va_list args;
  va_start(args, format);
  int n = vfprintf(stderr, format, args);
  int err = errno;
  va_end(args);
  if (n >= 0 && fflush(stderr) == 0) return;
  // The formatting succeeded, so the failure is the flush's and errno is read again.
  if (n >= 0) err = errno;
  if (err == EPIPE && closed_action != nullptr) closed_action();
}

void trace_repeated(const char* text, uint64_t times) {
  if (times == 0) return;
  char block[7 * 4096];
  size_t len = strlen(text);
  // A 3-byte text fits 9557 times in the 28672 bytes, so 20000 copies go out as 9557, 9557 and
  // 886.
  size_t per_block = len == 0 || len > sizeof block ? 1 : sizeof block / len;
  for (size_t i = 0; i < per_block && len <= sizeof block; i++) memcpy(block + i * len, text, len);
  before_line();
  int err = 0;
  while (times > 0 && err == 0) {
    size_t now = times < per_block ? size_t(times) : per_block;
    if (fwrite(block, len, now, stderr) != now || fflush(stderr) != 0) err = errno;
    times -= now;
  }
  if (err == EPIPE && closed_action != nullptr) closed_action();
}

void set_trace_closed_action(void (*action)()) { closed_action = action; }
