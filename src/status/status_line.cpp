#include "status/status_line.h"

#include <pthread.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "base/io.h"
#include "base/processors.h"
#include "base/progress.h"
#include "base/shortfall.h"

namespace {

constexpr long FIRST_DRAW_MS = 500;
constexpr long REDRAW_MS = 100;

// The drawer sleeps on `wake` with `lock` released; the line is written
// only with `lock` held, so that a message can erase it first.
pthread_t drawer;
bool running = false;
pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t wake;
bool stopping = false;
bool drawn = false;
std::atomic<int> phase{PHASE_LISTING};
int hide_listing = 0;

uint64_t mib(uint64_t bytes) { return (bytes + (1 << 20) - 1) >> 20; }

// The text of the line for the current phase.
int compose(char* text, size_t room) {
  if (phase.load() == PHASE_LISTING)
    return snprintf(text, room, "listing: %llu files", (unsigned long long)progress.paths_listed.load());
  return snprintf(text, room, "checking: %llu of %llu files, %llu of %llu MiB",
                  (unsigned long long)progress.candidates_done.load(),
                  (unsigned long long)progress.candidates.load(),
                  (unsigned long long)mib(progress.bytes_done.load()),
                  (unsigned long long)mib(progress.bytes_total.load()));
}

// Rewrites the line in place, cut to the terminal's width so that it never
// wraps; the cursor is left at its start.
void draw() {
  if (hide_listing && phase.load() == PHASE_LISTING) return;
  char text[160];
  int n = compose(text, sizeof text);
  if (n < 0) return;
  size_t len = size_t(n) < sizeof text ? size_t(n) : sizeof text - 1;
  struct winsize ws;
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 1 && len >= ws.ws_col) len = ws.ws_col - 1u;
  char line[sizeof text + 8];
  memcpy(line, "\r", 1);
  memcpy(line + 1, text, len);
  memcpy(line + 1 + len, "\x1b[K\r", 4);
  int err = 0;
  write_full(STDERR_FILENO, line, len + 5, NO_OFFSET, &err);
  drawn = true;
}

// Erases the line; with `lock` held.
void erase() {
  if (!drawn) return;
  int err = 0;
  write_full(STDERR_FILENO, "\r\x1b[K", 4, NO_OFFSET, &err);
  drawn = false;
}

// Before a message: the message takes the line, and the next draw comes
// back below it.
void erase_for_message() {
  pthread_mutex_lock(&lock);
  erase();
  pthread_mutex_unlock(&lock);
}

// Waits `ms` or until stopped; returns true when stopped. With `lock` held.
bool sleep_or_stop(long ms) {
  timespec until;
  clock_gettime(CLOCK_MONOTONIC, &until);
  until.tv_sec += ms / 1000;
  until.tv_nsec += (ms % 1000) * 1000000;
  if (until.tv_nsec >= 1000000000) {
    until.tv_sec++;
    until.tv_nsec -= 1000000000;
  }
  while (!stopping)
    if (pthread_cond_timedwait(&wake, &lock, &until) != 0) break;
  return stopping;
}

void* run_drawer(void*) {
  pthread_mutex_lock(&lock);
  for (long wait = FIRST_DRAW_MS; !sleep_or_stop(wait); wait = REDRAW_MS) draw();
  pthread_mutex_unlock(&lock);
  return nullptr;
}

}  // namespace

void start_status_line(int first_phase, int quiet_listing) {
  if (!isatty(STDERR_FILENO) || running) return;
  phase = first_phase;
  hide_listing = quiet_listing;
  stopping = false;
  drawn = false;
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(&wake, &attr);
  pthread_condattr_destroy(&attr);
  // Without a thread there is no status line; the run is the same.
  running = start_thread(&drawer, run_drawer, nullptr);
  if (running) set_before_line_action(erase_for_message);
}

void set_status_phase(int next) { phase = next; }

void stop_status_line() {
  if (!running) return;
  set_before_line_action(nullptr);
  pthread_mutex_lock(&lock);
  stopping = true;
  pthread_cond_broadcast(&wake);
  pthread_mutex_unlock(&lock);
  pthread_join(drawer, nullptr);
  running = false;
  erase();
}
