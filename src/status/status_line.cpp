#include "status/status_line.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/io.h"
#include "base/progress.h"

namespace {

constexpr auto FIRST_DRAW = std::chrono::milliseconds(500);
constexpr auto REDRAW = std::chrono::milliseconds(100);

std::thread drawer;
std::mutex lock;
std::condition_variable wake;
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

void run_drawer() {
  std::unique_lock<std::mutex> held(lock);
  if (wake.wait_for(held, FIRST_DRAW, [] { return stopping; })) return;
  for (;;) {
    draw();
    if (wake.wait_for(held, REDRAW, [] { return stopping; })) return;
  }
}

}  // namespace

void start_status_line(int first_phase, int quiet_listing) {
  if (!isatty(STDERR_FILENO) || drawer.joinable()) return;
  phase = first_phase;
  hide_listing = quiet_listing;
  stopping = false;
  drawn = false;
  drawer = std::thread(run_drawer);
}

void set_status_phase(int next) { phase = next; }

void stop_status_line() {
  if (!drawer.joinable()) return;
  {
    std::lock_guard<std::mutex> held(lock);
    stopping = true;
  }
  wake.notify_all();
  drawer.join();
  if (drawn) {
    int err = 0;
    write_full(STDERR_FILENO, "\r\x1b[K", 4, NO_OFFSET, &err);
  }
}
