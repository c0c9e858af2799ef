#include "base/trace.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>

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
  if (n >= 0) err = errno;
  if (err == EPIPE && closed_action != nullptr) closed_action();
}

void set_trace_closed_action(void (*action)()) { closed_action = action; }
