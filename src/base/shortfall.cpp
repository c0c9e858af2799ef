/*
 * Keeps the run's flag and the hook in atomics, so threads use them without a lock.
 */
#include "base/shortfall.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace {
std::atomic<int> short_run{0};
std::atomic<void (*)()> before_line_action{nullptr};
}

void set_before_line_action(void (*action)()) { before_line_action = action; }

void before_line() {
  // Loaded once, so the pointer tested is the one called even if another thread replaces it.
  if (void (*action)() = before_line_action.load()) action();
}

void say_shortfall(const char* format, ...) {
  char line[1024];
  va_list args;
  va_start(args, format);
  // Longer text is cut to 1023 bytes.
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  before_line();
  fprintf(stderr, "%s\n", line);  // one locked call: lines of threads do not mix
  short_run = 1;
}

void mark_shortfall() { short_run = 1; }

int run_is_short() { return short_run.load(); }

void clear_shortfall() { short_run = 0; }
