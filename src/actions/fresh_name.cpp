#include "actions/fresh_name.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "listfile/list_file.h"

namespace {

uint64_t fresh_count = 0;

// Read by the signal handler: `kind` is written last when it is set and
// first when it is cleared.
struct fresh_state {
  int dir;
  char fresh[32];
  char member[NAME_SIZE];
  uint64_t dev, ino;
};
fresh_state state;
volatile sig_atomic_t state_kind = FRESH_NONE;

const int held[] = {SIGHUP,  SIGINT,    SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2,  SIGALRM,
                    SIGXCPU, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGSTKFLT};

// Whether `name` under `dir` is the kept file, without following a link.
bool holds_kept(int dir, const char* name) {
  struct stat st;
  return fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == state.dev && st.st_ino == state.ino;
}

}  // namespace

void next_fresh_name(char* out) {
  static long pid = long(getpid());
  snprintf(out, 32, ".sorv-%ld-%llu", pid, (unsigned long long)++fresh_count);
}

void hold_signals(sigset_t* old) {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : held) sigaddset(&set, sig);
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; sig++) sigaddset(&set, sig);
  sigprocmask(SIG_BLOCK, &set, old);
}

void release_signals(const sigset_t* old) { sigprocmask(SIG_SETMASK, old, nullptr); }

void set_fresh_name(int kind, int dir, const char* fresh, const char* member, uint64_t dev, uint64_t ino) {
  state.dir = dir;
  snprintf(state.fresh, sizeof state.fresh, "%s", fresh);
  snprintf(state.member, sizeof state.member, "%s", member);
  state.dev = dev;
  state.ino = ino;
  state_kind = kind;
}

void clear_fresh_name() { state_kind = FRESH_NONE; }

void undo_fresh_name_now() {
  int kind = state_kind;
  if (kind == FRESH_NONE) return;
  int saved_errno = errno;
  if (kind == FRESH_LINK) {
    // Exchanged already when the fresh name no longer holds the kept file.
    if (!holds_kept(state.dir, state.fresh))
      renameat2(state.dir, state.fresh, state.dir, state.member, RENAME_EXCHANGE);
    if (holds_kept(state.dir, state.fresh)) unlinkat(state.dir, state.fresh, 0);
  } else {
    renameat2(state.dir, state.fresh, state.dir, state.member, RENAME_NOREPLACE);
  }
  state_kind = FRESH_NONE;
  errno = saved_errno;
}
